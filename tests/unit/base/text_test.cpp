#include <gtest/gtest.h>

#include "base/text.h"

namespace brimal {
namespace {

TEST(Text, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\u00a0\u3000名称\u2003", "名称"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\x85x", "\x85x"},      // a lone continuation byte is not U+0085
      {"\u0085x\u2029", "x"},
      {"\xff \xfe", "\xff \xfe"},
      {" \v\f ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(Text, ToUpper) {
  EXPECT_EQ(toUpper("ab12cd"), "AB12CD");
  EXPECT_EQ(toUpper("brimal-ß é"), "BRIMAL-ß É");
  EXPECT_EQ(toUpper("a\xffz"), "A\xffZ");
  EXPECT_EQ(asciiLower("TaP É"), "tap É");
  EXPECT_EQ(toLower("ENHANCED É \u212a\xff"), "enhanced é k\xff");
}

TEST(Text, FieldsAndSplit) {
  EXPECT_EQ(fields("  OK  a=1\tb \u3000c "), (std::vector<std::string>{"OK", "a=1", "b", "c"}));
  EXPECT_TRUE(fields(" \t ").empty());
  EXPECT_EQ(split("1:a:1:b", ":"), (std::vector<std::string>{"1", "a", "1", "b"}));
  EXPECT_EQ(split("", ";"), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a;;b;", ";"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"swipe", "\"swipe\""},
      {"快速", "\"快速\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01", "\"\\n\\t\\x01\""},
      {"\xff", "\"\\xff\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Text, Format) {
  EXPECT_EQ(strformat("机器 %s 未连接", "AB12"), "机器 AB12 未连接");
  EXPECT_EQ(strformat("%.2f %d", 540.0, 20), "540.00 20");
}

}  // namespace
}  // namespace brimal

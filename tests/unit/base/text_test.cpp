/*
 * Checks the text helpers: trimming and field splitting by Unicode white space, case mapping that
 * leaves invalid bytes alone, splitting that keeps empty pieces, a quoting form for messages, and
 * printf-style formatting that gives the C-locale result under each test locale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "base/text.h"
#include "unit/every_locale.h"

namespace brimal {
namespace {

TEST(Text, TrimSpace) {
  // Only whole encoded characters such as U+00A0, U+3000, U+0085 and U+2029 are trimmed; invalid
  // bytes and a lone continuation byte never count as white space.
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
  // ß has no single-character upper form and stays, while é becomes É; asciiLower leaves É alone
  // where toLower lowers it, and toLower turns the Kelvin sign U+212A into plain k.
  EXPECT_EQ(toUpper("brimal-ß é"), "BRIMAL-ß É");
  EXPECT_EQ(toUpper("a\xffz"), "A\xffZ");
  EXPECT_EQ(asciiLower("TaP É"), "tap É");
  EXPECT_EQ(toLower("ENHANCED É \u212a\xff"), "enhanced é k\xff");
}

TEST(Text, FieldsAndSplit) {
  EXPECT_EQ(fields("  OK  a=1\tb \u3000c "), (std::vector<std::string>{"OK", "a=1", "b", "c"}));
  EXPECT_TRUE(fields(" \t ").empty());
  EXPECT_EQ(split("1:a:1:b", ":"), (std::vector<std::string>{"1", "a", "1", "b"}));
  // An empty text still yields one empty piece, and a trailing separator yields a trailing empty
  // piece.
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

// Number texts come out in the "C" form under a comma-decimal locale too.
class NumberFormat : public brimal::test::EveryLocale {};
BRIMAL_EVERY_LOCALE(NumberFormat);

TEST_P(NumberFormat, Format) {
  EXPECT_EQ(strformat("机器 %s 未连接", "AB12"), "机器 AB12 未连接");
  EXPECT_EQ(strformat("%.2f %d", 540.0, 20), "540.00 20");
  EXPECT_EQ(strformat("%d %lld %zu", 1234567, -9876543210LL, std::size_t{1000}), "1234567 -9876543210 1000");
}

TEST_P(NumberFormat, FixedAndGeneralAsPrintfInTheCLocale) {
  // The largest finite double; its fixed form carries all 309 integer digits, checked in full and
  // not cut short.
  const double kMax = 1.7976931348623157e308;
  struct Case {
    double value;
    int digits;
    std::string fixed, general;
  } cases[] = {
      {540, 2, "540.00", "5.4e+02"},
      {1200.5, 3, "1200.500", "1.2e+03"},
      {-0.0, 2, "-0.00", "-0"},
      {-0.001, 2, "-0.00", "-0.001"},
      // Rounding of the binary value: 1.005 is a little below, 0.125 an exact tie (to even).
      {1.005, 2, "1.00", "1"},
      {0.125, 2, "0.12", "0.12"},
      {2.5, 0, "2", "2"},
      {-0.5, 6, "-0.500000", "-0.5"},
      {0.0001, 6, "0.000100", "0.0001"},
      {0.00001, 6, "0.000010", "1e-05"},
      {123456, 6, "123456.000000", "123456"},
      {1234567, 6, "1234567.000000", "1.23457e+06"},
      {1e12, 2, "1000000000000.00", "1e+12"},
      {5e-324, 17, "0.00000000000000000", "4.9406564584124654e-324"},
      {kMax, 2, "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.00", "1.8e+308"},
      {HUGE_VAL, 2, "inf", "inf"},
      {-HUGE_VAL, 2, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixed);
    EXPECT_EQ(formatFixed(c.value, c.digits), c.fixed);
    // With digits 0 the general form uses precision 1, so 2.5 gives "2" by tie-to-even; 540 at
    // precision 2 has exponent 2, not below 2, so it switches to 5.4e+02, while 123456 at
    // precision 6 stays plain.
    EXPECT_EQ(formatGeneral(c.value, c.digits == 0 ? 1 : c.digits), c.general);
  }
  EXPECT_EQ(formatGeneral(0.4), "0.4");
  EXPECT_EQ(formatGeneral(2.5), "2.5");
}

}  // namespace
}  // namespace brimal

// Parsing outside JSON within nesting and size bounds.
#include "base/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/every_locale.h"

namespace brimal {
namespace {

// Puts depth levels of array brackets around inner, so nested(3) is "[[[1]]]", three arrays and
// one number, and nested(n, "[") leaves one array unclosed.
std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// Builds a flat array of n zeros, so listOf(2) is "[0,0]"; under the size limit it counts as n+1
// values, the array and each entry.
std::string listOf(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

TEST(BoundedJSON, LimitsNestingAndSizeAndReadsTheRestExactly) {
  // At most 3 levels of nesting and 9 values in all, as the describeJsonFault texts at the end
  // confirm.
  const JsonLimits small{3, 9};
  // Worked limits: nested(3) has depth 3 and passes, nested(4) fails; listOf(8) holds 9 values and
  // passes, listOf(9) holds 10; in the object cases the outer object, a, b, the object of c and d
  // to h make 9, so names are not counted, and adding i makes 10.
  struct Case {
    std::string text;
    JsonFault fault;
    std::string dumped;  // the tree read back, for None
  } cases[] = {
      {R"({"a":[1,-2,18446744073709551615,1.5e3,"t",true,null]})", JsonFault::None,
       R"({"a":[1,-2,18446744073709551615,1500.0,"t",true,null]})"},
      {"  \"text\"\n", JsonFault::None, R"("text")"},
      {R"({"a":1,"a":2})", JsonFault::None, R"({"a":2})"},  // a repeated name keeps its last value
      {R"({"b":{"c":[]}})", JsonFault::None, R"({"b":{"c":[]}})"},
      {"", JsonFault::Malformed, ""},
      {"[1,]", JsonFault::Malformed, ""},
      {"[1] [2]", JsonFault::Malformed, ""},  // one value only
      {"1e400", JsonFault::Malformed, ""},
      {R"(["\ud800"])", JsonFault::Malformed, ""},
      {nested(3), JsonFault::None, nested(3)},
      {nested(4), JsonFault::TooDeep, ""},
      {"[\"[[[[[[\"]", JsonFault::None, "[\"[[[[[[\"]"},  // brackets inside a text are text
      {listOf(8), JsonFault::None, listOf(8)},  // the list and its eight entries
      {listOf(9), JsonFault::TooLarge, ""},
      {R"({"a":1,"b":2,"c":{"d":3,"e":4,"f":5,"g":6,"h":7}})", JsonFault::None,
       R"({"a":1,"b":2,"c":{"d":3,"e":4,"f":5,"g":6,"h":7}})"},
      {R"({"a":1,"b":2,"c":{"d":3,"e":4,"f":5,"g":6,"h":7,"i":8}})", JsonFault::TooLarge, ""},
  };
  for (const auto& c : cases) {
    // Starting from a non-null value shows that every failure resets the output to null instead of
    // leaving old content behind.
    nlohmann::json out = "stale";
    EXPECT_EQ(parseBoundedJSON(c.text, out, small), c.fault) << c.text;
    if (c.fault == JsonFault::None) {
      // The dump checks the tree as read, e.g. 1.5e3 comes back as the float 1500.0 and the
      // largest unsigned 64-bit integer stays exact.
      EXPECT_EQ(out.dump(), c.dumped) << c.text;
    } else {
      EXPECT_TRUE(out.is_null()) << c.text;
    }
  }
  EXPECT_EQ(describeJsonFault(JsonFault::TooDeep, small), "JSON nested deeper than 3 levels");
  EXPECT_EQ(describeJsonFault(JsonFault::TooLarge, small), "JSON with more than 9 values");
}

TEST(BoundedJSON, AHostileInputEndsEarlyWithoutExhaustingTheStack) {
  nlohmann::json out;
  // A million open brackets must be rejected as too deep before the parser descends that far;
  // these calls use the default limits.
  EXPECT_EQ(parseBoundedJSON(nested(1000000), out), JsonFault::TooDeep);
  EXPECT_EQ(parseBoundedJSON(nested(1000000, "["), out), JsonFault::TooDeep);  // unclosed as well
  EXPECT_EQ(parseBoundedJSON(listOf(1000000), out), JsonFault::TooLarge);
  // Sixty-four levels lie within the default depth limit and read back unchanged.
  EXPECT_EQ(parseBoundedJSON(nested(64), out), JsonFault::None);
  EXPECT_EQ(out.dump(), nested(64));
}

TEST(BoundedJSON, WhatFollowsTheFirstValueCanBeIgnored) {
  struct Case {
    std::string text;
    JsonFault fault;
    std::string dumped;
  } cases[] = {
      {"[1] [2]", JsonFault::None, "[1]"},
      {R"({"a":1} garbage)", JsonFault::None, R"({"a":1})"},
      {"null trailing", JsonFault::None, "null"},
      {"", JsonFault::Malformed, ""},
      {"[1,", JsonFault::Malformed, ""},
      {nested(4) + " [", JsonFault::TooDeep, ""},  // the limits still hold
  };
  for (const auto& c : cases) {
    nlohmann::json out = "stale";
    // JsonRest::Ignored accepts anything after the first complete value, yet a value that is
    // itself cut off or over a limit still fails.
    EXPECT_EQ(parseBoundedJSON(c.text, out, JsonLimits{3, 9}, JsonRest::Ignored), c.fault) << c.text;
    // Folds both outcomes into one column: on success the dump, on failure "" if the output was
    // reset to null and "not null" otherwise, so a stale output shows as a mismatch.
    EXPECT_EQ(c.fault == JsonFault::None ? out.dump() : std::string(out.is_null() ? "" : "not null"), c.dumped)
        << c.text;
  }
}

class BoundedJSONLocale : public test::EveryLocale {};
BRIMAL_EVERY_LOCALE(BoundedJSONLocale);

TEST_P(BoundedJSONLocale, NumbersReadTheSame) {
  nlohmann::json out;
  // Runs under each locale of EveryLocale, including a comma-decimal one; the exact comparisons
  // need the decimal point read the same and correctly rounded doubles.
  ASSERT_EQ(parseBoundedJSON("[0.25,-1.5e-3]", out), JsonFault::None);
  EXPECT_EQ(out[0].get<double>(), 0.25);
  EXPECT_EQ(out[1].get<double>(), -0.0015);
}

}  // namespace
}  // namespace brimal

#include "api/command_params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "unit/every_locale.h"

namespace brimal::api {
namespace {

using namespace std::chrono_literals;

// Number texts and readers run under the "C" locale and under a comma-decimal one.
class NumberText : public brimal::test::EveryLocale {};
BRIMAL_EVERY_LOCALE(NumberText);
class MergeJSONBody : public brimal::test::EveryLocale {};
BRIMAL_EVERY_LOCALE(MergeJSONBody);
class ParseQueueTimeout : public brimal::test::EveryLocale {};
BRIMAL_EVERY_LOCALE(ParseQueueTimeout);

TEST_P(NumberText, ShortestFormWithPlainWholeNumbers) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      // Whole numbers below 2^53 are plain digits, however large.
      {540, "540"},
      {-3, "-3"},
      {2.0, "2"},
      {0, "0"},
      {-0.0, "0"},
      {123456, "123456"},
      {1000000, "1000000"},
      {1234567, "1234567"},
      {100000001, "100000001"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      // From 2^53 on, and for fractions, the shortest digits: plain from
      // exponent -4 to 5, scientific with at least two exponent digits beyond.
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {1.5, "1.5"},
      {0.05, "0.05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-0.000012, "-1.2e-05"},
      {-5e-8, "-5e-08"},
      {123456.5, "123456.5"},
      {999999.9, "999999.9"},
      {1234567.5, "1.2345675e+06"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-300, "1e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberText(c.value), c.text) << c.value;
}

TEST_P(MergeJSONBody, MembersBecomeTheGeneralTextForm) {
  struct Case {
    std::string body;
    Params want;
  } cases[] = {
      {R"({"x":540,"y":1200.5})", {{"x", {"540"}}, {"y", {"1200.5"}}}},
      {R"({"token":100000001})", {{"token", {"100000001"}}}},
      {R"({"x":1000000,"y":1e-5})", {{"x", {"1000000"}}, {"y", {"1e-05"}}}},
      {R"({"big":12345678901234567890})", {{"big", {"1.2345678901234567e+19"}}}},
      {R"({"s":"a\"b\u00e9\n","t":true,"f":false,"n":null})",
       {{"s", {"a\"b\xc3\xa9\n"}}, {"t", {"true"}}, {"f", {"false"}}, {"n", {"<nil>"}}}},
      {R"({"control_points":[700,1600,800,1100]})", {{"control_points", {"700,1600,800,1100"}}}},
      {R"({"a":[1,"a",true,null],"e":[]})", {{"a", {"1,a,true,<nil>"}}, {"e", {""}}}},
      {R"({"a":[[1,2],[3],[]]})", {{"a", {"[1 2],[3],[]"}}}},
      {R"({"p":{"b":2,"a":"x"}})", {{"p", {"map[a:x b:2]"}}}},
      {R"({"p":{"z":[1,{"k":null}],"a":{},"B":[0.5]}})", {{"p", {"map[B:[0.5] a:map[] z:[1 map[k:<nil>]]]"}}}},
      {R"({"a":[{"y":1,"x":[2,3]}]})", {{"a", {"map[x:[2 3] y:1]"}}}},
      // A repeated name keeps its last value, at the top and further in.
      {R"({"x":1,"x":{"a":1,"a":2}})", {{"x", {"map[a:2]"}}}},
      {R"({"x":[1],"x":2})", {{"x", {"2"}}}},
      // Only the first value counts; what follows it is not looked at.
      {R"({"x":1} {"x":2} garbage)", {{"x", {"1"}}}},
      {"null", {}},
      {"  null  trailing", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    Params got;
    EXPECT_FALSE(mergeJSONBody(c.body, got)) << c.body;
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST_P(MergeJSONBody, MembersReplaceTheQueryValuesOfTheirKeysOnly) {
  Params params{{"x", {"1", "5"}}, {"y", {"7"}}, {"X", {"9"}}};
  EXPECT_FALSE(mergeJSONBody(R"({"x":2,"z":"new"})", params));
  EXPECT_EQ(params, (Params{{"x", {"2"}}, {"y", {"7"}}, {"X", {"9"}}, {"z", {"new"}}}));
}

TEST_P(MergeJSONBody, RefusedBodiesLeaveTheParametersAlone) {
  const std::string bodies[] = {
      "", "   ", "[1,2]", "[]", "\"text\"", "12", "true", "{", R"({"x":)", R"({"x":1,)", R"({"x":1e400})",
      R"({"x":[1,-1e999]})", "nul", "{'x':1}",
  };
  for (const auto& body : bodies) {
    Params params{{"x", {"1"}}};
    brimal::Error err = mergeJSONBody(body, params);
    EXPECT_EQ(err.text(), "JSON 请求体无效") << body;
    EXPECT_EQ(params, (Params{{"x", {"1"}}})) << body;
  }
}

TEST_P(MergeJSONBody, DeepNestingIsNoProblem) {
  // Far deeper than any call stack could recurse.
  const int depth = 200000;
  std::string body = R"({"p":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Params params;
  ASSERT_FALSE(mergeJSONBody(body, params));
  EXPECT_EQ(params["p"][0], std::string(depth - 1, '[') + std::string(depth - 1, ']'));

  std::string objects = R"({"p":)";
  for (int i = 0; i < depth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(depth + 1, '}');
  params.clear();
  ASSERT_FALSE(mergeJSONBody(objects, params));
  EXPECT_EQ(params["p"][0].size(), depth * std::string("map[a:]").size() + 1);
}

TEST_P(ParseQueueTimeout, ReadsSecondsAndAlwaysRemovesTheKey) {
  struct Case {
    Params params;
    Duration want;
  } cases[] = {
      {{}, 0s},
      {{{"queue_timeout", {""}}}, 0s},
      {{{"queue_timeout", {}}}, 0s},
      {{{"queue_timeout", {" \t "}}}, 0s},
      {{{"queue_timeout", {" 7 "}}}, 7s},
      {{{"queue_timeout", {"\xe3\x80\x80" "7\xc2\xa0"}}}, 7s},  // U+3000 and U+00A0 are white space too
      {{{"queue_timeout", {"0.25"}}}, 250ms},
      {{{"queue_timeout", {"0.5", "abc"}}}, 500ms},  // the first value counts
      {{{"queue_timeout", {"86400"}}}, 86400s},
      {{{"queue_timeout", {"1e3"}}}, 1000s},
      {{{"queue_timeout", {"+2.5"}}}, 2500ms},
      {{{"queue_timeout", {".5"}}}, 500ms},
      {{{"queue_timeout", {"5."}}}, 5s},
      {{{"queue_timeout", {"0"}}}, 0s},
      {{{"queue_timeout", {"-0"}}}, 0s},
      {{{"queue_timeout", {"1e-9"}}}, 1ns},
      {{{"queue_timeout", {"0.0000000009"}}}, 0ns},  // truncated toward zero
      {{{"queue_timeout", {"1e-400"}}}, 0ns},
  };
  for (auto& c : cases) {
    Params params = c.params;
    params["x"] = {"1"};
    auto got = parseQueueTimeout(params);
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(params, (Params{{"x", {"1"}}}));
  }
}

TEST_P(ParseQueueTimeout, RefusesWhatIsNoNumberOfSecondsInRange) {
  const std::string values[] = {"86400.5", "86401", "-1", "-0.001", "abc", "NaN", "nan", "Inf", "-Inf", "infinity",
                                "1e400", "0x10", "0x1p3", "5s", "1 2", "1,5", "--1", "+-1", ".", "e5", "1e"};
  for (const auto& v : values) {
    Params params{{"queue_timeout", {v}}};
    auto got = parseQueueTimeout(params);
    EXPECT_EQ(got.err.text(), "queue_timeout 必须是 0 到 86400 之间的秒数，0 表示一直等待") << v;
    EXPECT_TRUE(params.empty()) << v;
  }
}

TEST(StationArgument, OutOfRangeNumbersStayOutOfRange) {
  constexpr auto kMax = std::numeric_limits<int>::max();
  constexpr auto kMin = std::numeric_limits<int>::min();
  struct Case {
    std::int64_t in;
    int out;
  } cases[] = {
      {0, 0}, {20, 20}, {-1, -1}, {kMax, kMax}, {kMin, kMin},
      // 2^32 + 3 must not become station 3.
      {4294967299LL, kMax}, {-4294967293LL, kMin},
      {std::numeric_limits<std::int64_t>::max(), kMax}, {std::numeric_limits<std::int64_t>::min(), kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(stationArgument(c.in), c.out) << c.in;
}

TEST(HeaderSafe, ControlBytesCannotEndTheLine) {
  EXPECT_EQ(headerSafe("abc1"), "abc1");
  EXPECT_EQ(headerSafe("a\r\nSet-Cookie: x"), "a__Set-Cookie: x");
  EXPECT_EQ(headerSafe(std::string("a\0b\tc\x7f" "d", 7)), "a_b_c_d");
  EXPECT_EQ(headerSafe("机器-01"), "机器-01");  // UTF-8 stays
}

}  // namespace
}  // namespace brimal::api

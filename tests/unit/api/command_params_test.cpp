#include "api/command_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>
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
      {R"({"x1":12345678901234567890})", {{"x1", {"1.2345678901234567e+19"}}}},
      {R"({"token":"a\"b\u00e9\n","home":true,"use_current_preview":false,"dur":null})",
       {{"token", {"a\"b\xc3\xa9\n"}}, {"home", {"true"}}, {"use_current_preview", {"false"}}, {"dur", {"<nil>"}}}},
      {R"({"control_points":[700,1600,800,1100]})", {{"control_points", {"700,1600,800,1100"}}}},
      {R"({"x":[1,"a",true,null],"y":[]})", {{"x", {"1,a,true,<nil>"}}, {"y", {""}}}},
      {R"({"x":[[1,2],[3],[]]})", {{"x", {"[1 2],[3],[]"}}}},
      {R"({"interpolator":{"b":2,"a":"x"}})", {{"interpolator", {"map[a:x b:2]"}}}},
      {R"({"x":{"z":[1,{"k":null}],"a":{},"B":[0.5]}})", {{"x", {"map[B:[0.5] a:map[] z:[1 map[k:<nil>]]]"}}}},
      {R"({"x":[{"y":1,"x":[2,3]}]})", {{"x", {"map[x:[2 3] y:1]"}}}},
      // A repeated name keeps its last value, at the top and further in.
      {R"({"x":1,"x":{"a":1,"a":2}})", {{"x", {"map[a:2]"}}}},
      {R"({"x":[1],"x":2})", {{"x", {"2"}}}},
      // Only the first value counts; what follows it is not looked at.
      {R"({"x":1} {"x":2} garbage)", {{"x", {"1"}}}},
      // Runs of blanks between tokens count as one; blanks in texts stay.
      {" { \"token\" :\t\"a  \\\"  b\\\\ \" ,\n\r\n \"x\" :  [ 1 ,   -2.5 ]  ,\"y\":\"  \"}  ",
       {{"token", {"a  \"  b\\ "}}, {"x", {"1,-2.5"}}, {"y", {"  "}}}},
      {"null", {}},
      {"  null  trailing", {}},
      {"{}", {}},
      // Members that neither the route nor a station command reads are not kept.
      {R"({"p":{"b":2},"x":1,"X":2,"zz":[0,[0,"a"]],"y":"b"})", {{"x", {"1"}}, {"y", {"b"}}}},
      {R"({"queue_timeout":5,"interval":150,"count":2,"duration_ms":9,"x1":1,"y1":2,"lease":3,"timeout":4})",
       {{"queue_timeout", {"5"}}, {"interval", {"150"}}, {"count", {"2"}}, {"duration_ms", {"9"}}, {"x1", {"1"}},
        {"y1", {"2"}}, {"lease", {"3"}}, {"timeout", {"4"}}}},
  };
  for (const auto& c : cases) {
    Params got;
    EXPECT_FALSE(mergeJSONBody(c.body, got)) << c.body;
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST_P(MergeJSONBody, MembersReplaceTheQueryValuesOfTheirKeysOnly) {
  Params params{{"x", {"1", "5"}}, {"y", {"7"}}, {"X", {"9"}}};
  EXPECT_FALSE(mergeJSONBody(R"({"x":2,"x1":"new"})", params));
  EXPECT_EQ(params, (Params{{"x", {"2"}}, {"y", {"7"}}, {"X", {"9"}}, {"x1", {"new"}}}));
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string zeros(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out;
}

TEST_P(MergeJSONBody, RefusedBodiesLeaveTheParametersAlone) {
  const std::string bodies[] = {
      "", "   ", "[1,2]", "[]", "\"text\"", "12", "true", "{", R"({"x":)", R"({"x":1,)", R"({"x":1e400})",
      R"({"x":[1,-1e999]})", "nul", "{'x':1}",
      // Blanks still part the tokens they stand between.
      "{\"x\":1   2}", "{\"x\":tr   ue}", "{\"x\":-  1}",
      // Unused members are still read as JSON.
      R"({"zz":[1,-1e999]})", R"({"zz":{"a" 1}})", R"({"zz":"\ud800"})",
      // Nesting beyond 64 levels (the body's object counts), kept or not,
      // closed or not.
      R"({"x":)" + nested(64) + "}", R"({"zz":)" + nested(64) + "}",
      R"({"zz":)" + std::string(1000000, '['),
      R"({"y":2,"zz":{"a":)" + nested(63) + "}}",
      // A kept member of more than 10000 values (its list counts).
      R"({"control_points":[)" + zeros(10000) + "]}",
      R"({"x":{"a":[)" + zeros(9999) + "]}}",
  };
  for (const auto& body : bodies) {
    Params params{{"x", {"1"}}};
    brimal::Error err = mergeJSONBody(body, params);
    EXPECT_EQ(err.text(), "JSON 请求体无效") << body.substr(0, 80);
    EXPECT_EQ(params, (Params{{"x", {"1"}}})) << body.substr(0, 80);
  }
}

TEST_P(MergeJSONBody, BoundsLeaveRoomForWhatCommandsSend) {
  Params params;
  // 64 levels with the body's object; 10000 values in one kept member.
  ASSERT_FALSE(mergeJSONBody(R"({"x":)" + nested(63) + R"(,"zz":)" + nested(63) + "}", params));
  EXPECT_EQ(params, (Params{{"x", {std::string(62, '[') + std::string(62, ']')}}}));
  params.clear();
  ASSERT_FALSE(mergeJSONBody(R"({"control_points":[)" + zeros(9999) + R"(],"x":[)" + zeros(9999) + "]}", params));
  EXPECT_EQ(params["control_points"][0], zeros(9999));
  EXPECT_EQ(params["x"][0], zeros(9999));

  // Unused members of any size and number are followed, not kept.
  std::string many = "{";
  for (int i = 0; i < 200000; ++i) many += "\"k" + std::to_string(i) + "\":[1,{\"a\":\"b\"}],";
  many += R"("zz":")" + std::string(1 << 20, 'a') + R"(","x":540})";
  params.clear();
  ASSERT_FALSE(mergeJSONBody(many, params));
  EXPECT_EQ(params, (Params{{"x", {"540"}}}));
}

TEST_P(MergeJSONBody, TheHoldIsAskedBeforeEachPieceAndKeptBytesAreTold) {
  // A kept text of 1 MiB arriving in pieces: what the reading asks to hold
  // grows with it, and the kept bytes are told at the end.
  const std::string body = R"({"token":")" + std::string(1 << 20, 'a') + R"(","zz":[)" + zeros(100000) + "]}";
  std::size_t at = 0;
  const BodyPull pull = [&](char* buf, std::size_t len) -> Result<std::size_t> {
    const std::size_t n = std::min({len, body.size() - at, std::size_t{10000}});
    std::memcpy(buf, body.data() + at, n);
    at += n;
    return n;
  };
  std::vector<std::uint64_t> asked;
  Params params;
  std::uint64_t kept = 0;
  ASSERT_FALSE(mergeJSONBody(
      pull, params,
      [&](std::uint64_t bytes) {
        asked.push_back(bytes);
        return true;
      },
      &kept));
  EXPECT_EQ(params["token"][0].size(), 1u << 20);
  ASSERT_FALSE(asked.empty());
  EXPECT_GE(*std::max_element(asked.begin(), asked.end()), 2u << 20);  // the text twice while it is read
  EXPECT_EQ(kept, 1u << 20);

  // Blank space, however much of it, is held as the blank that stands for it.
  const std::string padded = "{\"x\":1," + std::string(8 << 20, ' ') + "\n\"y\":2" + std::string(8 << 20, '\t') + "}";
  std::string_view rest = padded;
  const BodyPull blanks = [&rest](char* buf, std::size_t len) -> Result<std::size_t> {
    const std::size_t n = std::min(len, rest.size());
    std::memcpy(buf, rest.data(), n);
    rest.remove_prefix(n);
    return n;
  };
  std::uint64_t most = 0;
  params.clear();
  ASSERT_FALSE(mergeJSONBody(blanks, params, [&](std::uint64_t bytes) {
    most = std::max(most, bytes);
    return true;
  }));
  EXPECT_EQ(params, (Params{{"x", {"1"}}, {"y", {"2"}}}));
  EXPECT_LT(most, 1u << 20);

  // A refusal ends the reading where it stands, with the busy error.
  at = 0;
  params = {{"x", {"1"}}};
  std::size_t pieces = 0;
  brimal::Error err = mergeJSONBody(pull, params, [&](std::uint64_t bytes) {
    ++pieces;
    return bytes < (1u << 20);
  });
  EXPECT_TRUE(err.is(bodyBudgetBusy()));
  EXPECT_EQ(err.text(), "正在读取的请求体过多，请稍后重试");
  EXPECT_EQ(params, (Params{{"x", {"1"}}}));
  EXPECT_LT(at, body.size() / 2);

  // A body that cannot be read to its end fails, even after a whole value.
  const BodyPull broken = [calls = 0](char* buf, std::size_t) mutable -> Result<std::size_t> {
    if (calls++ > 0) return brimal::Error("unexpected EOF");
    std::memcpy(buf, "{\"x\":2}", 7);
    return std::size_t{7};
  };
  EXPECT_EQ(mergeJSONBody(broken, params, nullptr).text(), "JSON 请求体无效");
  EXPECT_EQ(params, (Params{{"x", {"1"}}}));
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

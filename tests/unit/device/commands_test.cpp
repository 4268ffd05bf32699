/*
 * Checks buildCommand, which turns an action word and a map of parameter values into the command
 * text for a station plus an optional lock token, or fails with a fixed error text. The tables pin
 * the order of the checks, the number grammar of parseDecimal and parseInteger, the slide fields
 * with interpolator and control points, and how random control points are drawn from a
 * RandomSource. ScriptedRandom feeds exact fractions where one exact text is wanted, seeded
 * sources elsewhere. The parameterized suites run under every locale of EveryLocale, and their
 * expected texts always use a decimal point, so neither parsing nor formatting may follow the
 * process locale.
 */
#include "device/commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "unit/every_locale.h"

namespace brimal::device {
namespace {

// Replays fixed fractions, so a random control-point build has one exact text.
class ScriptedRandom : public RandomSource {
 public:
  // Copies the fractions into a deque so next() can hand them out from the front in the given
  // order.
  explicit ScriptedRandom(std::vector<double> values) : values_(values.begin(), values.end()) {}
  // Each call consumes one value, so the script must hold at least as many fractions as the build
  // draws; front() on an empty deque is undefined.
  double next() override {
    double v = values_.front();
    values_.pop_front();
    return v;
  }

 private:
  std::deque<double> values_;
};

// want holds the command text for a success row and the expected error text when wantErr is set;
// wantToken is compared only on success rows.
struct BuildCase {
  const char* name;
  std::string action;
  Params params;
  std::string want;  // the command text, or the error text when wantErr
  bool wantErr = false;
  std::string wantToken;
};

// Builds a success row; the token defaults to empty, meaning the build must return no token.
BuildCase ok(const char* name, std::string action, Params params, std::string command, std::string token = "") {
  return {name, std::move(action), std::move(params), std::move(command), false, std::move(token)};
}
// Builds a failure row; its token stays empty and is never compared.
BuildCase fails(const char* name, std::string action, Params params, std::string error) {
  return {name, std::move(action), std::move(params), std::move(error), true, ""};
}

// The least a tap needs: x and y are the only required keys, and every other tap parameter falls
// back to its default.
const Params kTap{{"x", {"540"}}, {"y", {"1200"}}};
// Returns a copy with the key replaced by exactly these values, so with(kTap, "x", {}) leaves x
// present with no values, and nested calls set several keys.
Params with(Params base, const std::string& key, std::vector<std::string> values) {
  base[key] = std::move(values);
  return base;
}
// A straight slide from (540,1800) to (540,700), 1100 long. Its control_points value is either a
// list of at most 8 x,y pairs, with brackets and blanks allowed and no range on the values, or a
// single number taken as a random pair count from 0 to 8. That is why "1.5", "[5]" and a 20-digit
// number are lists of one value and break the pair rule.
const Params kSlide{{"x", {"540"}}, {"y", {"1800"}}, {"x1", {"540"}}, {"y1", {"700"}}};
// Expected start of every kSlide text: the four coordinates with two decimals, then 300, the value
// that stands there when no dur is given. After it come the interpolator code (linear 0,
// accelerate 1, decelerate 2, accelerate_decelerate 3), the factor with three decimals, the pair
// count and the pairs.
const std::string kSlideHead = "SLIDE2 540.00 1800.00 540.00 700.00 300 ";

// The rows fit a multi-tap total of count × dur + (count − 1) × interval: 5 × 1880 + 4 × 150 =
// 10000 passes, while 1881 makes it 10005 and fails. A single tap skips the total yet still
// range-checks interval. Coordinates print with two decimals from their binary value, so 1.005,
// stored just below itself, gives 1.00, and the exact tie 0.125 gives 0.12; a move prints three
// decimals. down checks duration_ms but puts none of it in its text.
std::vector<BuildCase> buildCases() {
  return {
      // Taps.
      ok("click", "click", kTap, "TAP 540.00 1200.00 20"),
      ok("double click", "double_click", kTap, "MULTITAP 540.00 1200.00 20 2 150"),
      ok("double click with count 1 taps once", "double_click", with(kTap, "count", {"1"}), "TAP 540.00 1200.00 20"),
      ok("multi-tap total exactly 10000", "click",
         with(with(with(kTap, "count", {"5"}), "dur", {"1880"}), "interval", {"150"}),
         "MULTITAP 540.00 1200.00 1880 5 150"),
      fails("multi-tap total above 10000", "click",
            with(with(with(kTap, "count", {"5"}), "dur", {"1881"}), "interval", {"150"}),
            "多次点击总请求时长不能超过 10000ms"),
      ok("single tap ignores the total", "click", with(with(kTap, "dur", {"3000"}), "interval", {"300"}),
         "TAP 540.00 1200.00 3000"),
      fails("interval checked for a single tap", "click", with(with(kTap, "count", {"1"}), "interval", {"500"}),
            "参数 interval 必须在 40 到 300 之间"),
      fails("count above 10", "click", with(kTap, "count", {"11"}), "参数 count 必须在 1 到 10 之间"),
      fails("count 0", "double_click", with(kTap, "count", {"0"}), "参数 count 必须在 1 到 10 之间"),
      fails("dur with a fraction", "click", with(kTap, "dur", {"20.0"}), "参数 dur 必须在 1 到 3000 之间"),
      fails("dur past 64 bits", "click", with(kTap, "dur", {"99999999999999999999"}),
            "参数 dur 必须在 1 到 3000 之间"),
      fails("dur with a blank", "click", with(kTap, "dur", {"20 "}), "参数 dur 必须在 1 到 3000 之间"),
      ok("dur with a plus sign", "click", with(kTap, "dur", {"+25"}), "TAP 540.00 1200.00 25"),
      ok("only the first value counts", "click", with(kTap, "x", {"1", "abc"}), "TAP 1.00 1200.00 20"),
      ok("empty optional value takes the default", "click", with(kTap, "dur", {""}), "TAP 540.00 1200.00 20"),
      fails("x missing", "click", {{"y", {"1"}}}, "缺少参数 x"),
      fails("x empty", "click", with(kTap, "x", {""}), "缺少参数 x"),
      fails("x with no values", "click", with(kTap, "x", {}), "缺少参数 x"),
      fails("first x empty, second given", "click", with(kTap, "x", {"", "5"}), "缺少参数 x"),
      fails("y missing", "click", {{"x", {"1"}}}, "缺少参数 y"),
      fails("x read before dur", "click", with(with(kTap, "x", {"abc"}), "dur", {"0"}), "参数 x 超出范围"),

      // Coordinates and the number grammar.
      fails("x word", "click", with(kTap, "x", {"abc"}), "参数 x 超出范围"),
      fails("x leading blank", "click", with(kTap, "x", {" 540"}), "参数 x 超出范围"),
      fails("x trailing blank", "click", with(kTap, "x", {"540 "}), "参数 x 超出范围"),
      fails("x out of range", "click", with(kTap, "x", {"1e10"}), "参数 x 超出范围"),
      fails("x past a double", "click", with(kTap, "x", {"1e400"}), "参数 x 超出范围"),
      fails("x NaN", "click", with(kTap, "x", {"NaN"}), "参数 x 超出范围"),
      fails("x inf", "click", with(kTap, "x", {"inf"}), "参数 x 超出范围"),
      fails("x hex", "click", with(kTap, "x", {"0x10"}), "参数 x 超出范围"),
      fails("x bare exponent", "click", with(kTap, "x", {"1e"}), "参数 x 超出范围"),
      fails("x sign alone", "click", with(kTap, "x", {"-"}), "参数 x 超出范围"),
      ok("x at the bounds", "click", {{"x", {"-1e9"}}, {"y", {"1000000000"}}},
         "TAP -1000000000.00 1000000000.00 20"),
      ok("x signed exponent", "click", with(kTap, "x", {"+1.5E+2"}), "TAP 150.00 1200.00 20"),
      ok("x fraction without integer part", "click", with(kTap, "x", {"-.5"}), "TAP -0.50 1200.00 20"),
      ok("x point without fraction", "click", with(kTap, "x", {"7."}), "TAP 7.00 1200.00 20"),
      ok("x tiny underflows to zero", "click", with(kTap, "x", {"1e-400"}), "TAP 0.00 1200.00 20"),
      ok("two-digit rounding of the binary value", "click", {{"x", {"1.005"}}, {"y", {"0.125"}}},
         "TAP 1.00 0.12 20"),

      // Slides.
      ok("slide defaults", "slide", kSlide, kSlideHead + "0 1.000 0"),
      ok("slide with interpolator and list", "slide",
         with(with(kSlide, "interpolator", {"accelerate:1.5"}), "control_points", {"[700,1600,800,1100]"}),
         kSlideHead + "1 1.500 2 700.00 1600.00 800.00 1100.00"),
      ok("interpolator name folded", "slide", with(kSlide, "interpolator", {"Accelerate-Decelerate:2"}),
         kSlideHead + "3 2.000 0"),
      ok("interpolator underscores", "slide", with(kSlide, "interpolator", {"accelerate_decelerate"}),
         kSlideHead + "3 1.000 0"),
      ok("interpolator upper case", "slide", with(kSlide, "interpolator", {"DECELERATE"}), kSlideHead + "2 1.000 0"),
      ok("linear takes a factor", "slide", with(kSlide, "interpolator", {"linear:5"}), kSlideHead + "0 5.000 0"),
      ok("factor at its minimum", "slide", with(kSlide, "interpolator", {"linear:0.1"}), kSlideHead + "0 0.100 0"),
      fails("unknown interpolator", "slide", with(kSlide, "interpolator", {"fast"}), "不支持的 interpolator \"fast\""),
      fails("unknown interpolator with factor", "slide", with(kSlide, "interpolator", {"fast:2"}),
            "不支持的 interpolator \"fast\""),
      fails("interpolator is not trimmed", "slide", with(kSlide, "interpolator", {" linear"}),
            "不支持的 interpolator \" linear\""),
      fails("interpolator name quoted with escapes", "slide", with(kSlide, "interpolator", {"a\"b\n"}),
            "不支持的 interpolator \"a\\\"b\\n\""),
      fails("empty factor", "slide", with(kSlide, "interpolator", {"decelerate:"}),
            "interpolator factor 必须在 0.1 到 5 之间"),
      fails("factor below range", "slide", with(kSlide, "interpolator", {"linear:0.05"}),
            "interpolator factor 必须在 0.1 到 5 之间"),
      fails("factor NaN", "slide", with(kSlide, "interpolator", {"linear:nan"}),
            "interpolator factor 必须在 0.1 到 5 之间"),
      fails("factor with a second colon", "slide", with(kSlide, "interpolator", {"linear:1:2"}),
            "interpolator factor 必须在 0.1 到 5 之间"),
      fails("slide dur below range", "slide", with(kSlide, "dur", {"49"}), "参数 dur 必须在 50 到 5000 之间"),
      fails("slide end missing", "slide", {{"x", {"1"}}, {"y", {"1"}}, {"y1", {"1"}}}, "缺少参数 x1"),
      fails("interpolator read before control points", "slide",
            with(with(kSlide, "interpolator", {"fast"}), "control_points", {"[1]"}),
            "不支持的 interpolator \"fast\""),

      // Control-point lists.
      ok("empty list", "slide", with(kSlide, "control_points", {"[]"}), kSlideHead + "0 1.000 0"),
      ok("blank value is no points", "slide", with(kSlide, "control_points", {"   "}), kSlideHead + "0 1.000 0"),
      ok("list with blanks and brackets", "slide", with(kSlide, "control_points", {" [ 1 , -2.5 ] "}),
         kSlideHead + "0 1.000 1 1.00 -2.50"),
      ok("list without brackets", "slide", with(kSlide, "control_points", {"1,2,3,4"}),
         kSlideHead + "0 1.000 2 1.00 2.00 3.00 4.00"),
      ok("list values have no range", "slide", with(kSlide, "control_points", {"1e12,-1e12"}),
         kSlideHead + "0 1.000 1 1000000000000.00 -1000000000000.00"),
      ok("eight pairs", "slide", with(kSlide, "control_points", {"1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"}),
         kSlideHead + "0 1.000 8 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00"),
      fails("nine pairs", "slide", with(kSlide, "control_points", {"1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"}),
            "control_points 必须是最多 8 组 x,y 坐标"),
      fails("a fraction is a list of one", "slide", with(kSlide, "control_points", {"1.5"}),
            "control_points 必须是最多 8 组 x,y 坐标"),
      fails("bracketed count is a list of one", "slide", with(kSlide, "control_points", {"[5]"}),
            "control_points 必须是最多 8 组 x,y 坐标"),
      fails("huge count is a list of one", "slide", with(kSlide, "control_points", {"99999999999999999999"}),
            "control_points 必须是最多 8 组 x,y 坐标"),
      fails("word in the list", "slide", with(kSlide, "control_points", {"[1, a]"}), "control_points 包含无效坐标"),
      fails("empty piece", "slide", with(kSlide, "control_points", {"1,,2,3"}), "control_points 包含无效坐标"),
      fails("inner tab kept before the bracket", "slide", with(kSlide, "control_points", {"\t[1,2]"}),
            "control_points 包含无效坐标"),
      fails("NaN in the list", "slide", with(kSlide, "control_points", {"NaN,1"}), "control_points 包含无效坐标"),
      fails("Inf in the list", "slide", with(kSlide, "control_points", {"1,Inf"}), "control_points 包含无效坐标"),
      fails("-Inf in the list", "slide", with(kSlide, "control_points", {"-Inf,1"}), "control_points 包含无效坐标"),
      fails("overflow in the list", "slide", with(kSlide, "control_points", {"1e400,1"}),
            "control_points 包含无效坐标"),
      fails("count above 8", "slide", with(kSlide, "control_points", {"9"}),
            "control_points 随机点组数必须在 0 到 8 之间"),
      fails("negative count", "slide", with(kSlide, "control_points", {"-1"}),
            "control_points 随机点组数必须在 0 到 8 之间"),
      ok("count on a slide of no length", "slide",
         {{"x", {"5"}}, {"y", {"5"}}, {"x1", {"5"}}, {"y1", {"5"}}, {"control_points", {" 3 "}}},
         "SLIDE2 5.00 5.00 5.00 5.00 300 0 1.000 0"),

      // Moves, presses and the plain words.
      ok("move", "move", {{"x", {"1.23456"}}, {"y", {"2"}}}, "AMOVE 1.235 2.000 0"),
      ok("move with duration", "move", {{"x", {"1"}}, {"y", {"2"}}, {"duration_ms", {"30000"}}},
         "AMOVE 1.000 2.000 30000"),
      fails("move duration above range", "move", {{"x", {"1"}}, {"y", {"2"}}, {"duration_ms", {"30001"}}},
            "参数 duration_ms 必须在 0 到 30000 之间"),
      fails("move without y", "move", {{"x", {"1"}}}, "缺少参数 y"),
      ok("down", "down", {{"duration_ms", {"2000"}}}, "DOWN"),
      fails("down duration checked", "down", {{"duration_ms", {"5000"}}}, "参数 duration_ms 必须在 0 到 3000 之间"),
      ok("up", "up", {}, "UP"),
      ok("home", "home", {}, "HOME"),
      ok("status", "status", {}, "STATE"),
      ok("statue", "statue", {}, "STATE"),
      ok("acquire_lock reads nothing here", "acquire_lock", {{"timeout", {"abc"}}}, ""),
      fails("release_lock needs a token", "release_lock", {}, "release_lock 需要 token"),
      fails("release_lock with a blank token", "release_lock", {{"token", {"  "}}}, "release_lock 需要 token"),
      ok("release_lock", "release_lock", {{"token", {" 7 "}}}, "", "7"),
      fails("unknown word", "swipe", {}, "不支持的命令 \"swipe\""),
      fails("words are case-sensitive here", "Click", kTap, "不支持的命令 \"Click\""),
      fails("unknown word quoted", "a b\t", {}, "不支持的命令 \"a b\\t\""),

      // Tokens.
      ok("token trimmed", "click", with(kTap, "token", {" 7 "}), "TAP 540.00 1200.00 20", "7"),
      ok("token keeps leading zeros", "home", {{"token", {"007"}}}, "HOME", "007"),
      ok("largest token", "home", {{"token", {"4294967295"}}}, "HOME", "4294967295"),
      ok("blank token is none", "home", {{"token", {" "}}}, "HOME", ""),
      fails("token 0", "home", {{"token", {"0"}}}, "token 必须是正整数"),
      fails("token 00", "home", {{"token", {"00"}}}, "token 必须是正整数"),
      fails("token with plus", "home", {{"token", {"+7"}}}, "token 必须是正整数"),
      fails("negative token", "home", {{"token", {"-1"}}}, "token 必须是正整数"),
      fails("token 2^32", "home", {{"token", {"4294967296"}}}, "token 必须是正整数"),
      fails("token word", "home", {{"token", {"abc"}}}, "token 必须是正整数"),
      fails("token checked before the action", "swipe", {{"token", {"x"}}}, "token 必须是正整数"),
      fails("token checked for acquire_lock", "acquire_lock", {{"token", {"1.5"}}}, "token 必须是正整数"),
      fails("token checked before parameters", "click", {{"token", {"x"}}}, "token 必须是正整数"),
  };
}

// The tables run under the "C" locale and under a comma-decimal one.
class BuildCommandTest : public brimal::test::EveryLocale {};
BRIMAL_EVERY_LOCALE(BuildCommandTest);
class ControlPointsTest : public brimal::test::EveryLocale {};
BRIMAL_EVERY_LOCALE(ControlPointsTest);
class NumberGrammarTest : public brimal::test::EveryLocale {};
BRIMAL_EVERY_LOCALE(NumberGrammarTest);

// One seeded source serves all rows, and no success row expects random points, so the texts do not
// depend on row order. The token is checked before the action word and the parameters, and
// parameters are read in order, so a bad x is reported before a bad dur. A token must be a
// positive decimal no larger than 4294967295 with no sign; it is trimmed, keeps its leading zeros,
// and a blank token means none.
TEST_P(BuildCommandTest, Table) {
  auto random = seededRandomSource(1);
  for (const auto& c : buildCases()) {
    SCOPED_TRACE(c.name);
    auto r = buildCommand(c.action, c.params, *random);
    if (c.wantErr) {
      // ASSERT returns from the whole test, so a row that builds where it should fail hides every
      // row after it; the message shows what was built.
      ASSERT_TRUE(r.err) << "built " << r.value.command;
      EXPECT_EQ(r.err.text(), c.want);
    } else {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value.command, c.want);
      EXPECT_EQ(r.value.token, c.wantToken);
    }
  }
}

// Every action word of the vocabulary builds with its required parameters.
TEST_P(BuildCommandTest, VocabularyIsWhole) {
  // Only coordinate and token keys are filled, each with "1", the smallest token accepted. Every
  // Number and Integer parameter is left to its default, so every action must build from its
  // defaults alone; minimum ≤ maximum is checked alongside.
  auto random = seededRandomSource(1);
  for (const auto& action : stationActions()) {
    SCOPED_TRACE(std::string(action.word));
    Params params;
    for (const auto& p : action.params) {
      if (p.kind == ParamKind::Coordinate) params[std::string(p.key)] = {"1"};
      if (p.kind == ParamKind::Token) params[std::string(p.key)] = {"1"};
      if (p.kind == ParamKind::Number || p.kind == ParamKind::Integer) {
        EXPECT_LE(p.minimum, p.maximum);
      }
    }
    auto r = buildCommand(std::string(action.word), params, *random);
    EXPECT_FALSE(r.err) << r.err.text();
  }
  // ASSERT_NE ends the test before a null lookup could be dereferenced. acquire_lock builds an
  // empty command text, and its lease is flagged readOnExecution with a default of 30.
  ASSERT_NE(findAction("acquire_lock"), nullptr);
  const auto* lease = findParam(*findAction("acquire_lock"), "lease");
  ASSERT_NE(lease, nullptr);
  EXPECT_TRUE(lease->readOnExecution);
  EXPECT_EQ(lease->defaultValue, 30);
}

// Parses the command text of a slide into its numbers after the keyword.
std::vector<double> slideNumbers(const std::string& command) {
  // fields splits the text into words; the early return keeps front() off an empty vector. A word
  // that fails to parse is still pushed, so the indices stay aligned: 0–3 are the coordinates, 4
  // the 300 field, 5 the interpolator code, 6 the factor, 7 the pair count, and the pairs start at
  // 8.
  auto words = fields(command);
  EXPECT_FALSE(words.empty());
  if (words.empty()) return {};
  EXPECT_EQ(words.front(), "SLIDE2");
  std::vector<double> out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    double v = 0;
    EXPECT_TRUE(parseDecimal(words[i], v)) << words[i];
    out.push_back(v);
  }
  return out;
}

// wantAmplitude is the largest distance, on each axis, that a drawn point may lie from its spot on
// the straight line.
struct RandomCase {
  const char* name;
  double x, y, x1, y1;
  std::string count;
  std::size_t wantPairs;
  double wantAmplitude;
};

// The expected amplitudes fit length / 15 held between 5 and 40: the 150-long slide gets 10, the
// 30-long one is raised to 5, and the 1100-long one is capped at 40. With count "0" the builder
// chooses (8 pairs at 1100, 2 at 150, 1 at 30). A given count is used as is, "+8" included, except
// that a slide under one pixel (about 0.71 long) gets no points at all.
TEST_P(ControlPointsTest, RandomPointsStayNearTheLine) {
  const RandomCase cases[] = {
      {"long slide, count chosen", 540, 1800, 540, 700, "0", 8, 40},
      {"150 long, count chosen", 0, 0, 90, 120, "0", 2, 10},
      {"count given", 540, 1800, 540, 700, "3", 3, 40},
      {"short slide keeps the least amplitude", 0, 0, 30, 0, "0", 1, 5},
      {"under one pixel", 0, 0, 0.5, 0.5, "8", 0, 0},
      {"diagonal, count 8", -100, -100, 500, 700, "+8", 8, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five seeds, so the bound must hold over several different draws and not just one.
    for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
      auto random = seededRandomSource(seed);
      Params p{{"x", {strformat("%g", c.x)}},
               {"y", {strformat("%g", c.y)}},
               {"x1", {strformat("%g", c.x1)}},
               {"y1", {strformat("%g", c.y1)}},
               {"control_points", {c.count}}};
      auto r = buildCommand("slide", p, *random);
      ASSERT_FALSE(r.err) << r.err.text();
      auto nums = slideNumbers(r.value.command);
      ASSERT_GE(nums.size(), 8u);
      // nums[7] is checked first, so a wrong pair count fails with that number rather than with a
      // size mismatch.
      ASSERT_EQ(nums[7], static_cast<double>(c.wantPairs));
      ASSERT_EQ(nums.size(), 8 + 2 * c.wantPairs);
      const double dx = c.x1 - c.x, dy = c.y1 - c.y;
      for (std::size_t i = 0; i < c.wantPairs; ++i) {
        // Spots are evenly spaced; with 2 pairs they sit at t = 1/3 and t = 2/3 of the way.
        const double t = static_cast<double>(i + 1) / static_cast<double>(c.wantPairs + 1);
        // The text carries two decimals: allow their rounding.
        EXPECT_LE(std::abs(nums[8 + 2 * i] - (c.x + t * dx)), c.wantAmplitude + 0.005) << "pair " << i;
        EXPECT_LE(std::abs(nums[9 + 2 * i] - (c.y + t * dy)), c.wantAmplitude + 0.005) << "pair " << i;
      }
    }
  }
}

TEST_P(ControlPointsTest, DrawsXThenYPerPoint) {
  // (0,0) to (300,0): amplitude 20; points at 100 and 200 along x.
  ScriptedRandom random({0.0, 0.5, 0.75, 0.25});
  Params p{{"x", {"0"}}, {"y", {"0"}}, {"x1", {"300"}}, {"y1", {"0"}}, {"control_points", {"2"}}};
  auto r = buildCommand("slide", p, random);
  ASSERT_FALSE(r.err) << r.err.text();
  // The expected text fits an offset of (2u − 1) × 20 per fraction u, drawn x then y for each
  // point in turn. 0.0 moves the first x from 100 to 80, 0.5 leaves its y at 0, 0.75 moves the
  // second x from 200 to 210, and 0.25 moves its y to −10. The count is given, so no fraction is
  // spent on choosing it.
  EXPECT_EQ(r.value.command, "SLIDE2 0.00 0.00 300.00 0.00 300 0 1.000 2 80.00 0.00 210.00 -10.00");
}

// The count is left to the builder, so both the count and the points come from the source: the
// same seed must give identical text, and seed 43 a different one.
TEST_P(ControlPointsTest, SameSeedSameSlide) {
  Params p{{"x", {"0"}}, {"y", {"0"}}, {"x1", {"800"}}, {"y1", {"300"}}, {"control_points", {"0"}}};
  auto a = buildCommand("slide", p, *seededRandomSource(42));
  auto b = buildCommand("slide", p, *seededRandomSource(42));
  auto c = buildCommand("slide", p, *seededRandomSource(43));
  EXPECT_EQ(a.value.command, b.value.command);
  EXPECT_NE(a.value.command, c.value.command);
}

// The accepted form is an optional sign, then digits with an optional point, where either side of
// the point may be empty but not both, then an optional exponent that needs digits. Hex, the inf
// and nan words, blanks, underscores, a comma decimal, non-ASCII digits and values past the double
// range are refused; the largest finite double still parses.
TEST_P(NumberGrammarTest, Decimal) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"0", true, 0},        {"-0", true, -0.0},     {"+12.5", true, 12.5},  {"1e3", true, 1000},
      {"1E-2", true, 0.01},  {".5", true, 0.5},      {"5.", true, 5},        {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"", false, 0},        {".", false, 0},        {"+", false, 0},        {"e5", false, 0},
      {"1e+", false, 0},     {"1.2.3", false, 0},    {"1,5", false, 0},      {"0x1p3", false, 0},
      {"inf", false, 0},     {"Infinity", false, 0}, {"nan", false, 0},      {"1e309", false, 0},
      {"-1e400", false, 0},  {"1 ", false, 0},       {"1_000", false, 0},    {"١", false, 0},
      {"--1", false, 0},     {"1d", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // v starts at −1, so a successful parse must really write it. EXPECT_EQ counts −0.0 equal to
    // 0, so the "-0" row checks acceptance, not the sign.
    double v = -1;
    EXPECT_EQ(parseDecimal(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// The whole int64 range parses, with signs and leading zeros allowed; one past either end fails,
// as do fractions, exponents, hex and leading blanks.
TEST_P(NumberGrammarTest, Integer) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"+7", true, 7},
      {"-007", true, -7},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {" 1", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same −1 start as for decimals, so a success must overwrite it.
    std::int64_t v = -1;
    EXPECT_EQ(parseInteger(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// defaultRandomSource hands out one shared source, as the pointer comparison shows. Four threads
// draw 2000 fractions each, keep their own minimum and maximum, and merge them under the mutex;
// every draw must lie in [0, 1).
TEST(RandomSourceTest, FractionsFromManyThreads) {
  auto random = defaultRandomSource();
  EXPECT_EQ(random, defaultRandomSource());
  std::vector<std::thread> threads;
  std::mutex mu;
  double lo = 1, hi = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      double l = 1, h = 0;
      for (int i = 0; i < 2000; ++i) {
        double v = random->next();
        l = std::min(l, v);
        h = std::max(h, v);
      }
      std::lock_guard lock(mu);
      lo = std::min(lo, l);
      hi = std::max(hi, h);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(lo, 0.0);
  EXPECT_LT(hi, 1.0);
  EXPECT_LT(lo, 0.1);  // 8000 draws spread over the whole interval
  EXPECT_GT(hi, 0.9);
}

}  // namespace
}  // namespace brimal::device

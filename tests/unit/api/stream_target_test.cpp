/*
 * Checks how a stream target is built from a device id, a station and a query: the defaults, the
 * accepted values and error texts of each parameter, the small value readers, and the key that
 * groups equal targets. Every test runs once per locale through the EveryLocale fixture, so number
 * parsing and the four-decimal key text must not depend on the decimal separator. Each parsed
 * target is compared whole against defaultStation with the case's edits applied.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "api/json_reply.h"
#include "api/stream_target.h"
#include "base/json_writer.h"
#include "unit/every_locale.h"

namespace brimal::api {
namespace {

// Every test runs under the "C" locale and under a comma-decimal one: keys,
// ranges in error texts and the number readers must not follow the locale.
class StreamTargetTest : public brimal::test::EveryLocale {};
BRIMAL_EVERY_LOCALE(StreamTargetTest);

// This is the target a station request gets from an empty query, with the id already trimmed and
// upper-cased. The -1 values are what an absent optional float reads as, as the Readers test
// shows.
StreamTarget defaultStation(std::string id, std::int64_t station) {
  StreamTarget t;
  t.deviceId = std::move(id);
  t.stationId = station;
  t.mode = "enhanced";
  t.format = "jpeg";
  t.fps = 15;
  t.quality = 85;
  t.brightness = 0;
  t.contrast = -1;
  t.gamma = 1;
  t.sharpness = -1;
  t.localContrast = -1;
  return t;
}

TEST_P(StreamTargetTest, Defaults) {
  // " abc1 " comes back trimmed and upper-cased as "ABC1".
  auto station = parseStreamTarget(" abc1 ", 3, false, {});
  ASSERT_FALSE(station.err);
  EXPECT_EQ(station.value, defaultStation("ABC1", 3));

  // A raw target ignores the mode, which becomes "raw" whatever the query says, and an empty fps
  // falls back to 30 instead of 15.
  auto whole = parseStreamTarget("abc1", 0, true, parseQuery("mode=whatever&fps="));
  ASSERT_FALSE(whole.err);
  auto want = defaultStation("ABC1", 0);
  want.raw = true;
  want.mode = "raw";
  want.fps = 30;
  EXPECT_EQ(whole.value, want);

  // id stays empty because the parser never sets it. The raw target, at station 0, has no
  // stationId field in its JSON.
  EXPECT_EQ(encodeJSON(toJSON(station.value)),
            R"({"id":"","deviceId":"ABC1","stationId":3,"raw":false,"mode":"enhanced","format":"jpeg",)"
            R"("nativeSize":false,"fps":15,"quality":85,"brightness":0,"contrast":-1,"gamma":1,"sharpness":-1,)"
            R"("localContrast":-1})");
  EXPECT_EQ(encodeJSON(toJSON(whole.value)),
            R"({"id":"","deviceId":"ABC1","raw":true,"mode":"raw","format":"jpeg","nativeSize":false,"fps":30,)"
            R"("quality":85,"brightness":0,"contrast":-1,"gamma":1,"sharpness":-1,"localContrast":-1})");
}

// Word values are trimmed and case-insensitive, and "+" decodes to a blank. Rectified mode raises
// the default fps to 30. A number with a blank beside it fails, but an all-blank number takes its
// default. Integers take a sign but no fraction. Floats take decimal, exponent and hex-with-p
// forms, and underflow reads as 0. Only the first of repeated keys counts, fps is checked before
// quality, and unknown keys are ignored.
TEST_P(StreamTargetTest, Parameters) {
  struct Case {
    std::string query;
    bool raw;
    std::string err;  // empty: accepted
    std::function<void(StreamTarget&)> edit = nullptr;  // applied to the default station target
  } cases[] = {
      {"mode=RECTIFIED", false, "", [](StreamTarget& t) { t.mode = "rectified"; t.fps = 30; }},
      {"mode=+rectified%20&fps=10", false, "", [](StreamTarget& t) { t.mode = "rectified"; t.fps = 10; }},
      // U+0130 lower-cases to "i".
      {"mode=RECT%C4%B0F%C4%B0ED", false, "", [](StreamTarget& t) { t.mode = "rectified"; t.fps = 30; }},
      {"mode=raw", false, "mode 仅支持 enhanced 或 rectified"},
      {"mode=enhanced2", false, "mode 仅支持 enhanced 或 rectified"},
      {"format=PNG", false, "", [](StreamTarget& t) { t.format = "png"; }},
      {"format=jpg", false, "format 仅支持 jpeg 或 png"},
      {"native=%20TRUE%20", false, "", [](StreamTarget& t) { t.nativeSize = true; }},
      {"native=yes", false, "native 仅支持 0 或 1"},
      {"native=yes", true, "native 仅支持 0 或 1"},
      {"native=1", true, "原始摄像头流不支持 native=1"},
      {"native=0", true, ""},
      {"fps=30", false, "", [](StreamTarget& t) { t.fps = 30; }},
      {"fps=1", false, "", [](StreamTarget& t) { t.fps = 1; }},
      {"fps=%2B07", false, "", [](StreamTarget& t) { t.fps = 7; }},
      {"fps=+7", false, "fps 必须在 1 到 30 之间"},  // "+" is a blank in a query
      {"fps=%20", false, ""},
      {"fps=0", false, "fps 必须在 1 到 30 之间"},
      {"fps=31", false, "fps 必须在 1 到 30 之间"},
      {"fps=20.5", false, "fps 必须在 1 到 30 之间"},
      {"fps=%2020", false, "fps 必须在 1 到 30 之间"},
      {"fps=99999999999999999999", false, "fps 必须在 1 到 30 之间"},
      {"fps=0&quality=0", false, "fps 必须在 1 到 30 之间"},
      {"fps=12&fps=99", false, "", [](StreamTarget& t) { t.fps = 12; }},
      {"quality=95", false, "", [](StreamTarget& t) { t.quality = 95; }},
      {"quality=%2B90", false, "", [](StreamTarget& t) { t.quality = 90; }},
      {"quality=96", false, "quality 必须在 30 到 95 之间"},
      {"brightness=0.5", false, "", [](StreamTarget& t) { t.brightness = 0.5; }},
      {"brightness=-5e-1", false, "", [](StreamTarget& t) { t.brightness = -0.5; }},
      {"brightness=0x1p-2", false, "", [](StreamTarget& t) { t.brightness = 0.25; }},
      {"brightness=.25", false, "", [](StreamTarget& t) { t.brightness = 0.25; }},
      {"brightness=1e-400", false, "", [](StreamTarget& t) { t.brightness = 0; }},
      {"brightness=0.51", false, "brightness 必须在 -0.5 到 0.5 之间"},
      {"brightness=NaN", false, "brightness 必须在 -0.5 到 0.5 之间"},
      {"brightness=Inf", false, "brightness 必须在 -0.5 到 0.5 之间"},
      {"brightness=0x1", false, "brightness 必须在 -0.5 到 0.5 之间"},
      {"brightness=1e", false, "brightness 必须在 -0.5 到 0.5 之间"},
      {"brightness=1_0", false, "brightness 必须在 -0.5 到 0.5 之间"},
      {"gamma=0.4", false, "", [](StreamTarget& t) { t.gamma = 0.4; }},
      {"gamma=0.39", false, "gamma 必须在 0.4 到 2.5 之间"},
      {"contrast=2", false, "", [](StreamTarget& t) { t.contrast = 2; }},
      {"contrast=-1", false, "contrast 必须在 0.5 到 2 之间"},
      {"sharpness=3", false, "sharpness 必须在 0 到 2 之间"},
      {"local_contrast=1", false, "", [](StreamTarget& t) { t.localContrast = 1; }},
      {"LOCAL_CONTRAST=0.5&preview=1", false, ""},
      {"local_contrast=1.5", false, "local_contrast 必须在 0 到 1 之间"},
  };
  for (const auto& c : cases) {
    // Raw cases use station 0 and the others station 3, as in the defaults test.
    auto got = parseStreamTarget("abc1", c.raw ? 0 : 3, c.raw, parseQuery(c.query));
    if (!c.err.empty()) {
      EXPECT_EQ(got.err.text(), c.err) << c.query;
      // On error the value is an empty StreamTarget, never a partly filled one.
      EXPECT_EQ(got.value, StreamTarget{}) << c.query;
      continue;
    }
    ASSERT_FALSE(got.err) << c.query << ": " << got.err.text();
    // Raw cases check only the error, since their defaults differ from defaultStation.
    if (c.raw) continue;
    auto want = defaultStation("ABC1", 3);
    if (c.edit) c.edit(want);
    EXPECT_EQ(got.value, want) << c.query;
  }
  // An id made only of blanks is refused once it is trimmed.
  EXPECT_EQ(parseStreamTarget(" \t", 3, false, {}).err.text(), "brimal_id 不能为空");
}

TEST_P(StreamTargetTest, Readers) {
  EXPECT_EQ(optionalBool("", "home").value, false);
  EXPECT_EQ(optionalBool(" True ", "home").value, true);
  EXPECT_EQ(optionalBool("on", "home").err.text(), "home 仅支持 0 或 1");
  EXPECT_EQ(optionalBool("2", "home").err.text(), "home 仅支持 0 或 1");
  // A blank value returns the default, 7, even though 7 lies outside 1 to 3.
  EXPECT_EQ(boundedInt(" ", 7, 1, 3, "n").value, 7);  // a blank value skips the range test
  EXPECT_EQ(boundedInt("-3", 0, -5, 5, "n").value, -3);
  EXPECT_EQ(boundedInt("+-3", 0, -5, 5, "n").err.text(), "n 必须在 -5 到 5 之间");
  EXPECT_EQ(boundedFloat("-0", 1, -1, 1, "x").value, 0.0);
  // The sign of -0 must survive, because the key text prints -0.0000 differently from 0.0000.
  EXPECT_TRUE(std::signbit(boundedFloat("-0", 1, -1, 1, "x").value));
  EXPECT_EQ(optionalFloat("", 0, 1, "x").value, -1);
}

TEST_P(StreamTargetTest, StreamKey) {
  auto t = defaultStation("ABC123", 3);
  // The key text joins the target's fields with "|" and prints floats to four decimals; streamKey
  // gives 16 hex digits.
  EXPECT_EQ(streamKeyText(t), "ABC123|3|false|enhanced|jpeg|false|15|85|0.0000|-1.0000|1.0000|-1.0000|-1.0000");
  EXPECT_EQ(streamKey(t), "c8b36d4ce928051f");
  // The id is not part of the key.
  t.id = "anything";
  EXPECT_EQ(streamKey(t), "c8b36d4ce928051f");

  auto a = t;
  a.brightness = 0.12341;
  auto b = t;
  b.brightness = 0.12344;
  // 0.12341 and 0.12344 both print as 0.1234, so they share a key and therefore one stream.
  EXPECT_EQ(streamKey(a), streamKey(b));

  auto negativeZero = t;
  negativeZero.brightness = -0.0;
  EXPECT_EQ(streamKeyText(negativeZero),
            "ABC123|3|false|enhanced|jpeg|false|15|85|-0.0000|-1.0000|1.0000|-1.0000|-1.0000");
  // Negative zero prints with its sign, so it gets a different key from 0.
  EXPECT_NE(streamKey(negativeZero), streamKey(t));

  // Machine ids are hashed byte for byte, whatever they hold.
  auto x = t;
  x.deviceId = std::string("AB\0X", 4);
  auto y = t;
  y.deviceId = std::string("AB\0Y", 4);
  // The ids differ only after an embedded NUL, so the key must use every byte and not stop at the
  // NUL.
  EXPECT_NE(streamKey(x), streamKey(y));

  // Equal requests give equal targets.
  auto p = parseStreamTarget("abc1", 3, false, parseQuery("fps=15"));
  auto q = parseStreamTarget(" ABC1", 3, false, {});
  // fps=15 is the default, so stating it leaves the key unchanged.
  EXPECT_EQ(streamKey(p.value), streamKey(q.value));
}

}  // namespace
}  // namespace brimal::api

// Reading and setting exposure over a scripted control channel: which camera
// is used, the requests byte for byte and in order, and the failure texts.
#include <gtest/gtest.h>

#include "camera/exposure.h"
#include "camera/uvc_camera.h"
#include "fake_uvc_backend.h"

namespace brimal::camera {
namespace {

using testing::Bytes;
using testing::FakeCamera;
using testing::FakeEvent;
using testing::FakeReply;
using testing::FakeUvcBackend;
using testing::le32;
using testing::webcamConfig;

// Every request in the expected event lists carries this timeout, so a change to the per-request
// timeout shows as a mismatch.
constexpr std::chrono::milliseconds kTwoSeconds{2000};

// A camera that answers every read: manual mode, exposure 156 in 3..2047 step 1, default 250.
FakeCamera answeringCamera(std::string product = "HD Webcam", std::string serial = "SN42", std::uint8_t vc = 0,
                           std::uint8_t terminal = 1) {
  // vc becomes the interface number and terminal the id in the descriptor; together they form the
  // request's wIndex, terminal in the high byte, so the defaults give 0x0100.
  FakeCamera c;
  c.product = std::move(product);
  c.serial = std::move(serial);
  c.interfaceNumber = vc;
  c.descriptor = webcamConfig(vc, terminal);
  // Replies are keyed by request code and control selector; exposure values are four little-endian
  // bytes from le32.
  c.replies[{kUvcGetCur, kCtAeModeControl}] = {{1}, {}};
  c.replies[{kUvcGetCur, kCtExposureTimeAbsoluteControl}] = {le32(156), {}};
  c.replies[{kUvcGetMin, kCtExposureTimeAbsoluteControl}] = {le32(3), {}};
  c.replies[{kUvcGetMax, kCtExposureTimeAbsoluteControl}] = {le32(2047), {}};
  c.replies[{kUvcGetRes, kCtExposureTimeAbsoluteControl}] = {le32(1), {}};
  c.replies[{kUvcGetDef, kCtExposureTimeAbsoluteControl}] = {le32(250), {}};
  // The two writes answer with nothing and no failure, so a set succeeds unless a test sets fail
  // on one of them.
  c.replies[{kUvcSetCur, kCtAeModeControl}] = {};
  c.replies[{kUvcSetCur, kCtExposureTimeAbsoluteControl}] = {};
  return c;
}

// Wraps one control request as the fake records it, always with the two-second timeout.
FakeEvent request(std::string camera, UvcSetup setup, Bytes sent) {
  return {FakeEvent::Request, std::move(camera), setup, std::move(sent), kTwoSeconds};
}

TEST(GetExposure, SendsTheSixReadsInOrderAndCloses) {
  FakeUvcBackend backend;
  // Interface 2 and terminal 5 give wIndex 0x0502, showing both numbers come from the descriptor
  // and are not fixed.
  backend.cameras = {answeringCamera("HD Webcam", "SN42", 2, 5)};
  auto got = GetExposure(backend, "hd webcam");
  ASSERT_TRUE(got.ok()) << got.err.text();
  // 0xA1 marks a class read from an interface; the mode read asks one byte, the five exposure
  // reads four each, in the order current, minimum, maximum, resolution, default, and the channel
  // closes after the last.
  const std::vector<FakeEvent> want = {
      {FakeEvent::Open, "cam0"},
      request("cam0", {0xA1, 0x81, 0x0200, 0x0502, 1}, {0}),
      request("cam0", {0xA1, 0x81, 0x0400, 0x0502, 4}, {0, 0, 0, 0}),
      request("cam0", {0xA1, 0x82, 0x0400, 0x0502, 4}, {0, 0, 0, 0}),
      request("cam0", {0xA1, 0x83, 0x0400, 0x0502, 4}, {0, 0, 0, 0}),
      request("cam0", {0xA1, 0x84, 0x0400, 0x0502, 4}, {0, 0, 0, 0}),
      request("cam0", {0xA1, 0x87, 0x0400, 0x0502, 4}, {0, 0, 0, 0}),
      {FakeEvent::Close, "cam0"},
  };
  EXPECT_EQ(backend.events, want);
  const ExposureControl& c = got.value;
  EXPECT_TRUE(c.supported);
  EXPECT_TRUE(c.manual);
  EXPECT_EQ(c.value, 156);
  EXPECT_EQ(c.min, 3);
  EXPECT_EQ(c.max, 2047);
  EXPECT_EQ(c.step, 1);
  EXPECT_EQ(c.defaultValue, 250);
  EXPECT_TRUE(c.values.empty());
}

// How single replies read: the mode byte, unsigned 32-bit values, a zero
// resolution, replies shorter than asked.
TEST(GetExposure, ReplyTable) {
  using Key = std::pair<std::uint8_t, std::uint8_t>;
  // Each case overrides one reply of answeringCamera; the fields it does not touch keep 156, step
  // 1 and maximum 2047.
  const Key mode{kUvcGetCur, kCtAeModeControl};
  const Key cur{kUvcGetCur, kCtExposureTimeAbsoluteControl};
  const Key res{kUvcGetRes, kCtExposureTimeAbsoluteControl};
  const Key max{kUvcGetMax, kCtExposureTimeAbsoluteControl};
  struct Case {
    const char* name;
    Key key;
    Bytes reply;
    bool manual;
    std::int64_t value, step, maximum;
  } cases[] = {
      {"mode 1 is manual", mode, {1}, true, 156, 1, 2047},
      {"mode 2 automatic", mode, {2}, false, 156, 1, 2047},
      {"mode 4 shutter priority", mode, {4}, false, 156, 1, 2047},
      {"mode 8 aperture priority", mode, {8}, false, 156, 1, 2047},
      {"mode 9 is not exactly manual", mode, {9}, false, 156, 1, 2047},
      {"mode answered with no bytes", mode, {}, false, 156, 1, 2047},
      {"resolution 0 reads as step 1", res, le32(0), true, 156, 1, 2047},
      {"resolution 10", res, le32(10), true, 156, 10, 2047},
      {"short exposure reply reads 0", cur, {0x9C, 0x01}, true, 0, 1, 2047},
      {"empty exposure reply reads 0", cur, {}, true, 0, 1, 2047},
      {"values above 2^31 stay positive", max, le32(0xFFFFFFFF), true, 156, 1, 4294967295},
      {"2^31 exactly", max, le32(0x80000000), true, 156, 1, 2147483648},
  };
  // Only mode byte 1 reads as manual; any other byte, or an empty reply, reads as not manual;
  // resolution 0 is read as step 1.
  for (const auto& c : cases) {
    FakeUvcBackend backend;
    backend.cameras = {answeringCamera()};
    backend.cameras[0].replies[c.key] = {c.reply, {}};
    auto got = GetExposure(backend, "");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.text();
    EXPECT_TRUE(got.value.supported) << c.name;
    EXPECT_EQ(got.value.manual, c.manual) << c.name;
    EXPECT_EQ(got.value.value, c.value) << c.name;
    EXPECT_EQ(got.value.step, c.step) << c.name;
    // A reply shorter than four bytes reads as 0, not as a partial value, so 0x9C,0x01 does not
    // give 412; 0xFFFFFFFF reads as 4294967295, so values are taken unsigned before widening.
    EXPECT_EQ(got.value.max, c.maximum) << c.name;
    // An odd, short or empty reply never stops the reads: all six requests still go out.
    EXPECT_EQ(backend.requests().size(), 6u) << c.name;
  }
}

// Whichever of the six requests fails, no further one is sent, the channel
// is closed, the result is the zero value and the request's text is reported.
TEST(GetExposure, StopsAtTheFirstFailedRequest) {
  // The six reads in the order GetExposure sends them; each is failed in turn below.
  const std::pair<std::uint8_t, std::uint8_t> order[] = {
      {kUvcGetCur, kCtAeModeControl},           {kUvcGetCur, kCtExposureTimeAbsoluteControl},
      {kUvcGetMin, kCtExposureTimeAbsoluteControl}, {kUvcGetMax, kCtExposureTimeAbsoluteControl},
      {kUvcGetRes, kCtExposureTimeAbsoluteControl}, {kUvcGetDef, kCtExposureTimeAbsoluteControl},
  };
  // An empty failure text is replaced by a fixed refusal text, a non-empty one passes through
  // unchanged.
  struct Failure {
    Error err;
    std::string want;
  } failures[] = {
      {Error("pipe stalled"), "pipe stalled"},
      {Error("transaction timed out"), "transaction timed out"},
      {Error(""), "摄像头拒绝了 UVC 控制请求"},
  };
  // When the i-th read fails exactly i+1 requests go out, the last being the failed one, and the
  // channel is still closed.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (const auto& f : failures) {
      FakeUvcBackend backend;
      backend.cameras = {answeringCamera()};
      backend.cameras[0].replies[order[i]].fail = f.err;
      auto got = GetExposure(backend, "HD Webcam");
      ASSERT_FALSE(got.ok()) << i;
      EXPECT_EQ(got.err.text(), f.want) << i;
      // On failure the whole control stays zeroed, not partly filled from the reads that
      // succeeded.
      EXPECT_FALSE(got.value.supported) << i;
      EXPECT_FALSE(got.value.manual) << i;
      EXPECT_EQ(got.value.value, 0) << i;
      EXPECT_EQ(got.value.max, 0) << i;
      EXPECT_EQ(got.value.step, 0) << i;
      auto sent = backend.requests();
      ASSERT_EQ(sent.size(), i + 1) << i;
      EXPECT_EQ(sent.back().setup.bRequest, order[i].first) << i;
      EXPECT_TRUE(backend.allClosed()) << i;
      EXPECT_EQ(backend.events.back().kind, FakeEvent::Close) << i;
    }
  }
}

TEST(GetExposure, KeepsTheChannelFailureAsCause) {
  Error timeout("transaction timed out");
  FakeUvcBackend backend;
  backend.cameras = {answeringCamera()};
  backend.cameras[0].replies[{kUvcGetMin, kCtExposureTimeAbsoluteControl}].fail = timeout;
  // The returned error is the channel's error or wraps it, so is() finds it.
  EXPECT_TRUE(GetExposure(backend, "").err.is(timeout));
}

TEST(SetExposure, AutomaticSendsOnlyTheModeRequest) {
  FakeUvcBackend backend;
  // Interface 1 and terminal 3 give wIndex 0x0301.
  backend.cameras = {answeringCamera("HD Webcam", "SN42", 1, 3)};
  // The value is ignored in automatic mode, whatever it is.
  for (std::int64_t value : {std::int64_t{0}, std::int64_t{-7}, std::int64_t{1} << 40}) {
    // Clearing the events each round checks every value against one open, one request and one
    // close.
    backend.events.clear();
    EXPECT_FALSE(SetExposure(backend, "HD Webcam", false, value)) << value;
    // 0x21 marks a class write to an interface; the single byte 2 is the automatic mode, as read
    // in ReplyTable.
    const std::vector<FakeEvent> want = {
        {FakeEvent::Open, "cam0"},
        request("cam0", {0x21, 0x01, 0x0200, 0x0301, 1}, {2}),
        {FakeEvent::Close, "cam0"},
    };
    EXPECT_EQ(backend.events, want) << value;
  }
}

TEST(SetExposure, ManualSendsModeThenTime) {
  struct Case {
    std::int64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {300, {0x2C, 0x01, 0, 0}},
      {5000000, {0x40, 0x4B, 0x4C, 0x00}},  // out of any camera's range: sent as it is
      {4294967295, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // Manual mode writes mode 1 first, then the time as four little-endian bytes: 300 is 0x012C,
  // sent as 2C 01 00 00, and 5000000 is 0x4C4B40.
  for (const auto& c : cases) {
    FakeUvcBackend backend;
    backend.cameras = {answeringCamera()};
    // SetExposure returns an Error, so EXPECT_FALSE here means success.
    EXPECT_FALSE(SetExposure(backend, "HD Webcam", true, c.value)) << c.value;
    const std::vector<FakeEvent> want = {
        {FakeEvent::Open, "cam0"},
        request("cam0", {0x21, 0x01, 0x0200, 0x0100, 1}, {1}),
        request("cam0", {0x21, 0x01, 0x0400, 0x0100, 4}, c.bytes),
        {FakeEvent::Close, "cam0"},
    };
    EXPECT_EQ(backend.events, want) << c.value;
  }
}

TEST(SetExposure, FailedRequestTable) {
  using Key = std::pair<std::uint8_t, std::uint8_t>;
  const Key mode{kUvcSetCur, kCtAeModeControl};
  const Key time{kUvcSetCur, kCtExposureTimeAbsoluteControl};
  struct Case {
    const char* name;
    bool manual;
    Key failing;
    Error err;
    std::size_t sent;
    std::string want;
  } cases[] = {
      {"manual, mode refused: time never sent", true, mode, Error("mode stalled"), 1, "mode stalled"},
      {"automatic, mode refused", false, mode, Error("mode stalled"), 1, "mode stalled"},
      {"manual, time refused", true, time, Error("value out of range"), 2, "value out of range"},
      {"refusal without description", true, time, Error(""), 2, "摄像头拒绝了 UVC 控制请求"},
  };
  // A refused mode write stops before the time write, so manual mode sends one request instead of
  // two; an empty refusal text is again replaced.
  for (const auto& c : cases) {
    FakeUvcBackend backend;
    backend.cameras = {answeringCamera()};
    backend.cameras[0].replies[c.failing].fail = c.err;
    Error err = SetExposure(backend, "HD Webcam", c.manual, 100);
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(backend.requests().size(), c.sent) << c.name;
    EXPECT_TRUE(backend.allClosed()) << c.name;
  }
}

TEST(SetExposure, RefusesTimesThatDoNotFitUnsigned32BitsBeforeOpening) {
  for (std::int64_t value : {std::int64_t{-1}, std::int64_t{4294967296}, std::int64_t{INT64_MIN}}) {
    FakeUvcBackend backend;
    backend.cameras = {answeringCamera()};
    Error err = SetExposure(backend, "HD Webcam", true, value);
    ASSERT_TRUE(err) << value;
    // The range is checked before the camera is opened, so no event is recorded, and the message
    // names 4294967295, the largest value four unsigned bytes hold.
    EXPECT_NE(err.text().find("4294967295"), std::string::npos) << err.text();
    EXPECT_TRUE(backend.events.empty()) << value;
  }
}

// Which camera a name picks among several, and which text stands when none works.
TEST(OpenCamera, CandidateTable) {
  // A descriptor with an interface and a VC header but no camera terminal.
  auto noTerminal = [](std::string product, std::string serial = "") {
    FakeCamera c = answeringCamera(std::move(product), std::move(serial));
    c.descriptor = testing::ConfigBuilder().interface(0).vcHeader().build();
    return c;
  };
  // reset() leaves no configuration descriptor at all, which fails with the same text as a missing
  // terminal.
  auto noDescriptor = [](std::string product) {
    FakeCamera c = answeringCamera(std::move(product));
    c.descriptor.reset();
    return c;
  };
  // Byte 9 is the length byte of the descriptor after the 9-byte configuration descriptor; a
  // length of 1 stops the walk before any terminal is reached.
  auto badWalk = [](std::string product) {
    FakeCamera c = answeringCamera(std::move(product));
    c.descriptor->at(9) = 1;  // bLength 1
    return c;
  };
  // openFailure makes opening the control channel fail; its text goes into the open-failure
  // message, or an unknown-error text when empty.
  auto unopenable = [](std::string product, std::string why) {
    FakeCamera c = answeringCamera(std::move(product));
    c.openFailure = Error(std::move(why));
    return c;
  };
  const std::string noTerminalText = "摄像头缺少 UVC Camera Terminal 描述符";
  struct Case {
    const char* name;
    std::vector<FakeCamera> cameras;
    std::string cameraName;
    std::string wantCamera;  // the camera read; empty when the read fails
    std::string wantError;
  } cases[] = {
      {"no cameras", {}, "HD Webcam", "", "未找到摄像头：HD Webcam"},
      {"no camera of that name", {answeringCamera("A"), answeringCamera("B")}, "C", "", "未找到摄像头：C"},
      {"empty name takes the first", {answeringCamera("A"), answeringCamera("B")}, "", "cam0", ""},
      {"empty name passes over a camera without terminal", {noTerminal("A"), answeringCamera("B")}, "", "cam1", ""},
      {"same product twice: the first", {answeringCamera("Cam", "S1"), answeringCamera("Cam", "S2")}, "cam", "cam0",
       ""},
      {"same product twice: serial picks", {answeringCamera("Cam", "S1"), answeringCamera("Cam", "S2")}, "s2", "cam1",
       ""},
      {"a later camera's success forgets earlier failures", {unopenable("Cam", "busy"), answeringCamera("Cam")}, "Cam",
       "cam1", ""},
      {"no terminal", {noTerminal("Cam")}, "Cam", "", noTerminalText},
      {"no configuration descriptor", {noDescriptor("Cam")}, "Cam", "", noTerminalText},
      {"descriptor walk stops early", {badWalk("Cam")}, "Cam", "", noTerminalText},
      {"open failure", {unopenable("Cam", "exclusive access")}, "Cam", "", "无法打开摄像头控制通道：exclusive access"},
      {"open failure without description", {unopenable("Cam", "")}, "Cam", "", "无法打开摄像头控制通道：未知错误"},
      {"last failure wins: no terminal after open failure", {unopenable("Cam", "busy"), noTerminal("Cam")}, "Cam", "",
       noTerminalText},
      {"last failure wins: open failure after no terminal", {noTerminal("Cam"), unopenable("Cam", "busy")}, "Cam", "",
       "无法打开摄像头控制通道：busy"},
      {"failures of non-matching cameras are never made", {unopenable("Other", "busy")}, "Cam", "",
       "未找到摄像头：Cam"},
      {"the name ends at a NUL", {answeringCamera("Cam")}, std::string("Cam\0junk", 8), "cam0", ""},
      {"a NUL-cut name in the not-found text", {}, std::string("Cam\0junk", 8), "", "未找到摄像头：Cam"},
  };
  // A name matches a camera's product or serial regardless of case and ends at a NUL; non-matching
  // cameras are never opened, and when every match fails the last failure's text is reported.
  for (const auto& c : cases) {
    FakeUvcBackend backend;
    backend.cameras = c.cameras;
    auto got = GetExposure(backend, c.cameraName);
    EXPECT_EQ(got.err.text(), c.wantError) << c.name;
    EXPECT_EQ(got.ok(), c.wantError.empty()) << c.name;
    auto sent = backend.requests();
    // When nothing is read no request reaches any camera; otherwise all six go to the one chosen
    // camera.
    if (c.wantCamera.empty()) {
      EXPECT_TRUE(sent.empty()) << c.name;
    } else {
      ASSERT_EQ(sent.size(), 6u) << c.name;
      for (const auto& r : sent) EXPECT_EQ(r.camera, c.wantCamera) << c.name;
    }
    // Every opened channel is closed, also after an open or descriptor failure.
    EXPECT_TRUE(backend.allClosed()) << c.name;
  }
}

TEST(OpenCamera, ScanFailureTextCarriesTheCodeInHex) {
  FakeUvcBackend backend;
  backend.cameras = {answeringCamera()};
  // The scan code prints as unsigned lowercase hex without padding, so the negative int from
  // 0xE00002C7 reads back as 0xe00002c7 and 13 as 0xd.
  backend.scanCode = static_cast<int>(0xE00002C7u);
  EXPECT_EQ(GetExposure(backend, "").err.text(), "扫描 USB 摄像头失败 (0xe00002c7)");
  backend.scanCode = 13;
  EXPECT_EQ(SetExposure(backend, "", false, 0).text(), "扫描 USB 摄像头失败 (0xd)");
  // A failed scan opens nothing, whether reading or setting.
  EXPECT_TRUE(backend.events.empty());
}

TEST(OpenCamera, LongTextsAreCutTo511Bytes) {
  FakeUvcBackend backend;
  std::string name(600, 'n');
  std::string text = GetExposure(backend, name).err.text();
  EXPECT_EQ(text.size(), 511u);
  // The not-found prefix takes 21 bytes, so the cut keeps it and 490 of the 600 n's; the cut falls
  // inside ASCII and splits no character.
  EXPECT_EQ(text, ("未找到摄像头：" + name).substr(0, 511));
}

}  // namespace
}  // namespace brimal::camera

// The pure pieces of the camera lookup: the Camera Terminal scan of a
// configuration descriptor, the camera name rules and the error text form.
#include <gtest/gtest.h>

#include "camera/uvc_camera.h"
#include "fake_uvc_backend.h"

namespace brimal::camera {
namespace {

using testing::Bytes;
using testing::ConfigBuilder;
using testing::webcamConfig;

// One row of the scan table: the bytes to scan, the interface number asked for, and the Camera
// Terminal id findCameraTerminalId must return. A want of 0 stands for "no terminal found", which
// is also what a terminal whose own id is 0 yields, as one row shows.
struct TerminalCase {
  const char* name;
  Bytes descriptor;
  std::uint8_t interfaceNumber;
  std::uint8_t want;
};

// Returns a copy with one byte overwritten; at() throws std::out_of_range for an offset past the
// end, so a wrong offset fails the test instead of writing outside the buffer.
Bytes withByte(Bytes d, std::size_t at, std::uint8_t value) {
  d.at(at) = value;
  return d;
}

// Returns a copy cut to its first size bytes and leaves the wTotalLength field inside untouched,
// so the result claims more bytes than it holds.
Bytes truncated(Bytes d, std::size_t size) {
  d.resize(size);
  return d;
}

// Offset of the Camera Terminal in webcamConfig(): config 9, association 8, interface 9, header 13.
constexpr std::size_t kTerminalAt = 9 + 8 + 9 + 13;

// The cuts are measured from kTerminalAt = 9 + 8 + 9 + 13 = 39. A cut at 49 bytes splits the
// terminal and nothing is reported, while a cut 18 bytes past it keeps the terminal whole and it
// is found, so the scan ends at whichever comes first, the bytes present or wTotalLength. Offset 9
// is the byte right after the 9-byte configuration descriptor, so withByte there sets the bLength
// of the descriptor that follows; lengths 0 and 1 must end the scan with no terminal found.
std::vector<TerminalCase> terminalCases() {
  return {
      {"typical webcam", webcamConfig(0, 1), 0, 1},
      {"terminal id above 127", webcamConfig(0, 200), 0, 200},
      {"second function's interface", ConfigBuilder()
                                          .interface(0).vcHeader().inputTerminal(3)
                                          .interface(1, 0x0E, 0x02)
                                          .interface(2).vcHeader().inputTerminal(7)
                                          .build(),
       2, 7},
      {"terminal id 0 counts as none", webcamConfig(0, 0), 0, 0},
      {"asked for another interface", webcamConfig(0, 1), 1, 0},
      {"empty", {}, 0, 0},
      {"shorter than a length field", {9, 0x02, 9}, 0, 0},
      {"bLength 0 before the terminal", withByte(webcamConfig(), 9, 0), 0, 0},
      {"bLength 1 before the terminal", withByte(webcamConfig(), 9, 1), 0, 0},
      {"terminal runs past wTotalLength",
       ConfigBuilder().interface(0).vcHeader().inputTerminal(1).build(-1), 0, 0},
      {"descriptor shorter than its wTotalLength, terminal cut off",
       truncated(webcamConfig(), kTerminalAt + 10), 0, 0},
      {"descriptor shorter than its wTotalLength, terminal inside",
       truncated(webcamConfig(), kTerminalAt + 18), 0, 1},
      {"terminal before its interface", ConfigBuilder().inputTerminal(1).interface(0).vcHeader().build(), 0, 0},
      {"terminal under the streaming interface",
       ConfigBuilder().interface(0).vcHeader().interface(1, 0x0E, 0x02).inputTerminal(1).build(), 0, 0},
      {"terminal under a non-video interface with the same number",
       ConfigBuilder().interface(0, 0xFF, 0x01).inputTerminal(1).build(), 0, 0},
      {"terminal under a video streaming interface with the same number",
       ConfigBuilder().interface(0, 0x0E, 0x02).inputTerminal(1).build(), 0, 0},
      {"short interface descriptor keeps the interface open",
       ConfigBuilder().interface(0).raw({8, 0x04, 5, 0, 0, 0xFF, 0, 0}).inputTerminal(4).build(), 0, 4},
      {"short interface descriptor does not open one",
       ConfigBuilder().interface(3).raw({8, 0x04, 0, 0, 0, 0x0E, 0x01, 0}).inputTerminal(4).build(), 0, 0},
      {"other input terminal types are passed over",
       ConfigBuilder().interface(0).inputTerminal(2, 0x0101).inputTerminal(5).build(), 0, 5},
      {"first camera terminal wins", ConfigBuilder().interface(0).inputTerminal(6).inputTerminal(9).build(), 0, 6},
      {"class-specific descriptor shorter than 8 bytes",
       ConfigBuilder().interface(0).raw({7, 0x24, 0x02, 9, 0x01, 0x02, 0}).inputTerminal(3).build(), 0, 3},
      {"terminal-shaped descriptor that is not class-specific",
       ConfigBuilder().interface(0).raw({8, 0x25, 0x02, 9, 0x01, 0x02, 0, 0}).build(), 0, 0},
  };
}

// Each row's bytes are handed over as a span view; an absent descriptor (std::nullopt) must also
// give 0.
TEST(FindCameraTerminalId, Table) {
  for (const auto& c : terminalCases()) {
    std::span<const std::uint8_t> view(c.descriptor);
    EXPECT_EQ(findCameraTerminalId(view, c.interfaceNumber), c.want) << c.name;
  }
  EXPECT_EQ(findCameraTerminalId(std::nullopt, 0), 0) << "absent descriptor";
}

struct NameCase {
  const char* product;
  const char* serial;
  const char* name;
  bool want;
};

// The rows pin the rule: an empty name matches every camera; otherwise the name matches if it
// contains the product anywhere, ignoring case also for non-ASCII letters but keeping accents and
// blanks, or if it equals the serial ignoring case. The serial is never searched for inside the
// name, and an empty product matches no non-empty name.
TEST(CameraNameMatches, Table) {
  const NameCase cases[] = {
      {"HD Webcam", "SN42", "", true},                      // empty name picks every camera
      {"", "", "", true},
      {"HD Webcam", "SN42", "hd WEBCAM", true},             // product, another case
      {"HD Webcam", "ab12cd", "AB12CD", true},              // serial, another case
      {"HD Webcam", "SN42", "HD Webcam (0c45:6366)", true}, // label: product followed by more text
      {"HD Webcam", "SN42", "Front hd webcam", true},       // product anywhere in the name
      {"HD Webcam", "SN42", "HD Web", false},               // a prefix of the product
      {"HD Webcam", "SN42", "SN4", false},                  // a prefix of the serial
      {"HD Webcam", "SN42", "SN42 camera", false},          // the serial is not searched for
      {"", "SN42", "Camera", false},                        // an empty product is in no name
      {"", "", "Camera", false},
      {"HD Webcam", "SN42", " hd webcam ", true},           // nothing trimmed, but it contains the product
      {"HD Webcam ", "SN42", "HD Webcam", false},           // the product's blank is kept
      {"高清摄像头", "", "高清摄像头", true},
      {"高清摄像头", "", "高清摄像头 (046d:0825)", true},
      {"高清摄像头", "", "高清", false},
      {"Камера USB", "", "камера usb", true},               // non-ASCII letters compared without case
      {"Éclair Cam", "", "le ÉCLAIR CAM", true},
      {"Éclair Cam", "", "eclair cam", false},              // accents are not folded away
  };
  // Failure messages print all three strings, since these rows carry no names.
  for (const auto& c : cases) {
    EXPECT_EQ(cameraNameMatches(c.product, c.serial, c.name), c.want)
        << "product=" << c.product << " serial=" << c.serial << " name=" << c.name;
  }
}

// The rows fix the rules: empty text, or text whose first byte is NUL, becomes the fallback; text
// ends at its first NUL; at most 511 bytes are kept, cut back to a whole UTF-8 character. For 200
// three-byte characters (600 bytes), byte 511 falls inside the 171st character, so only the first
// 170 characters, 510 bytes, remain.
TEST(CopyErrorText, Table) {
  std::string longAscii(600, 'x');
  std::string longChinese;
  for (int i = 0; i < 200; ++i) longChinese += "摄";  // 3 bytes each
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "Unknown UVC error"},
      {std::string("\0abc", 4), "Unknown UVC error"},
      {std::string("busy\0tail", 9), "busy"},
      {"摄像头拒绝了 UVC 控制请求", "摄像头拒绝了 UVC 控制请求"},
      {longAscii, longAscii.substr(0, 511)},
      {longChinese, longChinese.substr(0, 510)},
  };
  // The failure label is the input's byte count, as the long inputs would be unreadable.
  for (const auto& c : cases) EXPECT_EQ(copyErrorText(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace brimal::camera

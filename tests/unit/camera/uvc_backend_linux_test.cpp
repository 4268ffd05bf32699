// The Linux control channel against a sysfs tree built in a temporary folder
// and a fake V4L2 control node.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/text.h"
#include "camera/exposure.h"
#include "camera/uvc_backend_linux.h"
#include "fake_uvc_backend.h"

namespace fs = std::filesystem;

namespace brimal::camera {
namespace {

using testing::Bytes;
using testing::ConfigBuilder;
using testing::webcamConfig;

// A V4L2 node's controls, shared with the test so it outlives the node.
struct FakeNode {
  // Current control values by V4L2 id; getControl reads them and setControl overwrites them, so a
  // later get sees what an earlier set wrote.
  std::map<std::uint32_t, std::int32_t> values;
  // Ranges answered by queryControl; an id missing here makes queryControl fail with "Invalid
  // argument", as it does for exposure_auto in webcamNode.
  std::map<std::uint32_t, V4l2ControlRange> ranges;
  // The call is still logged in `calls` before it fails, so a failed call counts in call totals.
  std::optional<Error> failure;  // every call fails with this
  // One text line per call, e.g. "s_ctrl exposure_absolute=300"; tests compare the whole list, so
  // its order and exact wording matter.
  std::vector<std::string> calls;
  // Each device path passed to the opener built in backend(), in call order.
  std::vector<std::string> opened;
  // Number of FakeV4l2Device objects alive on this node; tests expect it back at 0 once the
  // backend has released its device.
  int open = 0;
};

// Holds the node through a shared_ptr, so the test can read calls and values after the backend has
// destroyed the device.
class FakeV4l2Device : public V4l2Device {
 public:
  // Construction and destruction move `open` up and down, so a leaked or still-held device shows
  // as a nonzero count.
  explicit FakeV4l2Device(std::shared_ptr<FakeNode> node) : node_(std::move(node)) { ++node_->open; }
  ~FakeV4l2Device() override { --node_->open; }

  // Every method keeps the same order: log the call, then apply the scripted failure, then look
  // the id up.
  Result<V4l2ControlRange> queryControl(std::uint32_t id) override {
    node_->calls.push_back(strformat("queryctrl %s", name(id)));
    if (node_->failure) return *node_->failure;
    auto it = node_->ranges.find(id);
    if (it == node_->ranges.end()) return Error("Invalid argument");
    return it->second;
  }
  Result<std::int32_t> getControl(std::uint32_t id) override {
    node_->calls.push_back(strformat("g_ctrl %s", name(id)));
    if (node_->failure) return *node_->failure;
    auto it = node_->values.find(id);
    if (it == node_->values.end()) return Error("Invalid argument");
    return it->second;
  }
  // A default Error is the success reply; tests treat a set Error as true and an empty one as
  // false.
  Error setControl(std::uint32_t id, std::int32_t value) override {
    node_->calls.push_back(strformat("s_ctrl %s=%d", name(id), value));
    if (node_->failure) return *node_->failure;
    node_->values[id] = value;
    return {};
  }

 private:
  // Only the two exposure ids have names; any other id is logged as "?", and an unexpected "?" in
  // `calls` shows up as a mismatch.
  static const char* name(std::uint32_t id) {
    return id == V4L2_CID_EXPOSURE_AUTO ? "exposure_auto" : id == V4L2_CID_EXPOSURE_ABSOLUTE ? "exposure_absolute" : "?";
  }
  std::shared_ptr<FakeNode> node_;
};

// A webcam's node: aperture priority, exposure 156 in 3..2047 step 1, default 250.
std::shared_ptr<FakeNode> webcamNode() {
  // Every call builds a fresh node, so tests never share values or call logs.
  auto node = std::make_shared<FakeNode>();
  // V4L2 aperture priority, which the mapping table below pairs with UVC mode bit 8, the reply
  // expected for GET_CUR of the mode.
  node->values[V4L2_CID_EXPOSURE_AUTO] = V4L2_EXPOSURE_APERTURE_PRIORITY;
  node->values[V4L2_CID_EXPOSURE_ABSOLUTE] = 156;
  // The fields are min 3, max 2047, step 1, default 250; exposure_auto gets no range, so queryctrl
  // on it fails.
  node->ranges[V4L2_CID_EXPOSURE_ABSOLUTE] = {3, 2047, 1, 250};
  return node;
}

// Parent folders are created first; binary mode writes the text byte for byte, including raw
// descriptor bytes.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Carries descriptor bytes through writeFile unchanged, byte for byte.
std::string bytesText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The device descriptor that sysfs puts before the configurations.
Bytes deviceDescriptor(std::uint8_t configurations) {
  // The last byte is bNumConfigurations; the table test relies on bLength 18 and type 0x01 coming
  // first.
  return {18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x6D, 0x04, 0x25, 0x08, 0x10, 0x00, 1, 2, 3, configurations};
}

// Joins the parts in the order given.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A sysfs tree with
//   1-2   "HD Webcam" SN42: Video Control interface 0 (nodes video10, index 0,
//         and video2, index 1), Video Streaming interface 1;
//   1-3   no strings: Video Control interface 2 without a video node, its
//         descriptors lacking a Camera Terminal;
//   usb1  a root hub with its hub interface 1-0:1.0.
class FakeSysfs : public ::testing::Test {
 protected:
  // The root is named after the process id and the test name, so concurrent runs and separate
  // tests never share a tree; remove_all clears what an earlier aborted run may have left.
  void SetUp() override {
    root = fs::temp_directory_path() / ("brimal-uvc-sysfs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // The root hub's only interface has class 09, not video, so the scan must pass over it.
    fs::path usb1 = root / "devices/pci0000:00/0000:00:14.0/usb1";
    writeFile(usb1 / "idVendor", "1d6b\n");
    writeFile(usb1 / "idProduct", "0002\n");
    writeFile(usb1 / "1-0:1.0/bInterfaceClass", "09\n");
    writeFile(usb1 / "1-0:1.0/bInterfaceSubClass", "00\n");
    writeFile(usb1 / "1-0:1.0/bInterfaceNumber", "00\n");

    // Strings end in a line feed as sysfs writes them; the scan is expected to drop just that one
    // character.
    cam = usb1 / "1-2";
    writeFile(cam / "idVendor", "046d\n");
    writeFile(cam / "idProduct", "0825\n");
    writeFile(cam / "product", "HD Webcam\n");
    writeFile(cam / "serial", "SN42\n");
    writeFile(cam / "bConfigurationValue", "1\n");
    // Device descriptor followed by configuration value 1, matching bConfigurationValue.
    writeFile(cam / "descriptors", bytesText(concat({deviceDescriptor(1), webcamConfig(0, 1)})));
    writeInterface(cam / "1-2:1.0", "0e", "01", "00");
    // Numerically video2 would come first, but its index is 1; the open test expects video10, the
    // node whose index is 0.
    writeFile(cam / "1-2:1.0/video4linux/video10/index", "0\n");
    writeFile(cam / "1-2:1.0/video4linux/video2/index", "1\n");
    writeInterface(cam / "1-2:1.1", "0e", "02", "01");

    // No product or serial files, so the scan reports empty strings for this camera.
    bare = usb1 / "1-3";
    writeFile(bare / "idVendor", "1234\n");
    writeFile(bare / "idProduct", "5678\n");
    writeFile(bare / "bConfigurationValue", "1\n");
    writeFile(bare / "descriptors",
              bytesText(concat({deviceDescriptor(1), ConfigBuilder().interface(2).vcHeader().build()})));
    writeInterface(bare / "1-3:1.2", "0e", "01", "02");

    // Like sysfs, bus/usb/devices holds only links to the device and interface folders; the
    // reported location is the canonical target, not the link.
    fs::path bus = root / "bus/usb/devices";
    fs::create_directories(bus);
    for (const auto& dir : {usb1, usb1 / "1-0:1.0", cam, cam / "1-2:1.0", cam / "1-2:1.1", bare, bare / "1-3:1.2"}) {
      fs::create_directory_symlink(dir, bus / dir.filename());
    }
  }
  void TearDown() override { fs::remove_all(root); }

  // Class, subclass and number are written as two-digit hex text, as sysfs shows them.
  static void writeInterface(const fs::path& dir, const char* cls, const char* sub, const char* number) {
    writeFile(dir / "bInterfaceClass", std::string(cls) + "\n");
    writeFile(dir / "bInterfaceSubClass", std::string(sub) + "\n");
    writeFile(dir / "bInterfaceNumber", std::string(number) + "\n");
  }

  // The opener records each requested path and hands back a device bound to the same node; `node`
  // is captured by value, so the node outlives the returned backend.
  LinuxUvcBackend backend(std::shared_ptr<FakeNode> node) {
    return LinuxUvcBackend(root, "/dev", [node](const std::string& path) -> Result<std::unique_ptr<V4l2Device>> {
      node->opened.push_back(path);
      return std::unique_ptr<V4l2Device>(std::make_unique<FakeV4l2Device>(node));
    });
  }

  fs::path root, cam, bare;
};

// The hub is skipped and the two video control interfaces come in the order 1-2 then 1-3.
TEST_F(FakeSysfs, ListsVideoControlInterfacesWithTheirDeviceStrings) {
  auto node = webcamNode();
  auto scan = backend(node).listVideoControlInterfaces();
  ASSERT_EQ(scan.code, 0);
  ASSERT_EQ(scan.interfaces.size(), 2u);
  EXPECT_EQ(scan.interfaces[0].product, "HD Webcam");
  EXPECT_EQ(scan.interfaces[0].serial, "SN42");
  EXPECT_EQ(scan.interfaces[0].interfaceNumber, 0);
  EXPECT_EQ(scan.interfaces[0].location, fs::canonical(cam / "1-2:1.0").string());
  EXPECT_EQ(scan.interfaces[1].product, "");
  EXPECT_EQ(scan.interfaces[1].serial, "");
  EXPECT_EQ(scan.interfaces[1].interfaceNumber, 2);
}

// Leading and trailing spaces, multibyte text and an inner line feed all survive; only the final
// line feed goes.
TEST_F(FakeSysfs, StringsKeepEverythingButTheClosingLineFeed) {
  writeFile(cam / "product", "  高清 Webcam \n");
  writeFile(cam / "serial", "SN\n42\n");
  auto scan = backend(webcamNode()).listVideoControlInterfaces();
  ASSERT_FALSE(scan.interfaces.empty());
  EXPECT_EQ(scan.interfaces[0].product, "  高清 Webcam ");
  EXPECT_EQ(scan.interfaces[0].serial, "SN\n42");
}

// 1-2 loses idVendor and usb1 loses idProduct, so no folder above 1-2:1.0 holds both; only 1-3's
// interface 2 is still listed.
TEST_F(FakeSysfs, InterfaceWithoutUsbDeviceAboveIsSkipped) {
  fs::remove(cam / "idVendor");
  fs::remove(cam.parent_path() / "idProduct");
  auto scan = backend(webcamNode()).listVideoControlInterfaces();
  ASSERT_EQ(scan.interfaces.size(), 1u);
  EXPECT_EQ(scan.interfaces[0].interfaceNumber, 2);
}

TEST(LinuxUvcBackend, SearchOutcomes) {
  // No `bus` folder exists under this root at first.
  fs::path root = fs::temp_directory_path() / ("brimal-uvc-nobus-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // No USB bus at all: no cameras, not a failure.
  auto none = LinuxUvcBackend(root).listVideoControlInterfaces();
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(none.interfaces.empty());
  // An unreadable bus: a failed search with the errno.
  writeFile(root / "bus/usb/devices", "not a directory");
  // With `bus/usb/devices` a plain file, the directory read fails with ENOTDIR.
  LinuxUvcBackend broken(root);
  EXPECT_EQ(broken.listVideoControlInterfaces().code, ENOTDIR);
  // The search failure reaches GetExposure with its errno in hex: ENOTDIR is 20, shown as 0x14.
  EXPECT_EQ(GetExposure(broken, "").err.text(), "扫描 USB 摄像头失败 (0x14)");
  fs::remove_all(root);
}

// The device holds the node open only while it lives: count 1 after open, 0 after reset.
TEST_F(FakeSysfs, OpensTheFirstRegisteredVideoNodeOfTheInterface) {
  auto node = webcamNode();
  auto b = backend(node);
  auto scan = b.listVideoControlInterfaces();
  auto opened = b.open(scan.interfaces.at(0));
  ASSERT_TRUE(opened.ok()) << opened.err.text();
  EXPECT_EQ(node->opened, std::vector<std::string>{"/dev/video10"});
  EXPECT_EQ(node->open, 1);
  opened.value.reset();
  EXPECT_EQ(node->open, 0);
}

TEST_F(FakeSysfs, OpenFailures) {
  auto node = webcamNode();
  auto b = backend(node);
  auto scan = b.listVideoControlInterfaces();
  // Interface 1-3:1.2 has no video4linux folder, so opening fails and the message names the
  // interface folder.
  auto noNode = b.open(scan.interfaces.at(1));
  ASSERT_FALSE(noNode.ok());
  EXPECT_EQ(noNode.err.text(), "no video device is bound to USB interface 1-3:1.2");

  // An opener that always fails; its text is passed on after GetExposure's own prefix, with the
  // path showing that /dev/video10 was the node chosen.
  LinuxUvcBackend refusing(root, "/dev", [](const std::string& path) -> Result<std::unique_ptr<V4l2Device>> {
    return Error("open " + path + ": Permission denied");
  });
  EXPECT_EQ(GetExposure(refusing, "HD Webcam").err.text(), "无法打开摄像头控制通道：open /dev/video10: Permission denied");
}

// Two configurations with terminals 1 and 9; the active value 2 must select the second one, whole
// and unchanged.
TEST_F(FakeSysfs, ConfigurationDescriptorIsTheActiveConfiguration) {
  Bytes first = ConfigBuilder().interface(0).vcHeader().inputTerminal(1).build(0, 1);
  Bytes second = ConfigBuilder().interface(0).vcHeader().inputTerminal(9).build(0, 2);
  writeFile(cam / "descriptors", bytesText(concat({deviceDescriptor(2), first, second})));
  writeFile(cam / "bConfigurationValue", "2\n");
  auto b = backend(webcamNode());
  auto opened = b.open(b.listVideoControlInterfaces().interfaces.at(0));
  ASSERT_TRUE(opened.ok()) << opened.err.text();
  EXPECT_EQ(opened.value->configurationDescriptor(), second);
  // The descriptors file is read again on each call, so once it is gone the open device reports
  // nullopt.
  fs::remove(cam / "descriptors");
  EXPECT_EQ(opened.value->configurationDescriptor(), std::nullopt);
}

// Byte 5 of each configuration is bConfigurationValue; c1 keeps 1 and c2 is set to 2 so the two
// can be told apart.
TEST(ActiveConfigurationDescriptor, Table) {
  Bytes c1 = webcamConfig(0, 1);
  c1[5] = 1;
  Bytes c2 = webcamConfig(0, 7);
  c2[5] = 2;
  Bytes two = concat({deviceDescriptor(2), c1, c2});
  // Dropping 5 bytes cuts into c2 only; the expected result is the truncated c2, not a refusal.
  Bytes cut = two;
  cut.resize(two.size() - 5);
  Bytes c2Cut = c2;
  c2Cut.resize(c2.size() - 5);
  Bytes badDevice = two;
  badDevice[0] = 0;
  // Offset 18 is the first configuration's bLength, so byte 19 is its descriptor type; 0x04 marks
  // an interface there.
  Bytes badType = two;
  badType[18 + 1] = 0x04;
  struct Case {
    const char* name;
    Bytes raw;
    // nullopt stands for an unknown active value, which falls back to the first configuration.
    std::optional<unsigned> active;
    std::optional<Bytes> want;
  } cases[] = {
      {"first", two, 1u, c1},
      {"second", two, 2u, c2},
      {"unknown active value: first", two, std::nullopt, c1},
      {"no such configuration", two, 3u, std::nullopt},
      {"unconfigured (0)", two, 0u, std::nullopt},
      {"last configuration cut short", cut, 2u, c2Cut},
      {"device descriptor only", deviceDescriptor(1), 1u, std::nullopt},
      {"empty", {}, 1u, std::nullopt},
      {"device descriptor with bLength 0", badDevice, 1u, std::nullopt},
      {"not a configuration after the device descriptor", badType, 1u, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(activeConfigurationDescriptor(c.raw, c.active), c.want) << c.name;
}

// UVC modes are single bits 1, 2, 4, 8; V4L2 uses enum values 1, 0, 2, 3, so both directions are
// checked against each pair.
TEST(ExposureModeMapping, Table) {
  const std::pair<std::uint8_t, std::int32_t> pairs[] = {
      {1, V4L2_EXPOSURE_MANUAL},
      {2, V4L2_EXPOSURE_AUTO},
      {4, V4L2_EXPOSURE_SHUTTER_PRIORITY},
      {8, V4L2_EXPOSURE_APERTURE_PRIORITY},
  };
  for (auto [uvc, v4l2] : pairs) {
    EXPECT_EQ(v4l2ExposureModeOfUvc(uvc), v4l2) << int(uvc);
    EXPECT_EQ(uvcExposureModeOfV4l2(v4l2), uvc) << v4l2;
  }
  // Zero, mixed bits such as 3 or 6, and bits above 8 have no V4L2 mode.
  for (std::uint8_t uvc : {0, 3, 6, 16, 255}) EXPECT_EQ(v4l2ExposureModeOfUvc(uvc), std::nullopt) << int(uvc);
  // -1 and values past aperture priority (3) have no UVC bit.
  for (std::int32_t v4l2 : {-1, 4, 8}) EXPECT_EQ(uvcExposureModeOfV4l2(v4l2), std::nullopt) << v4l2;
}

// Each UVC request as the V4L2 calls it becomes and the bytes it gives back.
TEST_F(FakeSysfs, RequestsBecomeV4l2Controls) {
  // A setup is bmRequestType, bRequest, wValue, wIndex, wLength; the selector is wValue's high
  // byte, and wIndex carries the entity id 1 high and interface 0 low.
  struct Case {
    const char* name;
    UvcSetup setup;
    Bytes data;
    std::vector<std::string> calls;
    std::optional<Bytes> reply;  // nothing: the request fails
  } cases[] = {
      {"GET_CUR mode", {0xA1, 0x81, 0x0200, 0x0100, 1}, {0}, {"g_ctrl exposure_auto"}, Bytes{8}},
      {"SET_CUR mode manual", {0x21, 0x01, 0x0200, 0x0100, 1}, {1}, {"s_ctrl exposure_auto=1"}, Bytes{1}},
      {"SET_CUR mode auto", {0x21, 0x01, 0x0200, 0x0100, 1}, {2}, {"s_ctrl exposure_auto=0"}, Bytes{2}},
      {"SET_CUR mode shutter priority", {0x21, 0x01, 0x0200, 0x0100, 1}, {4}, {"s_ctrl exposure_auto=2"}, Bytes{4}},
      {"SET_CUR mode with no counterpart", {0x21, 0x01, 0x0200, 0x0100, 1}, {3}, {}, std::nullopt},
      {"GET_CUR time", {0xA1, 0x81, 0x0400, 0x0100, 4}, {0, 0, 0, 0}, {"g_ctrl exposure_absolute"},
       Bytes{156, 0, 0, 0}},
      {"GET_MIN", {0xA1, 0x82, 0x0400, 0x0100, 4}, {0, 0, 0, 0}, {"queryctrl exposure_absolute"}, Bytes{3, 0, 0, 0}},
      {"GET_MAX", {0xA1, 0x83, 0x0400, 0x0100, 4}, {0, 0, 0, 0}, {"queryctrl exposure_absolute"},
       Bytes{0xFF, 0x07, 0, 0}},
      {"GET_RES", {0xA1, 0x84, 0x0400, 0x0100, 4}, {0, 0, 0, 0}, {"queryctrl exposure_absolute"}, Bytes{1, 0, 0, 0}},
      {"GET_DEF", {0xA1, 0x87, 0x0400, 0x0100, 4}, {0, 0, 0, 0}, {"queryctrl exposure_absolute"},
       Bytes{250, 0, 0, 0}},
      {"SET_CUR time", {0x21, 0x01, 0x0400, 0x0100, 4}, {0x2C, 0x01, 0, 0}, {"s_ctrl exposure_absolute=300"},
       Bytes{0x2C, 0x01, 0, 0}},
      {"SET_CUR time above 2^31 keeps its bits", {0x21, 0x01, 0x0400, 0x0100, 4}, {0x01, 0, 0, 0x80},
       {"s_ctrl exposure_absolute=-2147483647"}, Bytes{0x01, 0, 0, 0x80}},
      {"GET_MIN of the mode control", {0xA1, 0x82, 0x0200, 0x0100, 1}, {0}, {}, std::nullopt},
      {"SET_CUR sent as a read", {0xA1, 0x01, 0x0400, 0x0100, 4}, {0, 0, 0, 0}, {}, std::nullopt},
      {"another interface", {0xA1, 0x81, 0x0400, 0x0101, 4}, {0, 0, 0, 0}, {}, std::nullopt},
      {"another control", {0xA1, 0x81, 0x0300, 0x0100, 1}, {0}, {}, std::nullopt},
  };
  // Each case gets a fresh node and backend, so `calls` holds only that request's calls; opening
  // itself adds none.
  for (const auto& c : cases) {
    auto node = webcamNode();
    auto b = backend(node);
    auto opened = b.open(b.listVideoControlInterfaces().interfaces.at(0));
    ASSERT_TRUE(opened.ok()) << opened.err.text();
    Bytes data = c.data;
    // Time values are four little-endian bytes: 0x2C,0x01 is 300, and 0x80000001 read as int32 is
    // -2147483647.
    auto sent = opened.value->controlRequest(c.setup, data, std::chrono::milliseconds(2000));
    EXPECT_EQ(node->calls, c.calls) << c.name;
    if (c.reply) {
      ASSERT_TRUE(sent.ok()) << c.name << ": " << sent.err.text();
      EXPECT_EQ(sent.value, c.reply->size()) << c.name;
      // For a SET_CUR the buffer comes back unchanged and the count equals wLength; for a GET it
      // holds the value read.
      EXPECT_EQ(data, *c.reply) << c.name;
    } else {
      EXPECT_FALSE(sent.ok()) << c.name;
    }
  }
}

// Cameras are found by product or serial: a lower-case "hd webcam" finds HD Webcam and "SN42"
// finds it by serial.
TEST_F(FakeSysfs, ReadAndWriteThroughTheBackend) {
  auto node = webcamNode();
  auto b = backend(node);
  auto got = GetExposure(b, "hd webcam");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_FALSE(got.value.manual);  // aperture priority
  EXPECT_EQ(got.value.value, 156);
  EXPECT_EQ(got.value.min, 3);
  EXPECT_EQ(got.value.max, 2047);
  EXPECT_EQ(got.value.step, 1);
  EXPECT_EQ(got.value.defaultValue, 250);

  node->calls.clear();
  // Manual mode writes the mode first, then the time; automatic mode writes only the mode and
  // leaves 400 unsent.
  ASSERT_FALSE(SetExposure(b, "SN42", true, 400));
  EXPECT_EQ(node->calls, (std::vector<std::string>{"s_ctrl exposure_auto=1", "s_ctrl exposure_absolute=400"}));
  EXPECT_TRUE(GetExposure(b, "HD Webcam").value.manual);

  node->calls.clear();
  ASSERT_FALSE(SetExposure(b, "HD Webcam", false, 400));
  EXPECT_EQ(node->calls, (std::vector<std::string>{"s_ctrl exposure_auto=0"}));
  // Each call releases its device, so no node stays open between calls.
  EXPECT_EQ(node->open, 0);
}

TEST_F(FakeSysfs, FailuresThroughTheBackend) {
  auto node = webcamNode();
  node->failure = Error("VIDIOC_S_CTRL /dev/video10: Input/output error");
  auto b = backend(node);
  // The first failing call ends SetExposure, and its error text comes back unchanged.
  EXPECT_EQ(SetExposure(b, "HD Webcam", true, 10).text(), "VIDIOC_S_CTRL /dev/video10: Input/output error");
  EXPECT_EQ(node->calls.size(), 1u);
  // The second camera has no video node and no Camera Terminal; an empty name
  // still reads the first.
  node->failure.reset();
  EXPECT_TRUE(GetExposure(b, "").ok());
  // Once the first camera loses its video nodes, the failure reported names the second camera's
  // interface 1-3:1.2.
  fs::remove_all(cam / "1-2:1.0/video4linux");
  EXPECT_EQ(GetExposure(b, "").err.text(), "无法打开摄像头控制通道：no video device is bound to USB interface 1-3:1.2");
}

TEST(V4l2Device, RealNodeFailuresCarryTheSystemDescription) {
  // The open error carries the path and the system's text for the errno.
  EXPECT_EQ(openV4l2Device("/nonexistent/video0").err.text(), "open /nonexistent/video0: No such file or directory");
  // A node that is not a V4L2 device refuses the control calls.
  fs::path file = fs::temp_directory_path() / ("brimal-not-v4l2-" + std::to_string(::getpid()));
  // An empty regular file opens, but each control ioctl on it fails with ENOTTY.
  writeFile(file, "");
  auto opened = openV4l2Device(file.string());
  ASSERT_TRUE(opened.ok()) << opened.err.text();
  auto query = opened.value->queryControl(V4L2_CID_EXPOSURE_ABSOLUTE);
  EXPECT_EQ(query.err.text(), "VIDIOC_QUERYCTRL " + file.string() + ": Inappropriate ioctl for device");
  EXPECT_FALSE(opened.value->getControl(V4L2_CID_EXPOSURE_AUTO).ok());
  // A set Error is true, so this checks that setControl failed.
  EXPECT_TRUE(opened.value->setControl(V4L2_CID_EXPOSURE_AUTO, 1));
  fs::remove(file);
}

}  // namespace
}  // namespace brimal::camera

/*
 * Builds a throwaway sysfs tree under the temp directory and checks that SysfsPortLister, given
 * that root and "/dev", reports three of its five tty entries, in the order ttyACM0, ttyAMA0,
 * ttyUSB0, which is sorted by name. Each reported port is marked usb when a USB device sits above
 * it. The legacy 8250 placeholder and the console with no device link are expected to be left out.
 * A sysfs root that does not exist must give a failed result rather than an empty list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/port_lister_linux.h"

namespace fs = std::filesystem;

namespace brimal::platform {
namespace {

// A small sysfs tree: a USB modem, a USB serial adapter, a platform UART,
// a legacy 8250 placeholder and a virtual console.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name in the directory name keep separate runs and tests apart, and
    // remove_all clears anything an earlier crashed run left behind.
    root = fs::temp_directory_path() / ("brimal-sysfs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    auto usbDev = root / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    fs::create_directories(usbDev / "1-2:1.0/tty/ttyACM0");
    // idVendor and idProduct on 1-2 mark it as a USB device, so both ttys under it are expected to
    // be reported as usb.
    touch(usbDev / "idVendor");
    touch(usbDev / "idProduct");
    // ttyUSB0 sits one directory deeper than ttyACM0, so the lister must climb more than one level
    // to reach the USB device.
    fs::create_directories(usbDev / "1-2:1.1/ttyUSB0/tty/ttyUSB0");
    auto uart = root / "devices/platform/fe201000.serial";
    fs::create_directories(uart / "tty/ttyAMA0");
    auto legacy = root / "devices/platform/serial8250";
    fs::create_directories(legacy / "tty/ttyS0");
    fs::create_directories(root / "bus/platform/drivers/serial8250");

    auto cls = root / "class/tty";
    fs::create_directories(cls / "ttyACM0");
    fs::create_directory_symlink(usbDev / "1-2:1.0", cls / "ttyACM0/device");
    fs::create_directories(cls / "ttyUSB0");
    fs::create_directory_symlink(usbDev / "1-2:1.1/ttyUSB0", cls / "ttyUSB0/device");
    fs::create_directories(cls / "ttyAMA0");
    fs::create_directory_symlink(uart, cls / "ttyAMA0/device");
    fs::create_directories(cls / "ttyS0");
    fs::create_directory_symlink(legacy, cls / "ttyS0/device");
    // The placeholder's driver link points at serial8250, and the expected result leaves ttyS0
    // out.
    fs::create_directory_symlink(root / "bus/platform/drivers/serial8250", legacy / "driver");
    // tty1 gets no device link, and the expected list does not include it.
    fs::create_directories(cls / "tty1");
  }
  void TearDown() override { fs::remove_all(root); }
  static void touch(const fs::path& p) { std::ofstream(p) << "1d6b\n"; }
  fs::path root;
};

TEST_F(FakeSysfs, ListsRealPortsAndTellsWhichSitOnUsb) {
  SysfsPortLister lister(root.string(), "/dev");
  auto got = lister.listPorts();
  ASSERT_TRUE(got.ok()) << got.err.text();
  ASSERT_EQ(got.value.size(), 3u);
  EXPECT_EQ(got.value[0].path, "/dev/ttyACM0");
  EXPECT_TRUE(got.value[0].usb);
  EXPECT_EQ(got.value[1].path, "/dev/ttyAMA0");
  EXPECT_FALSE(got.value[1].usb);
  EXPECT_EQ(got.value[2].path, "/dev/ttyUSB0");
  EXPECT_TRUE(got.value[2].usb);
}

TEST(PortLister, MissingSysfsIsAFailure) {
  SysfsPortLister lister("/nonexistent-sysfs", "/dev");
  EXPECT_FALSE(lister.listPorts().ok());
}

}  // namespace
}  // namespace brimal::platform

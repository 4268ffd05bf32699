#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "platform/port_lister_linux.h"

namespace fs = std::filesystem;

namespace brimal::platform {

SysfsPortLister::SysfsPortLister(std::string sysRoot, std::string devRoot)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

namespace {

// True when the device directory, or one of its parents inside sysfs, is a USB device.
bool onUsb(const fs::path& deviceDir, const fs::path& sysRoot) {
  std::error_code ec;
  for (fs::path p = deviceDir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) return true;
    if (p == sysRoot) break;
  }
  return false;
}

}  // namespace

Result<std::vector<PortInfo>> SysfsPortLister::listPorts() {
  std::error_code ec;
  fs::path classDir = fs::path(sysRoot_) / "class" / "tty";
  fs::directory_iterator it(classDir, ec);
  if (ec) return Error(strformat("list serial ports: %s: %s", classDir.c_str(), ec.message().c_str()));
  const fs::path sysRoot = fs::canonical(sysRoot_, ec);
  std::vector<PortInfo> ports;
  for (const auto& entry : it) {
    fs::path device = entry.path() / "device";
    if (!fs::exists(device, ec)) continue;  // virtual terminals have no device
    fs::path resolved = fs::canonical(device, ec);
    if (ec) continue;
    fs::path driver = fs::read_symlink(device / "driver", ec);
    // The legacy 8250 driver registers placeholder ports that have no hardware behind them.
    if (!ec && driver.filename() == "serial8250") continue;
    PortInfo info;
    info.path = (fs::path(devRoot_) / entry.path().filename()).string();
    info.usb = onUsb(resolved, sysRoot);
    ports.push_back(std::move(info));
  }
  std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.path < b.path; });
  return ports;
}

}  // namespace brimal::platform

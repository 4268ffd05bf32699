/*
 * Implements the UVC control channel on Linux by reading sysfs and carrying exposure requests as
 * V4L2 controls. listVideoControlInterfaces sorts the entries of bus/usb/devices by name, keeps
 * those whose class and subclass read 0x0E and 0x01, and records each interface's canonical sysfs
 * path as its location. open resolves that path again to find the USB device directory and the
 * video node, opens the node through the injected opener, and wraps both in a LinuxUvcDevice. Each
 * request that device accepts is checked against its interface number and turned into a get, set
 * or query call on the node.
 */
#include "camera/uvc_backend_linux.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <tuple>

#include "base/text.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace brimal::camera {

namespace {

// Each block after the device descriptor must carry this type; any other type ends the search in
// activeConfigurationDescriptor with nothing.
constexpr std::uint8_t kDescriptorConfiguration = 0x02;
// How far up from an interface the search for its USB device goes.
constexpr int kMaxDeviceParents = 8;

// Sysfs attributes are small; the raw descriptors of a device stay far below this.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Gives nothing when the file cannot be opened or a read fails, and retries a read interrupted by
// a signal. Reading stops once at least kMaxFileBytes are held, so the result can pass that bound
// by less than one buffer, and a longer file comes back cut.
std::optional<std::string> readFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string data;
  char buf[4096];
  while (data.size() < kMaxFileBytes) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    data.append(buf, static_cast<std::size_t>(got));
  }
  return data;
}

// A sysfs attribute's text: the file without its one closing line feed.
std::optional<std::string> readAttribute(const fs::path& path) {
  auto text = readFile(path);
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

// The whole attribute must parse in `base`, apart from the one line feed readAttribute strips. Hex
// attributes such as "0e" give 14, while "0x0e" parses only its "0" and is rejected. An empty or
// missing file also gives nothing.
std::optional<unsigned> readNumber(const fs::path& path, int base) {
  auto text = readAttribute(path);
  if (!text || text->empty()) return std::nullopt;
  unsigned value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The USB device above an interface: the nearest parent with both idVendor and idProduct.
std::optional<fs::path> usbDeviceOfInterface(const fs::path& interfaceDir) {
  // Starts at the interface's parent and climbs at most kMaxDeviceParents levels, stopping at the
  // root. A filesystem error counts as no such file. For example, an interface directory 1-2:1.0
  // whose parent 1-2 holds idVendor and idProduct yields 1-2.
  std::error_code ec;
  fs::path current = interfaceDir;
  for (int i = 0; i < kMaxDeviceParents; ++i) {
    if (current == current.root_path() || !current.has_parent_path()) return std::nullopt;
    current = current.parent_path();
    if (fs::is_regular_file(current / "idVendor", ec) && fs::is_regular_file(current / "idProduct", ec)) {
      return current;
    }
  }
  return std::nullopt;
}

// The V4L2 node of an interface: of its video4linux entries, the one the
// driver registered first (lowest `index`, then lowest number); uvcvideo
// registers the capture node, which carries the controls, before its
// metadata node.
std::optional<std::string> videoNodeOfInterface(const fs::path& interfaceDir) {
  // Only names of "video" followed by digits alone count, so "video" and "video1a" are skipped. An
  // entry without a readable index sorts after every indexed one. The tuple compares index, then
  // number, then name, so video3 with index 0 beats video2 with index 1.
  std::error_code ec;
  fs::directory_iterator it(interfaceDir / "video4linux", ec);
  if (ec) return std::nullopt;
  std::optional<std::tuple<unsigned, unsigned, std::string>> best;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!startsWith(name, "video") || name.size() == 5) continue;
    unsigned number = 0;
    const char* end = name.data() + name.size();
    auto [ptr, err] = std::from_chars(name.data() + 5, end, number);
    if (err != std::errc() || ptr != end) continue;
    unsigned index = readNumber(entry.path() / "index", 10).value_or(std::numeric_limits<unsigned>::max());
    std::tuple<unsigned, unsigned, std::string> candidate{index, number, name};
    if (!best || candidate < *best) best = candidate;
  }
  if (!best) return std::nullopt;
  return std::get<2>(*best);
}

// Writes the low `width` bytes of `value` least significant first, cut to the buffer's size, and
// reports how many were written. For example, 500 at width 4 gives F4 01 00 00 and a count of 4.
void putLe(std::span<std::uint8_t> data, std::uint32_t value, std::size_t width, std::size_t& transferred) {
  transferred = std::min(width, data.size());
  for (std::size_t i = 0; i < transferred; ++i) data[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One opened V4L2 node together with the sysfs directory of its USB device. The directory is used
// only for the descriptors, and every request goes through node_.
class LinuxUvcDevice : public UvcDevice {
 public:
  LinuxUvcDevice(fs::path deviceDir, std::uint8_t interfaceNumber, std::unique_ptr<V4l2Device> node)
      : deviceDir_(std::move(deviceDir)), interfaceNumber_(interfaceNumber), node_(std::move(node)) {}

  // When bConfigurationValue is missing or unreadable, `active` is nothing and the first
  // configuration in the file is returned.
  std::optional<std::vector<std::uint8_t>> configurationDescriptor() override {
    auto raw = readFile(deviceDir_ / "descriptors");
    if (!raw) return std::nullopt;
    std::vector<std::uint8_t> bytes(raw->begin(), raw->end());
    auto active = readNumber(deviceDir_ / "bConfigurationValue", 10);
    return activeConfigurationDescriptor(bytes, active);
  }

  // The V4L2 calls are bounded by the driver's own control timeout, not by
  // `timeout`: an ioctl cannot be given one.
  Result<std::size_t> controlRequest(const UvcSetup& setup, std::span<std::uint8_t> data,
                                     std::chrono::milliseconds /*timeout*/) override {
    // Only requests that match what uvcControlRequest builds get through. The direction bits must
    // agree with bRequest, the low byte of wValue must be zero, the low byte of wIndex must be
    // this interface, and the buffer must be exactly wLength bytes. The terminal ID in wIndex's
    // high byte is not checked.
    std::uint8_t selector = static_cast<std::uint8_t>(setup.wValue >> 8);
    bool set = setup.bRequest == kUvcSetCur;
    if (setup.bmRequestType != (set ? kUvcRequestTypeSet : kUvcRequestTypeGet) || (setup.wValue & 0xFF) != 0 ||
        (setup.wIndex & 0xFF) != interfaceNumber_ || data.size() != setup.wLength) {
      return unsupported(setup);
    }
    if (selector == kCtAeModeControl) return aeMode(setup, data);
    if (selector == kCtExposureTimeAbsoluteControl) return exposureTime(setup, data);
    return unsupported(setup);
  }

 private:
  static Error unsupported(const UvcSetup& setup) {
    return Error(strformat("UVC request not supported over V4L2 (bmRequestType 0x%02x, bRequest 0x%02x, wValue 0x%04x)",
                           setup.bmRequestType, setup.bRequest, setup.wValue));
  }

  // SET_CUR takes only the first byte, and only the four single mode bits map, so a value of 3 is
  // refused. It reports the whole buffer as sent. GET_CUR gives one byte, and every other request
  // is unsupported.
  Result<std::size_t> aeMode(const UvcSetup& setup, std::span<std::uint8_t> data) {
    if (setup.bRequest == kUvcSetCur) {
      if (data.empty()) return unsupported(setup);
      auto mode = v4l2ExposureModeOfUvc(data[0]);
      if (!mode) return Error(strformat("auto-exposure mode 0x%02x has no V4L2 counterpart", data[0]));
      if (Error err = node_->setControl(V4L2_CID_EXPOSURE_AUTO, *mode)) return err;
      return data.size();
    }
    if (setup.bRequest != kUvcGetCur) return unsupported(setup);
    auto got = node_->getControl(V4L2_CID_EXPOSURE_AUTO);
    if (!got.ok()) return got.err;
    auto mode = uvcExposureModeOfV4l2(got.value);
    if (!mode) return Error(strformat("V4L2 exposure mode %d has no UVC counterpart", got.value));
    std::size_t transferred = 0;
    putLe(data, *mode, 1, transferred);
    return transferred;
  }

  // SET_CUR needs at least four bytes, assembled little-endian. Each GET reads a signed 32-bit
  // V4L2 value and hands it back as four bytes bit for bit, so -1 arrives as FF FF FF FF.
  Result<std::size_t> exposureTime(const UvcSetup& setup, std::span<std::uint8_t> data) {
    std::int32_t value = 0;
    switch (setup.bRequest) {
      case kUvcSetCur: {
        if (data.size() < 4) return unsupported(setup);
        std::uint32_t raw = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                            static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
        // V4L2 carries the unsigned UVC value in a signed 32-bit field, bit for bit.
        if (Error err = node_->setControl(V4L2_CID_EXPOSURE_ABSOLUTE, static_cast<std::int32_t>(raw))) return err;
        return data.size();
      }
      case kUvcGetCur: {
        auto got = node_->getControl(V4L2_CID_EXPOSURE_ABSOLUTE);
        if (!got.ok()) return got.err;
        value = got.value;
        break;
      }
      case kUvcGetMin:
      case kUvcGetMax:
      case kUvcGetRes:
      case kUvcGetDef: {
        auto range = node_->queryControl(V4L2_CID_EXPOSURE_ABSOLUTE);
        if (!range.ok()) return range.err;
        // Picks the query field that matches the request: minimum, maximum, step, and otherwise,
        // meaning GET_DEF, the default.
        value = setup.bRequest == kUvcGetMin   ? range.value.minimum
                : setup.bRequest == kUvcGetMax ? range.value.maximum
                : setup.bRequest == kUvcGetRes ? range.value.step
                                               : range.value.defaultValue;
        break;
      }
      default:
        return unsupported(setup);
    }
    std::size_t transferred = 0;
    putLe(data, static_cast<std::uint32_t>(value), 4, transferred);
    return transferred;
  }

  fs::path deviceDir_;
  std::uint8_t interfaceNumber_;
  // Owned by this device and released with it.
  std::unique_ptr<V4l2Device> node_;
};

}  // namespace

// The inverse of uvcExposureModeOfV4l2 over the same four values. Any combination of mode bits
// gives nothing.
std::optional<std::int32_t> v4l2ExposureModeOfUvc(std::uint8_t uvcMode) {
  switch (uvcMode) {
    case kAeModeManual:
      return V4L2_EXPOSURE_MANUAL;
    case kAeModeAuto:
      return V4L2_EXPOSURE_AUTO;
    case kAeModeShutterPriority:
      return V4L2_EXPOSURE_SHUTTER_PRIORITY;
    case kAeModeAperturePriority:
      return V4L2_EXPOSURE_APERTURE_PRIORITY;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint8_t> uvcExposureModeOfV4l2(std::int32_t v4l2Mode) {
  switch (v4l2Mode) {
    case V4L2_EXPOSURE_MANUAL:
      return kAeModeManual;
    case V4L2_EXPOSURE_AUTO:
      return kAeModeAuto;
    case V4L2_EXPOSURE_SHUTTER_PRIORITY:
      return kAeModeShutterPriority;
    case V4L2_EXPOSURE_APERTURE_PRIORITY:
      return kAeModeAperturePriority;
    default:
      return std::nullopt;
  }
}

// raw[0] is the device descriptor's bLength and must lie within the data. Each configuration needs
// six bytes to read bDescriptorType, wTotalLength and bConfigurationValue. A wTotalLength under 6
// is rejected, because the next offset would not move past the header. Example: an 18-byte device
// descriptor followed by wTotalLength 0x00C2 gives bytes 18 up to 212, clamped to the data's end.
std::optional<std::vector<std::uint8_t>> activeConfigurationDescriptor(const std::vector<std::uint8_t>& raw,
                                                                      std::optional<unsigned> configurationValue) {
  if (raw.size() < 2 || raw[0] < 2 || raw[0] > raw.size()) return std::nullopt;
  std::size_t offset = raw[0];  // past the device descriptor
  while (offset + 6 <= raw.size()) {
    if (raw[offset + 1] != kDescriptorConfiguration) return std::nullopt;
    std::size_t total = raw[offset + 2] | (raw[offset + 3] << 8);
    if (total < 6) return std::nullopt;
    std::size_t end = std::min(offset + total, raw.size());
    if (!configurationValue || raw[offset + 5] == *configurationValue) {
      return std::vector<std::uint8_t>(raw.begin() + static_cast<std::ptrdiff_t>(offset),
                                       raw.begin() + static_cast<std::ptrdiff_t>(end));
    }
    offset = end;
  }
  return std::nullopt;
}

// The roots and opener can be replaced so the sysfs and dev trees can point elsewhere.
LinuxUvcBackend::LinuxUvcBackend(fs::path sysRoot, fs::path devRoot, V4l2Opener opener)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)), opener_(std::move(opener)) {}

// Entries are gathered and then sorted, so the result does not depend on directory order. An error
// partway through the listing fails the whole scan.
UvcScan LinuxUvcBackend::listVideoControlInterfaces() {
  UvcScan scan;
  std::error_code ec;
  fs::path bus = sysRoot_ / "bus" / "usb" / "devices";
  fs::directory_iterator it(bus, ec);
  if (ec) {
    // No USB bus at all: no cameras rather than a failed search.
    if (ec != std::errc::no_such_file_or_directory) scan.code = ec.value();
    return scan;
  }
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) {
    scan.code = ec.value();
    return scan;
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& entry : entries) {
    // USB device entries have no bInterfaceClass, so readNumber gives nothing and the comparison
    // skips them.
    if (readNumber(entry / "bInterfaceClass", 16) != 0x0Eu || readNumber(entry / "bInterfaceSubClass", 16) != 0x01u) {
      continue;
    }
    // The entries are links; only the resolved path lies inside the device tree where
    // usbDeviceOfInterface can climb to the parent device.
    fs::path interfaceDir = fs::canonical(entry, ec);
    if (ec) continue;  // went away meanwhile
    auto device = usbDeviceOfInterface(interfaceDir);
    if (!device) continue;
    UvcInterface interface;
    interface.product = readAttribute(*device / "product").value_or("");
    interface.serial = readAttribute(*device / "serial").value_or("");
    // The attribute is hex. A missing one gives interface 0.
    interface.interfaceNumber = static_cast<std::uint8_t>(readNumber(entry / "bInterfaceNumber", 16).value_or(0));
    interface.location = interfaceDir.string();
    scan.interfaces.push_back(std::move(interface));
  }
  return scan;
}

// Everything is derived again from the stored location, so a device unplugged since the scan fails
// here. The node is opened as devRoot_ joined with its name, for example /dev/video2. A failure
// from the opener is passed on unchanged.
Result<std::unique_ptr<UvcDevice>> LinuxUvcBackend::open(const UvcInterface& interface) {
  fs::path interfaceDir = interface.location;
  auto device = usbDeviceOfInterface(interfaceDir);
  if (!device) return Error(strformat("USB device of interface %s is gone", interfaceDir.filename().c_str()));
  auto node = videoNodeOfInterface(interfaceDir);
  if (!node) return Error(strformat("no video device is bound to USB interface %s", interfaceDir.filename().c_str()));
  auto opened = opener_((devRoot_ / *node).string());
  if (!opened.ok()) return opened.err;
  return std::unique_ptr<UvcDevice>(
      std::make_unique<LinuxUvcDevice>(*device, interface.interfaceNumber, std::move(opened.value)));
}

}  // namespace brimal::camera

/*
 * Picks a camera and addresses its Camera Terminal on top of any UvcBackend. openUvcCamera scans
 * the interfaces, keeps those cameraNameMatches accepts, and opens each one in turn. It returns
 * the first whose configuration descriptor yields a Camera Terminal ID and closes the others.
 * uvcControlRequest builds setup packets aimed at that terminal, and uvcGetU32 and uvcSetU32 pack
 * the exposure time as four little-endian bytes. After closeUvcCamera, requests fail because the
 * device is gone.
 */
#include "camera/uvc_camera.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace brimal::camera {

namespace {

constexpr std::uint8_t kDescriptorInterface = 0x04;
constexpr std::uint8_t kDescriptorCsInterface = 0x24;
constexpr std::uint8_t kVcInputTerminal = 0x02;
constexpr std::uint16_t kIttCamera = 0x0201;
constexpr std::uint8_t kClassVideo = 0x0E;
constexpr std::uint8_t kSubclassVideoControl = 0x01;

std::uint16_t le16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

}  // namespace

// The last rule looks for the product inside the name: product "Cam" matches the name "usb cam 2".
// An empty product or serial can only equal an empty name, which has already been accepted.
bool cameraNameMatches(std::string_view product, std::string_view serial, std::string_view name) {
  if (name.empty()) return true;
  std::string upperName = toUpper(name);
  std::string upperProduct = toUpper(product);
  if (upperName == upperProduct) return true;
  if (upperName == toUpper(serial)) return true;
  return !product.empty() && upperName.find(upperProduct) != std::string::npos;
}

// An interface descriptor sets inTarget when its number matches and it is Video Control, and any
// later interface descriptor clears it. The first class-specific input terminal of type camera
// under the target gives its bTerminalID at byte 3.
std::uint8_t findCameraTerminalId(std::optional<std::span<const std::uint8_t>> descriptor,
                                  std::uint8_t interfaceNumber) {
  if (!descriptor || descriptor->size() < 4) return 0;
  std::span<const std::uint8_t> d = *descriptor;
  // wTotalLength, bounded by what was actually read.
  std::size_t total = std::min<std::size_t>(le16(d, 2), d.size());
  std::size_t offset = 0;
  bool inTarget = false;
  while (offset + 2 <= total) {
    std::size_t length = d[offset];
    std::uint8_t type = d[offset + 1];
    // A length under 2 would stop the walk from advancing, and one past the total would read out
    // of bounds, so both give 0.
    if (length < 2 || offset + length > total) return 0;
    if (type == kDescriptorInterface && length >= 9) {
      inTarget = d[offset + 2] == interfaceNumber && d[offset + 5] == kClassVideo &&
                 d[offset + 6] == kSubclassVideoControl;
    } else if (inTarget && type == kDescriptorCsInterface && length >= 8 && d[offset + 2] == kVcInputTerminal &&
               le16(d, offset + 4) == kIttCamera) {
      return d[offset + 3];
    }
    offset += length;
  }
  return 0;
}

Result<UvcCamera> openUvcCamera(UvcBackend& backend, const std::string& name) {
  UvcScan scan = backend.listVideoControlInterfaces();
  if (scan.code != 0) {
    return Error(strformat("扫描 USB 摄像头失败 (0x%x)", static_cast<unsigned>(scan.code)));
  }
  // A default Error counts as no failure, so an empty `last` means no candidate matched at all.
  Error last;
  for (const UvcInterface& interface : scan.interfaces) {
    if (!cameraNameMatches(interface.product, interface.serial, name)) continue;
    auto opened = backend.open(interface);
    if (!opened.ok()) {
      const std::string& why = opened.err.text();
      last = Error::withCause("无法打开摄像头控制通道：" + (why.empty() ? std::string("未知错误") : why), opened.err);
      continue;
    }
    UvcCamera camera{std::move(opened.value), interface.interfaceNumber, 0};
    auto descriptor = camera.device->configurationDescriptor();
    std::optional<std::span<const std::uint8_t>> view;
    if (descriptor) view = std::span<const std::uint8_t>(*descriptor);
    camera.terminalId = findCameraTerminalId(view, interface.interfaceNumber);
    if (camera.terminalId != 0) return camera;
    closeUvcCamera(camera);
    last = Error("摄像头缺少 UVC Camera Terminal 描述符");
  }
  if (last) return last;
  return Error("未找到摄像头：" + name);
}

void closeUvcCamera(UvcCamera& camera) { camera.device.reset(); }

// wValue carries the selector in its high byte, so exposure time is 0x0400. wIndex pairs the
// terminal ID with the interface, so terminal 1 on interface 0 gives 0x0100. The reply lands in a
// copy, so a short reply never overwrites part of `data`.
Error uvcControlRequest(UvcCamera& camera, std::uint8_t request, std::uint8_t selector, std::span<std::uint8_t> data) {
  if (!camera.device) return Error("摄像头控制通道未打开");
  UvcSetup setup;
  setup.bmRequestType = request == kUvcSetCur ? kUvcRequestTypeSet : kUvcRequestTypeGet;
  setup.bRequest = request;
  setup.wValue = static_cast<std::uint16_t>(selector << 8);
  setup.wIndex = static_cast<std::uint16_t>((camera.terminalId << 8) | camera.interfaceNumber);
  setup.wLength = static_cast<std::uint16_t>(data.size());
  std::vector<std::uint8_t> buffer(data.begin(), data.end());
  auto sent = camera.device->controlRequest(setup, buffer, kUvcRequestTimeout);
  if (!sent.ok()) {
    if (sent.err.text().empty()) return Error::withCause("摄像头拒绝了 UVC 控制请求", sent.err);
    return sent.err;
  }
  if (request != kUvcSetCur && sent.value == data.size()) {
    std::copy(buffer.begin(), buffer.end(), data.begin());
  }
  return {};
}

// The zeroed buffer is what makes a short reply read as 0. For example, F4 01 00 00 reads as 500.
Error uvcGetU32(UvcCamera& camera, std::uint8_t request, std::uint32_t& out) {
  std::array<std::uint8_t, 4> bytes{};
  if (Error err = uvcControlRequest(camera, request, kCtExposureTimeAbsoluteControl, bytes)) return err;
  out = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return {};
}

Error uvcSetU32(UvcCamera& camera, std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return uvcControlRequest(camera, kUvcSetCur, kCtExposureTimeAbsoluteControl, bytes);
}

// text[cut] is the first byte dropped. If it continues a character, the cut steps back onto that
// character's lead byte, so the kept prefix ends before it. Example: 510 ASCII bytes followed by a
// three-byte character are cut back to those 510 bytes.
std::string copyErrorText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return "Unknown UVC error";
  if (text.size() <= kMaxErrorTextBytes) return std::string(text);
  std::size_t cut = kMaxErrorTextBytes;
  // Step back over continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

}  // namespace brimal::camera

// The control channel to USB Video Class cameras: what the exposure code needs
// from the platform's USB side. A backend lists the Video Control interfaces of
// the attached cameras and opens one camera's default control pipe; an opened
// device hands out its active configuration descriptor and carries class
// control requests. Every request is bounded by the time limit it is given.
//
// Each operating system implements the backend in a file of its own
// (uvc_backend_linux.cpp) and picks it in defaultUvcBackend().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace brimal::camera {

// UVC class request codes.
inline constexpr std::uint8_t kUvcSetCur = 0x01;
inline constexpr std::uint8_t kUvcGetCur = 0x81;
inline constexpr std::uint8_t kUvcGetMin = 0x82;
inline constexpr std::uint8_t kUvcGetMax = 0x83;
inline constexpr std::uint8_t kUvcGetRes = 0x84;
inline constexpr std::uint8_t kUvcGetDef = 0x87;

// Camera Terminal control selectors.
inline constexpr std::uint8_t kCtAeModeControl = 0x02;
inline constexpr std::uint8_t kCtExposureTimeAbsoluteControl = 0x04;

// bmRequestType of class requests to an interface: host-to-device and device-to-host.
inline constexpr std::uint8_t kUvcRequestTypeSet = 0x21;
inline constexpr std::uint8_t kUvcRequestTypeGet = 0xA1;

// Auto-exposure mode bits of CT_AE_MODE_CONTROL.
inline constexpr std::uint8_t kAeModeManual = 1;
inline constexpr std::uint8_t kAeModeAuto = 2;
inline constexpr std::uint8_t kAeModeShutterPriority = 4;
inline constexpr std::uint8_t kAeModeAperturePriority = 8;

// The setup packet of a control request on the default pipe.
struct UvcSetup {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;

  bool operator==(const UvcSetup&) const = default;
};

// One Video Control interface (class 0x0E, subclass 0x01) of an attached device.
struct UvcInterface {
  std::string product;  // the device's product string; empty when it has none
  std::string serial;   // the device's serial number string; empty when it has none
  std::uint8_t interfaceNumber = 0;
  std::string location;  // where the backend finds the interface again (opaque to callers)
};

// An opened control channel. Destroying it closes the channel.
class UvcDevice {
 public:
  virtual ~UvcDevice() = default;
  // The active configuration descriptor followed by all its subordinate
  // descriptors; nothing when the device offers none.
  virtual std::optional<std::vector<std::uint8_t>> configurationDescriptor() = 0;
  // Sends one control request. For a device-to-host request `data` receives
  // the reply; for host-to-device it holds the bytes to send. `data` has
  // setup.wLength bytes. Gives the number of bytes transferred, or the
  // failure (refused or stalled, timed out, device gone). A failure whose
  // text is empty has no description.
  virtual Result<std::size_t> controlRequest(const UvcSetup& setup, std::span<std::uint8_t> data,
                                             std::chrono::milliseconds timeout) = 0;
};

// The outcome of a search for Video Control interfaces: `code` is 0 on
// success, otherwise the platform's failure code and `interfaces` is empty.
struct UvcScan {
  std::vector<UvcInterface> interfaces;
  int code = 0;
};

class UvcBackend {
 public:
  virtual ~UvcBackend() = default;
  // Every Video Control interface of every attached device, in the platform's order.
  virtual UvcScan listVideoControlInterfaces() = 0;
  // Opens the control channel of the interface's device. A failure whose text
  // is empty has no description.
  virtual Result<std::unique_ptr<UvcDevice>> open(const UvcInterface& interface) = 0;
};

// The operating system's own backend (defined in the platform's default_backend_*.cpp).
std::unique_ptr<UvcBackend> defaultUvcBackend();

}  // namespace brimal::camera

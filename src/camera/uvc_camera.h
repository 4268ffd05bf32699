// Operations on one camera's Camera Terminal over a UVC control channel: find
// the camera by name, find its Camera Terminal, send class requests to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "camera/uvc_backend.h"

namespace brimal::camera {

// Every control request waits at most this long.
inline constexpr std::chrono::milliseconds kUvcRequestTimeout{2000};

// Longest error text handed out, in bytes.
inline constexpr std::size_t kMaxErrorTextBytes = 511;

// One open control channel, for the span of one call.
struct UvcCamera {
  std::unique_ptr<UvcDevice> device;
  std::uint8_t interfaceNumber = 0;
  std::uint8_t terminalId = 0;
};

// The rules by which a camera name picks a device, the first that holds
// deciding: an empty name picks every device; the name equals the product
// string or the serial string, compared without regard to case; the product
// string is not empty and occurs in the name, searched without regard to case.
bool cameraNameMatches(std::string_view product, std::string_view serial, std::string_view name);

// The ID of the Camera Terminal (VC_INPUT_TERMINAL of type ITT_CAMERA)
// described under Video Control interface `interfaceNumber` in a configuration
// descriptor with its subordinate descriptors; 0 when there is none, when the
// descriptor is absent or malformed.
std::uint8_t findCameraTerminalId(std::optional<std::span<const std::uint8_t>> descriptor,
                                  std::uint8_t interfaceNumber);

// Opens the first camera that matches `name` and has a Camera Terminal. The
// failure text is that of the last candidate that failed, or "未找到摄像头：<name>".
Result<UvcCamera> openUvcCamera(UvcBackend& backend, const std::string& name);

// Closes the camera's control channel; nothing when it is closed.
void closeUvcCamera(UvcCamera& camera);

// Sends `request` for control `selector` to the camera's Camera Terminal with
// `data.size()` bytes. A device-to-host reply replaces `data` only when it has
// exactly `data.size()` bytes; a shorter one leaves it as it was.
Error uvcControlRequest(UvcCamera& camera, std::uint8_t request, std::uint8_t selector, std::span<std::uint8_t> data);

// A 4-byte little-endian request on the exposure time control. `out` is 0
// when the reply was short.
Error uvcGetU32(UvcCamera& camera, std::uint8_t request, std::uint32_t& out);
Error uvcSetU32(UvcCamera& camera, std::uint32_t value);

// The text a failure is reported with: "Unknown UVC error" for an empty text,
// otherwise the text up to its first NUL, cut to kMaxErrorTextBytes without
// splitting a character.
std::string copyErrorText(std::string_view text);

}  // namespace brimal::camera

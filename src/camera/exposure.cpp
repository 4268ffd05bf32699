#include "camera/exposure.h"

#include <array>
#include <string_view>

#include "base/text.h"
#include "camera/uvc_backend.h"
#include "camera/uvc_camera.h"

namespace brimal::camera {

namespace {

// The name as the control side sees it: up to its first NUL.
std::string controlName(const std::string& name) { return name.substr(0, name.find('\0')); }

// A failure as it is reported: its text through copyErrorText, the original
// kept attached as the cause.
Error reported(const Error& err) {
  std::string text = copyErrorText(err.text());
  if (text == err.text()) return err;
  return Error::withCause(std::move(text), err);
}

}  // namespace

Result<ExposureControl> GetExposure(UvcBackend& backend, const std::string& name) {
  auto opened = openUvcCamera(backend, controlName(name));
  if (!opened.ok()) return reported(opened.err);
  UvcCamera& camera = opened.value;

  std::array<std::uint8_t, 1> mode{0};
  std::uint32_t current = 0, minimum = 0, maximum = 0, resolution = 0, defaultValue = 0;
  Error err = uvcControlRequest(camera, kUvcGetCur, kCtAeModeControl, mode);
  if (!err) err = uvcGetU32(camera, kUvcGetCur, current);
  if (!err) err = uvcGetU32(camera, kUvcGetMin, minimum);
  if (!err) err = uvcGetU32(camera, kUvcGetMax, maximum);
  if (!err) err = uvcGetU32(camera, kUvcGetRes, resolution);
  if (!err) err = uvcGetU32(camera, kUvcGetDef, defaultValue);
  closeUvcCamera(camera);
  if (err) return reported(err);

  // The exposure time control is unsigned 32-bit: values are widened as such.
  ExposureControl control;
  control.supported = true;
  control.manual = mode[0] == kAeModeManual;
  control.value = current;
  control.min = minimum;
  control.max = maximum;
  control.step = resolution == 0 ? 1 : resolution;
  control.defaultValue = defaultValue;
  return control;
}

Error SetExposure(UvcBackend& backend, const std::string& name, bool manual, std::int64_t value) {
  // The exposure time travels as an unsigned 32-bit number; refuse what it cannot carry
  // rather than send other bits. In automatic mode the value is never sent.
  if (manual && (value < 0 || value > 0xFFFFFFFFLL)) {
    return Error(strformat("曝光值超出范围：%lld（应为 0 到 4294967295）", static_cast<long long>(value)));
  }
  auto opened = openUvcCamera(backend, controlName(name));
  if (!opened.ok()) return reported(opened.err);
  UvcCamera& camera = opened.value;

  std::array<std::uint8_t, 1> mode{manual ? kAeModeManual : kAeModeAuto};
  Error err = uvcControlRequest(camera, kUvcSetCur, kCtAeModeControl, mode);
  if (!err && manual) err = uvcSetU32(camera, static_cast<std::uint32_t>(value));
  closeUvcCamera(camera);
  if (err) return reported(err);
  return {};
}

Result<ExposureControl> GetExposure(const std::string& name) {
  return GetExposure(*defaultUvcBackend(), name);
}

Error SetExposure(const std::string& name, bool manual, std::int64_t value) {
  return SetExposure(*defaultUvcBackend(), name, manual, value);
}

}  // namespace brimal::camera

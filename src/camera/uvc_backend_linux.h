// The UVC control channel on Linux. Cameras are found in sysfs: the Video
// Control interfaces under bus/usb/devices, their device's product and serial
// strings, and the device's raw descriptors. While uvcvideo is bound to the
// interface the kernel refuses class requests from user space, so the Camera
// Terminal requests are carried as V4L2 controls on the interface's video
// node, which uvcvideo turns back into the same UVC requests:
//   CT_AE_MODE_CONTROL                GET_CUR / SET_CUR -> V4L2_CID_EXPOSURE_AUTO (menu, mapped)
//   CT_EXPOSURE_TIME_ABSOLUTE_CONTROL GET_CUR / SET_CUR -> V4L2_CID_EXPOSURE_ABSOLUTE
//                                     GET_MIN/MAX/RES/DEF -> VIDIOC_QUERYCTRL minimum/maximum/step/default
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "camera/uvc_backend.h"
#include "camera/v4l2_device_linux.h"

namespace brimal::camera {

// UVC auto-exposure mode bit <-> V4L2 exposure menu value; nothing for values
// that have no counterpart.
std::optional<std::int32_t> v4l2ExposureModeOfUvc(std::uint8_t uvcMode);
std::optional<std::uint8_t> uvcExposureModeOfV4l2(std::int32_t v4l2Mode);

// The configuration whose bConfigurationValue is `configurationValue` (the
// first one when none is given), with its subordinate descriptors, out of
// sysfs's `descriptors` layout: the device descriptor followed by every
// configuration. Nothing when it is not there.
std::optional<std::vector<std::uint8_t>> activeConfigurationDescriptor(const std::vector<std::uint8_t>& raw,
                                                                      std::optional<unsigned> configurationValue);

class LinuxUvcBackend : public UvcBackend {
 public:
  explicit LinuxUvcBackend(std::filesystem::path sysRoot = "/sys", std::filesystem::path devRoot = "/dev",
                           V4l2Opener opener = openV4l2Device);

  // Interfaces in the byte order of their sysfs names. A system without a USB
  // bus has no interfaces; any other failure to read the bus gives its errno.
  UvcScan listVideoControlInterfaces() override;
  Result<std::unique_ptr<UvcDevice>> open(const UvcInterface& interface) override;

 private:
  std::filesystem::path sysRoot_;
  std::filesystem::path devRoot_;
  V4l2Opener opener_;
};

}  // namespace brimal::camera

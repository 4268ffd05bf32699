// The few V4L2 control operations the Linux camera channel needs, behind an
// interface so that tests can stand in a fake control node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace brimal::camera {

// What VIDIOC_QUERYCTRL tells about an integer control.
struct V4l2ControlRange {
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t step = 0;
  std::int32_t defaultValue = 0;
};

// An open V4L2 device node. Destroying it closes the node.
class V4l2Device {
 public:
  virtual ~V4l2Device() = default;
  virtual Result<V4l2ControlRange> queryControl(std::uint32_t id) = 0;  // VIDIOC_QUERYCTRL
  virtual Result<std::int32_t> getControl(std::uint32_t id) = 0;         // VIDIOC_G_CTRL
  virtual Error setControl(std::uint32_t id, std::int32_t value) = 0;    // VIDIOC_S_CTRL
};

using V4l2Opener = std::function<Result<std::unique_ptr<V4l2Device>>(const std::string& path)>;

// Opens a device node read-write, close-on-exec. Failures carry the system's
// description of the error.
Result<std::unique_ptr<V4l2Device>> openV4l2Device(const std::string& path);

}  // namespace brimal::camera

/*
 * Opens a V4L2 device node and wraps its descriptor in a V4l2Device that queries, reads and writes
 * integer controls through ioctl. Each control operation fills a zeroed kernel struct with the
 * control id (and value) and hands it to call(), which issues the request and turns a failure into
 * an Error naming the request, the node path and the system's message. The descriptor is held in a
 * UniqueFd for as long as the device object lives.
 */
#include "camera/v4l2_device_linux.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"

namespace brimal::camera {

namespace {

class FileV4l2Device : public V4l2Device {
 public:
  FileV4l2Device(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<V4l2ControlRange> queryControl(std::uint32_t id) override {
    v4l2_queryctrl query{};
    query.id = id;
    if (Error err = call(VIDIOC_QUERYCTRL, "VIDIOC_QUERYCTRL", &query)) return err;
    return V4l2ControlRange{query.minimum, query.maximum, query.step, query.default_value};
  }

  Result<std::int32_t> getControl(std::uint32_t id) override {
    v4l2_control control{};
    control.id = id;
    if (Error err = call(VIDIOC_G_CTRL, "VIDIOC_G_CTRL", &control)) return err;
    return control.value;
  }

  Error setControl(std::uint32_t id, std::int32_t value) override {
    v4l2_control control{};
    control.id = id;
    control.value = value;
    return call(VIDIOC_S_CTRL, "VIDIOC_S_CTRL", &control);
  }

 private:
  // A signal arriving during the ioctl makes it fail with EINTR without carrying out the request,
  // so it is reissued; any other failure ends the loop, and errno is read in the error's arguments
  // before strformat runs.
  Error call(unsigned long request, const char* what, void* arg) {
    int r;
    do {
      r = ::ioctl(fd_.get(), request, arg);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Error(strformat("%s %s: %s", what, path_.c_str(), std::strerror(errno)));
    return {};
  }

  UniqueFd fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<V4l2Device>> openV4l2Device(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error(strformat("open %s: %s", path.c_str(), std::strerror(errno)));
  // The concrete device is converted to the interface pointer so that it fits the Result's value
  // type.
  return std::unique_ptr<V4l2Device>(std::make_unique<FileV4l2Device>(UniqueFd(fd), path));
}

}  // namespace brimal::camera

/*
 * Serial ports over POSIX descriptors: openSerialPort opens the device non-blocking, sets raw 8N1
 * at 115200 baud without flow control, drops DTR and RTS, and hands the descriptor to
 * PosixSerialPort. Reads wait in poll up to the read timeout; writes loop over partial writes and
 * wait for room. A shared mutex lets reads, writes and discards run together while close takes it
 * alone, so the descriptor is not closed under a call in progress.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "platform/serial_port.h"

namespace brimal::platform {

namespace {

Error sysError(const char* what, const std::string& path, int errnum) {
  return Error(strformat("%s %s: %s", what, path.c_str(), std::strerror(errnum)));
}

class PosixSerialPort : public SerialPort {
 public:
  PosixSerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixSerialPort() override { close(); }

  // The timeout is atomic, so it may change while a read waits; zero makes a read return at once
  // when nothing has arrived.
  Error setReadTimeout(std::chrono::milliseconds timeout) override {
    if (timeout.count() < 0) return Error("invalid read timeout");
    timeoutMs_ = static_cast<int>(timeout.count());
    return {};
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return Error(strformat("read %s: port is closed", path_.c_str()));
    pollfd p{fd_, POLLIN, 0};
    // The descriptor is non-blocking, so poll is what makes a read wait.
    int r = ::poll(&p, 1, timeoutMs_);
    if (r < 0) {
      // A signal during the wait counts as silence; the caller reads again.
      if (errno == EINTR) return std::size_t{0};
      return sysError("read", path_, errno);
    }
    if (r == 0) return std::size_t{0};
    // Events without POLLIN (hang-up, error, invalid descriptor) become errors rather than
    // silence.
    if ((p.revents & POLLIN) == 0) {
      if (p.revents & POLLNVAL) return Error(strformat("read %s: invalid port", path_.c_str()));
      return Error(strformat("read %s: the line hung up", path_.c_str()));
    }
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<std::size_t>(got);
    // Zero bytes after poll reported input, like EIO below, means the line went away.
    if (got == 0) return Error(strformat("read %s: the line hung up", path_.c_str()));
    if (errno == EAGAIN || errno == EINTR) return std::size_t{0};
    if (errno == EIO) return Error(strformat("read %s: the line hung up", path_.c_str()));
    return sysError("read", path_, errno);
  }

  Error write(std::string_view data) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return Error(strformat("write %s: port is closed", path_.c_str()));
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A full output buffer: wait up to one second for room, then write again; an interrupted
      // wait retries.
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, 1000);
        if (r == 0) return Error(strformat("write %s: timed out", path_.c_str()));
        if (r < 0 && errno != EINTR) return sysError("write", path_, errno);
        if (r > 0 && (p.revents & POLLOUT) == 0) return Error(strformat("write %s: the line hung up", path_.c_str()));
        continue;
      }
      // A write that returned zero is reported as EIO, so the loop cannot spin on it.
      return sysError("write", path_, n < 0 ? errno : EIO);
    }
    return {};
  }

  Error discardInput() override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return Error(strformat("discard %s: port is closed", path_.c_str()));
    if (::tcflush(fd_, TCIFLUSH) != 0) return sysError("discard", path_, errno);
    return {};
  }

  Error close() override {
    // Exclusive lock: waits until every read, write and discard under way has left.
    std::unique_lock lock(mu_);
    if (fd_ < 0) return {};
    int fd = fd_;
    // fd_ is cleared first, so a second close or the destructor does nothing even when this close
    // fails.
    fd_ = -1;
    if (::close(fd) != 0) return sysError("close", path_, errno);
    return {};
  }

 private:
  std::shared_mutex mu_;  // close waits for a read or write under way
  int fd_;
  std::string path_;
  std::atomic<int> timeoutMs_{100};
};

}  // namespace

Result<std::unique_ptr<SerialPort>> openSerialPort(const std::string& path) {
  // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK keeps open from
  // waiting for carrier.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  // Keeps errno before close can change it, and releases the descriptor on each configure failure.
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    return Result<std::unique_ptr<SerialPort>>(sysError(what, path, e));
  };
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("configure");
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN and VTIME zero: read returns at once with what is there; waiting is left to poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return fail("configure");
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("configure");
  // De-assert DTR and RTS. A pseudo-terminal has no modem lines and refuses
  // the request with ENOTTY; that one failure is expected.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY) return fail("configure");
  return std::unique_ptr<SerialPort>(std::make_unique<PosixSerialPort>(fd, path));
}

}  // namespace brimal::platform

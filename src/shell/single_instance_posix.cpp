// The single-instance lock over flock(2) and a Unix stream socket.
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/hashing.h"
#include "base/unique_fd.h"

namespace brimal::shell {
namespace {

namespace fs = std::filesystem;

// receiveExactly compares whole strings, so both sides must agree byte for byte. kRefused has the
// same length as kAck, so a refusal is read whole and then fails the comparison, giving NotTaken.
constexpr std::string_view kHello = "brimal-second-launch\n";
constexpr std::string_view kAck = "ok\n";
constexpr std::string_view kRefused = "no\n";

// Reads errno when called, so it must follow the failing call directly.
Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Creates `dir` with mode 0700 when missing; refuses anything that is not a
// folder of this user closed to others.
Error ensurePrivateDirectory(const fs::path& dir) {
  // EEXIST falls through to lstat, which checks whatever is already there. lstat does not follow
  // links, so a symlink at the path is refused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("创建单实例目录 " + dir.string() + " 失败");
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return sysError("读取单实例目录 " + dir.string() + " 失败");
  // Any group or other bit refuses the folder: mode 0750 gives 0750 & 077 = 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Error("单实例目录 " + dir.string() + " 不是本用户的私有目录");
  }
  return {};
}

bool fillAddress(const fs::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The copy includes the terminating NUL, so the path must be shorter than sun_path.
  if (p.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Waits until `fd` is readable or `wait` passes.
bool waitReadable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (rc < 0 && errno == EINTR);
  // Zero (timeout) and an error both give false.
  return rc > 0;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE. A zero
    // return also ends the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `expected` has arrived whole, the peer stops or `wait` passes.
bool receiveExactly(int fd, std::string_view expected, std::chrono::milliseconds wait) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (got.size() < expected.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) return false;
    std::array<char, 64> buf{};
    // Reads no more than is still missing, so bytes after the message stay unread. The remaining
    // wait is recomputed each round, so `wait` bounds the whole read.
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), expected.size() - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  return got == expected;
}

enum class HandOver { Taken, NotTaken };

// Tells the process holding the lock about this launch, once: taken when it
// acknowledges; not taken when nobody listens yet (the holder is starting),
// it refuses (the holder is shutting down) or it does not answer.
HandOver handOver(const fs::path& socketPath, SingleInstanceLimits limits) {
  sockaddr_un addr{};
  // Every failure is NotTaken, not an error. connect fails while the holder has not bound its
  // socket yet, and acquire retries until its deadline.
  if (!fillAddress(socketPath, addr)) return HandOver::NotTaken;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return HandOver::NotTaken;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return HandOver::NotTaken;
  if (!sendAll(fd.get(), kHello)) return HandOver::NotTaken;
  return receiveExactly(fd.get(), kAck, limits.readWait) ? HandOver::Taken : HandOver::NotTaken;
}

}  // namespace

// The acceptor thread holds a raw pointer to this State, so the destructor joins it before the
// State and its descriptors are freed. The flock lasts as long as `lock` stays open.
struct SingleInstance::State {
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd wakeRead, wakeWrite;
  fs::path socketPath;
  std::function<bool()> onSecondLaunch;
  SingleInstanceLimits limits;
  std::thread acceptor;

  void acceptLoop() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{listener.get(), POLLIN, 0}, pollfd{wakeRead.get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the pipe ends the loop, and it is checked first, so shutdown wins over a
      // waiting connection.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // Connections are served one at a time, so a silent peer holds up later launches for up to
      // readWait.
      if (!receiveExactly(conn.get(), kHello, limits.readWait)) continue;
      // With no callback set, every launch is taken.
      const bool taken = !onSecondLaunch || onSecondLaunch();
      // A failed send is ignored: the launcher then reads no ack and counts as NotTaken.
      sendAll(conn.get(), taken ? kAck : kRefused);
    }
  }
};

Result<fs::path> singleInstanceDirectory() {
  // An empty XDG_RUNTIME_DIR is treated as unset.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    fs::path dir = fs::path(runtime) / "brimal";
    if (auto err = ensurePrivateDirectory(dir)) return err;
    return dir;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The effective uid keeps users apart. For uid 1000 the folder is "brimal-1000", and one made by
  // another user is refused.
  fs::path dir = tmp / ("brimal-" + std::to_string(::geteuid()));
  if (auto err = ensurePrivateDirectory(dir)) return err;
  return dir;
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
  if (state_->acceptor.joinable()) {
    // One byte makes wakeRead readable, which ends acceptLoop. The join must come before the
    // unlink and before state_ frees the descriptors.
    char byte = 1;
    while (::write(state_->wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    state_->acceptor.join();
  }
  // The socket is ours while the lock is held; remove it before letting go.
  ::unlink(state_->socketPath.c_str());
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                std::function<bool()> onSecondLaunch,
                                                                const fs::path& dir, SingleInstanceLimits limits) {
  // The first 32 hex digits name both files, so each identifier's lock and socket sit side by
  // side.
  const std::string name = sha256Hex(identifier).substr(0, 32);
  const fs::path lockPath = dir / (name + ".lock");
  const fs::path socketPath = dir / (name + ".sock");

  auto state = std::make_unique<State>();
  state->socketPath = socketPath;
  state->onSecondLaunch = std::move(onSecondLaunch);
  state->limits = limits;

  // O_NOFOLLOW refuses a symlink at the lock path. The lock file is never removed, so every launch
  // locks the same file.
  state->lock = UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->lock) return sysError("打开单实例锁 " + lockPath.string() + " 失败");
  // Until the lock is ours or its holder takes this launch.
  const auto until = std::chrono::steady_clock::now() + limits.handOver;
  // LOCK_NB lets each round try the hand-over between attempts. The 25 ms sleep plus up to
  // readWait per attempt paces the rounds within handOver.
  while (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sysError("获取单实例锁失败");
    // A null instance with no error tells the caller that the running process took this launch.
    if (handOver(socketPath, limits) == HandOver::Taken) return std::unique_ptr<SingleInstance>();
    if (std::chrono::steady_clock::now() >= until) {
      return Error("另一个 Brimal 进程持有单实例锁，但既没有接受这次启动，也没有退出");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  // A socket file left by a process that died is stale: the lock is ours now.
  ::unlink(socketPath.c_str());
  sockaddr_un addr{};
  if (!fillAddress(socketPath, addr)) return Error("单实例套接字路径过长: " + socketPath.string());
  state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return sysError("创建单实例套接字失败");
  // Without the unlink above, a leftover socket file would make bind fail.
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return sysError("绑定单实例套接字失败");
  }
  if (::listen(state->listener.get(), 8) != 0) return sysError("监听单实例套接字失败");

  int wake[2];
  // Returning here destroys state, closing the lock descriptor and so releasing the lock; no
  // thread runs yet.
  if (::pipe2(wake, O_CLOEXEC) != 0) return sysError("创建管道失败");
  state->wakeRead = UniqueFd(wake[0]);
  state->wakeWrite = UniqueFd(wake[1]);
  // The State keeps its address when the unique_ptr moves into SingleInstance, so the thread's
  // pointer stays valid until the destructor joins it.
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
}

}  // namespace brimal::shell

// MJPEG fan-out on loopback: one poster sends 300 KB JPEG-like frames to the
// frame route, 1, 10 and 50 viewers read the stream. Beside it, in the same
// run, a minimal plain-socket relay receives the same frames and writes the
// same bytes (chunk framing, part head, frame) to the same number of
// readers, each frame shared by all writers without a copy: the machine's
// limit for this traffic.
//
// Each side runs in a child process of its own, so that its CPU time is
// measured alone (getrusage of the child, asked for over a control pipe).
// Two phases per viewer count:
//   paced:     30 frames per second; frames per second delivered per viewer,
//              time from the start of a post to the last viewer's receipt of
//              the whole part (median, p99), CPU seconds per delivered MB;
//   saturated: the poster sends the next frame as soon as the previous one
//              is acknowledged; frames per second per viewer, CPU per MB.
//
//   bench_mjpeg_fanout [paced seconds=5] [saturated seconds=3] [viewer counts=1,10,50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api/stream_target.h"
#include "base/text.h"
#include "help.h"

using namespace brimal;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFrameSize = 300 * 1024;
constexpr int kMaxFrames = 1 << 16;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_mjpeg_fanout: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

bool writeAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool writeVec(int fd, std::vector<iovec> vec) {
  std::size_t at = 0;
  while (at < vec.size()) {
    msghdr msg{};
    msg.msg_iov = vec.data() + at;
    msg.msg_iovlen = vec.size() - at;
    auto n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    while (at < vec.size() && done >= vec[at].iov_len) done -= vec[at++].iov_len;
    if (at < vec.size()) {
      vec[at].iov_base = static_cast<char*>(vec[at].iov_base) + done;
      vec[at].iov_len -= done;
    }
  }
  return true;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Buffered reads from a socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(256 * 1024) {}
  // A line without its CR LF; false at the end of the connection.
  bool line(std::string& out) {
    out.clear();
    for (;;) {
      for (std::size_t i = at_; i + 1 < end_; ++i) {
        if (buf_[i] == '\r' && buf_[i + 1] == '\n') {
          out.assign(buf_.data() + at_, i - at_);
          at_ = i + 2;
          return true;
        }
      }
      if (!more()) return false;
    }
  }
  // Skips n bytes, keeping the first `keep` of them in `head`.
  bool skip(std::size_t n, char* head = nullptr, std::size_t keep = 0) {
    std::size_t done = 0;
    while (done < n) {
      if (at_ == end_ && !more()) return false;
      std::size_t take = std::min(n - done, end_ - at_);
      if (head != nullptr && done < keep) std::memcpy(head + done, buf_.data() + at_, std::min(take, keep - done));
      done += take;
      at_ += take;
    }
    return true;
  }

 private:
  bool more() {
    if (at_ > 0) {
      std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
      auto n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }
  int fd_;
  std::vector<char> buf_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// Control pipe of a child: 'c' asks for its CPU time in microseconds.
struct Child {
  pid_t pid = -1;
  int control = -1;  // parent writes
  int answers = -1;  // parent reads
  int port = 0;

  std::int64_t cpuMicros() const {
    char c = 'c';
    if (::write(control, &c, 1) != 1) die("control write");
    std::int64_t v = 0;
    if (::read(answers, &v, sizeof v) != sizeof v) die("control read");
    return v;
  }
  void stop() {
    ::close(control);
    ::close(answers);
    // The other child holds a copy of this control pipe, so it never reads an end here.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

std::int64_t ownCpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Runs `body(reportPort)` in a child, then answers CPU queries until the parent closes the pipe.
template <class Body>
Child spawn(Body body) {
  int control[2], answers[2];
  if (::pipe(control) != 0 || ::pipe(answers) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(control[1]);
    ::close(answers[0]);
    body([&](int port) {
      std::int64_t p = port;
      if (::write(answers[1], &p, sizeof p) != sizeof p) std::_Exit(2);
    });
    char c;
    while (::read(control[0], &c, 1) == 1) {
      auto v = ownCpuMicros();
      if (::write(answers[1], &v, sizeof v) != sizeof v) break;
    }
    std::_Exit(0);
  }
  ::close(control[0]);
  ::close(answers[1]);
  Child child{pid, control[1], answers[0], 0};
  std::int64_t port = 0;
  if (::read(child.answers, &port, sizeof port) != sizeof port) die("child did not start");
  child.port = static_cast<int>(port);
  return child;
}

// The real server in a child process.
Child spawnServer() {
  return spawn([](auto report) {
    auto server = api::Server::New("127.0.0.1:0", nullptr, {"bench"});
    server->Start();
    if (!server->Error().empty()) die(server->Error());
    report(server->port());
    // Lives until the parent closes the control pipe; the server is left to the process's end.
    static auto keep = server;
  });
}

// The minimal relay: "P\n" connections post frames (4-byte length, bytes;
// one byte back once stored), "R\n" connections read parts. One writer
// thread per reader; frames are shared, never copied per reader.
Child spawnRelay() {
  return spawn([](auto report) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 128) != 0) die("relay");
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    report(ntohs(addr.sin_port));

    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      std::shared_ptr<const std::string> frame;
      std::uint64_t seq = 0;
    };
    static Shared shared;
    std::thread([lfd] {
      for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int nodelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        std::thread([fd] {
          char kind[2];
          if (::recv(fd, kind, 2, MSG_WAITALL) != 2) return void(::close(fd));
          if (kind[0] == 'P') {
            for (;;) {
              std::uint32_t n = 0;
              if (::recv(fd, &n, 4, MSG_WAITALL) != 4) break;
              auto frame = std::make_shared<std::string>(n, '\0');
              if (::recv(fd, frame->data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) break;
              {
                std::lock_guard lock(shared.mu);
                shared.frame = std::move(frame);
                ++shared.seq;
              }
              shared.cv.notify_all();
              char ack = 1;
              if (!writeAll(fd, &ack, 1)) break;
            }
          } else {
            std::uint64_t last = 0;
            {
              std::lock_guard lock(shared.mu);
              last = shared.seq;
            }
            for (;;) {
              std::shared_ptr<const std::string> frame;
              std::uint64_t seq = 0;
              {
                std::unique_lock lock(shared.mu);
                shared.cv.wait(lock, [&] { return shared.seq > last; });
                frame = shared.frame;
                seq = shared.seq;
              }
              auto head = strformat(
                  "--brimal-frame\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\nX-Brimal-Frame-Id: %llu\r\n"
                  "X-Brimal-Device-Id: BENCH\r\nX-Brimal-Station-Id: 1\r\nX-Brimal-Mode: enhanced\r\n"
                  "X-Brimal-Timestamp-Ms: %lld\r\n\r\n",
                  frame->size(), static_cast<unsigned long long>(seq),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()));
              auto size = strformat("%zx\r\n", head.size() + frame->size() + 2);
              static const char tail[] = "\r\n\r\n";
              if (!writeVec(fd, {iovec{size.data(), size.size()}, iovec{head.data(), head.size()},
                                 iovec{const_cast<char*>(frame->data()), frame->size()},
                                 iovec{const_cast<char*>(tail), 4}})) {
                break;
              }
              last = seq;
            }
          }
          ::close(fd);
        }).detach();
      }
    }).detach();
  });
}

// Per frame (by the number carried in its bytes): post start and receipts.
struct Ledger {
  std::vector<std::int64_t> postNs = std::vector<std::int64_t>(kMaxFrames);
  std::unique_ptr<std::atomic<std::int64_t>[]> lastRecvNs = std::make_unique<std::atomic<std::int64_t>[]>(kMaxFrames);
  std::unique_ptr<std::atomic<int>[]> receivers = std::make_unique<std::atomic<int>[]>(kMaxFrames);
  void received(std::uint64_t frame, std::int64_t at) {
    if (frame >= kMaxFrames) return;
    auto& slot = lastRecvNs[frame];
    auto prev = slot.load();
    while (prev < at && !slot.compare_exchange_weak(prev, at)) {
    }
    ++receivers[frame];
  }
};

struct ViewerStats {
  std::atomic<bool> started{false};
  std::atomic<std::int64_t> parts{0};
  std::atomic<std::int64_t> bytes{0};
};

// Reads parts (chunked stream) until the connection ends.
void readParts(int fd, Ledger& ledger, ViewerStats& stats, std::atomic<bool>& counting) {
  Reader in(fd);
  std::string line;
  // The response head of the server; the relay sends none.
  for (;;) {
    if (!in.line(line)) return;
    if (line.rfind("HTTP/", 0) == 0) {
      while (in.line(line) && !line.empty()) {
      }
      continue;
    }
    // A chunk size line, then the part: head lines, frame, CR LF, then the chunk's CR LF.
    auto chunk = std::strtoull(line.c_str(), nullptr, 16);
    if (chunk == 0) return;
    std::size_t length = 0;
    while (in.line(line)) {
      if (line.empty()) break;
      if (line.rfind("Content-Length: ", 0) == 0) length = std::strtoull(line.c_str() + 16, nullptr, 10);
    }
    char head[10];
    if (!in.skip(length, head, sizeof head)) return;
    if (!in.skip(4)) return;  // the part's CR LF and the chunk's
    std::uint64_t frame = 0;
    std::memcpy(&frame, head + 2, sizeof frame);
    ledger.received(frame, nowNs());
    stats.started = true;
    if (counting.load()) {
      ++stats.parts;
      stats.bytes += static_cast<std::int64_t>(chunk);  // part head, frame, CR LF
    }
  }
}

struct PhaseResult {
  double fpsMin = 0, fpsAvg = 0;
  double latMedianMs = 0, latP99Ms = 0;
  double cpuSec = 0, deliveredMB = 0;
  std::int64_t posted = 0;
  double postedPerSec = 0;
};

// One phase against one side. `paced` posts at 30 fps, else as fast as acknowledged.
PhaseResult runPhase(const Child& side, bool server, int viewers, double seconds, bool paced) {
  auto target = api::parseStreamTarget("BENCH", 1, false, api::parseQuery("fps=30"));
  const std::string id = api::streamKey(target.value);
  Ledger ledger;
  std::vector<ViewerStats> stats(static_cast<std::size_t>(viewers));
  std::atomic<bool> counting{false};
  std::vector<int> viewerFds;
  std::vector<std::thread> readers;
  for (int v = 0; v < viewers; ++v) {
    int fd = connectTo(side.port);
    viewerFds.push_back(fd);
    std::string hello = server ? "GET /BENCH/1/stream.mjpeg?fps=30 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : "R\n";
    if (!writeAll(fd, hello.data(), hello.size())) die("viewer request");
    readers.emplace_back([fd, &ledger, &st = stats[static_cast<std::size_t>(v)], &counting] {
      readParts(fd, ledger, st, counting);
    });
  }

  int poster = connectTo(side.port);
  if (!server && !writeAll(poster, "P\n", 2)) die("poster");
  auto acks = std::make_unique<Reader>(poster);
  std::string frame(kFrameSize, 'x');
  frame[0] = '\xff';
  frame[1] = '\xd8';
  frame[kFrameSize - 2] = '\xff';
  frame[kFrameSize - 1] = '\xd9';
  const std::string postHead = strformat(
      "POST /internal/camera/stream/frame?id=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %zu\r\n\r\n",
      id.c_str(), kFrameSize);
  std::uint32_t length = kFrameSize;
  // Posts frame number `n`; true when it was taken.
  auto post = [&](std::uint64_t n) {
    std::memcpy(frame.data() + 2, &n, sizeof n);
    if (n < kMaxFrames) ledger.postNs[n] = nowNs();
    std::string line;
    if (server) {
      if (!writeVec(poster, {iovec{const_cast<char*>(postHead.data()), postHead.size()},
                             iovec{frame.data(), frame.size()}})) {
        die("post");
      }
      if (!acks->line(line)) die("no reply to a post");
      bool taken = line.find(" 204 ") != std::string::npos;
      std::size_t bodyLength = 0;
      bool closing = false;
      while (acks->line(line) && !line.empty()) {
        if (line.rfind("Content-Length: ", 0) == 0) bodyLength = std::strtoull(line.c_str() + 16, nullptr, 10);
        if (line == "Connection: close") closing = true;
      }
      acks->skip(bodyLength);
      if (closing) {
        // A refused post whose body was not read closes the connection.
        ::close(poster);
        poster = connectTo(side.port);
        acks = std::make_unique<Reader>(poster);
      }
      return taken;
    }
    if (!writeVec(poster, {iovec{&length, 4}, iovec{frame.data(), frame.size()}})) die("post");
    char ack;
    return acks->skip(1, &ack, 1);
  };

  // Warm-up: frame 0 until every viewer has it (the stream exists once its viewers asked).
  auto warmDeadline = SteadyClock::now() + 30s;
  auto allStarted = [&] {
    return std::all_of(stats.begin(), stats.end(), [](const ViewerStats& st) { return st.started.load(); });
  };
  while (!allStarted()) {
    if (SteadyClock::now() > warmDeadline) die("viewers did not start");
    post(0);
    std::this_thread::sleep_for(20ms);
  }

  auto cpu0 = side.cpuMicros();
  counting = true;
  auto start = SteadyClock::now();
  auto end = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t n = 1;
  auto next = start;
  while (SteadyClock::now() < end && n < kMaxFrames) {
    if (paced) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(33333);
    }
    if (!post(n)) die("a post was refused");
    ++n;
  }
  auto posted = static_cast<std::int64_t>(n - 1);
  // Let the last frames arrive (paced: every viewer gets every frame).
  auto settle = SteadyClock::now() + 5s;
  while (paced && ledger.receivers[posted].load() < viewers && SteadyClock::now() < settle) {
    std::this_thread::sleep_for(1ms);
  }
  if (!paced) std::this_thread::sleep_for(200ms);
  auto elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  counting = false;
  auto cpu1 = side.cpuMicros();

  PhaseResult r;
  r.posted = posted;
  r.postedPerSec = static_cast<double>(posted) / seconds;
  std::int64_t bytes = 0;
  r.fpsMin = 1e18;
  for (auto& s : stats) {
    double fps = static_cast<double>(s.parts.load()) / elapsed;
    r.fpsMin = std::min(r.fpsMin, fps);
    r.fpsAvg += fps / viewers;
    bytes += s.bytes.load();
  }
  r.deliveredMB = static_cast<double>(bytes) / 1e6;
  r.cpuSec = static_cast<double>(cpu1 - cpu0) / 1e6;
  if (paced) {
    std::vector<double> lat;
    for (std::int64_t i = 1; i <= posted; ++i) {
      if (ledger.receivers[i].load() == viewers) lat.push_back(static_cast<double>(ledger.lastRecvNs[i] - ledger.postNs[i]) / 1e6);
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
      r.latMedianMs = lat[lat.size() / 2];
      r.latP99Ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
  }

  for (int fd : viewerFds) ::shutdown(fd, SHUT_RDWR);
  ::shutdown(poster, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (int fd : viewerFds) ::close(fd);
  ::close(poster);
  // The server notices the viewers leaving; give it a moment so the next phase starts clean.
  std::this_thread::sleep_for(300ms);
  return r;
}

void printRow(const char* side, int viewers, const char* phase, const PhaseResult& r, bool paced) {
  double cpuPerMB = r.deliveredMB > 0 ? r.cpuSec / r.deliveredMB * 1000 : 0;
  if (paced) {
    std::printf("%-7s %3d %-9s fps/viewer %6.1f (min %6.1f)  post->last viewer median %7.2f ms p99 %7.2f ms  "
                "cpu %6.3f ms/MB  (%.0f MB)\n",
                side, viewers, phase, r.fpsAvg, r.fpsMin, r.latMedianMs, r.latP99Ms, cpuPerMB, r.deliveredMB);
  } else {
    std::printf("%-7s %3d %-9s fps/viewer %6.1f (min %6.1f)  posted %5.0f fps  cpu %6.3f ms/MB  (%.0f MB)\n", side,
                viewers, phase, r.fpsAvg, r.fpsMin, r.postedPerSec, cpuPerMB, r.deliveredMB);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* helpText =
      "usage: bench_mjpeg_fanout [paced seconds=5] [saturated seconds=3] [viewer counts=1,10,50]\n"
      "MJPEG fan-out on loopback: the server beside a minimal relay, paced and saturated.\n";
  if (bench::printedHelp(argc, argv, helpText)) return 0;
  ::signal(SIGPIPE, SIG_IGN);
  double pacedSeconds = argc > 1 ? std::atof(argv[1]) : 5;
  double saturatedSeconds = argc > 2 ? std::atof(argv[2]) : 3;
  std::vector<int> counts = {1, 10, 50};
  if (argc > 3) {
    counts.clear();
    for (const auto& c : split(argv[3], ",")) counts.push_back(std::atoi(c.c_str()));
  }
  if (pacedSeconds <= 0 || saturatedSeconds <= 0 || counts.empty()) die("bad arguments");

  // Children first, while this process has no other thread.
  Child server = spawnServer();
  Child relay = spawnRelay();
  std::printf("frame %zu bytes; paced phase %.0f s at 30 fps, saturated phase %.0f s\n", kFrameSize, pacedSeconds,
              saturatedSeconds);
  for (int viewers : counts) {
    auto sp = runPhase(server, true, viewers, pacedSeconds, true);
    auto rp = runPhase(relay, false, viewers, pacedSeconds, true);
    auto ss = runPhase(server, true, viewers, saturatedSeconds, false);
    auto rs = runPhase(relay, false, viewers, saturatedSeconds, false);
    printRow("server", viewers, "paced", sp, true);
    printRow("relay", viewers, "paced", rp, true);
    printRow("server", viewers, "saturated", ss, false);
    printRow("relay", viewers, "saturated", rs, false);
    auto ratio = [](const PhaseResult& a, const PhaseResult& b) {
      return (a.cpuSec / a.deliveredMB) / (b.cpuSec / b.deliveredMB);
    };
    std::printf("        %3d ratio server/relay: cpu per MB paced %.2f, saturated %.2f; saturated fps %.2f; "
                "latency median %.2f\n\n",
                viewers, ratio(sp, rp), ratio(ss, rs), ss.fpsAvg / rs.fpsAvg, sp.latMedianMs / rp.latMedianMs);
    std::fflush(stdout);
  }
  server.stop();
  relay.stop();
  return 0;
}

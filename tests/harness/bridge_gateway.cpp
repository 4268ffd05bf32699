/*
 * Serves HTTP on a loopback TCP socket. start() launches an accept thread that hands each
 * connection to a detached thread running serve(). serve() reads one request with readRequest(),
 * checks Host and Origin, routes the request to answerCall(), serveEvents(), the window-ops list
 * or servePage(), then closes the connection. Every thread shares mu_, which guards the open
 * descriptors, the event streams, the body bytes in use, the count of running connection threads
 * and the stopping flag. stop() shuts every connection down, wakes the accept thread through a
 * pipe and waits until no connection thread runs before closing its descriptors.
 */
#include "harness/bridge_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "harness/gateway_page.h"

namespace brimal::harness {
namespace {

// The head must fit in 64 KiB. The check runs before each read, so buf may pass the limit by up to
// one 16 KiB chunk before 431 is sent.
constexpr std::size_t kMaxHead = 64 << 10;
// A single deadline covers the head and the body together, counted from the start of readRequest.
// A client slower than this gets 408.
constexpr int kReadTimeoutMs = 5000;

// After a refusal sent before the body was read: ends the sending side and
// drops what the client still sends for a short while, so that a client
// that writes its whole body before reading gets the refusal rather than a
// reset connection.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  // This is at most two seconds in all, and it returns at the first end of file or error. serve()
  // closes the descriptor afterwards.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char sink[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

// Loops because send may take only part of the buffer, and EINTR retries. MSG_NOSIGNAL makes a
// write to a closed peer return an error instead of raising SIGPIPE. On false the rest stays
// unsent, and reply() ignores it.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Status texts for the head. Any code not listed here gets "Error".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Each reply has an exact Content-Length and "Connection: close", so the client sees where the one
// reply per connection ends. An empty contentType leaves that header out.
void reply(int fd, int status, const std::string& contentType, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  sendAll(fd, head + body);
}

void replyJSON(int fd, int status, const std::string& json) {
  // A newline is appended, which is why every JSON body the tests expect ends in "\n".
  reply(fd, status, "application/json; charset=utf-8", json + "\n");
}

// Goes through encodeJSON, so quotes or control characters in text come out escaped inside
// {"error": text}.
void replyError(int fd, int status, const std::string& text) {
  nlohmann::ordered_json j;
  j["error"] = text;
  replyJSON(fd, status, encodeJSON(j));
}

// "127.0.0.1", "localhost" or "[::1]", each with an optional port.
bool loopbackHost(std::string_view hostPort) {
  // "localhost:5173" splits at the first colon into "localhost" and ":5173", and the rest is all
  // digits, so it passes. "[::1]:8080" is cut after the bracket, because its inner colons would
  // split it wrongly. A lone trailing colon passes, since an empty rest has no non-digit. The name
  // is compared lowercased, so "LOCALHOST" passes, and "evil.example:1" fails.
  std::string_view host = hostPort;
  if (startsWith(hostPort, "[::1]")) {
    host = hostPort.substr(0, 5);
    hostPort.remove_prefix(5);
  } else if (auto colon = hostPort.find(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    hostPort.remove_prefix(colon);
  } else {
    hostPort = {};
  }
  if (!hostPort.empty()) {
    if (hostPort.front() != ':') return false;
    hostPort.remove_prefix(1);
    if (hostPort.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  const std::string name = asciiLower(host);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// Reads the whole file in binary. It is false only when the file can't be opened or a read marks
// the stream bad.
bool readFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return !in.bad();
}

bool loopbackOrigin(const std::string& origin) {
  return origin.empty() || (startsWith(origin, "http://") && loopbackHost(std::string_view(origin).substr(7)));
}

}  // namespace

// bridge_ is a reference, so the Bridge must outlive the gateway. No socket is opened until
// start().
BridgeGateway::BridgeGateway(const shell::Bridge& bridge, std::function<std::vector<std::string>()> windowOps,
                             GatewayPage page, GatewayLimits limits)
    : bridge_(bridge), windowOps_(std::move(windowOps)), page_(std::move(page)), limits_(limits) {}

// Guarded by mu_ because servePage reads it on connection threads. A change affects only pages
// served after it.
void BridgeGateway::setApiAddress(const std::string& address) {
  std::lock_guard lock(mu_);
  apiAddress_ = address;
}

// stop() joins the accept thread and waits for every connection thread, so none of them touches
// the object after this.
BridgeGateway::~BridgeGateway() { stop(); }

Error BridgeGateway::start(const std::string& address) {
  const auto colon = address.rfind(':');
  std::int64_t port = -1;
  if (colon == std::string::npos || !parseInteger(address.substr(colon + 1), port) || port < 0 || port > 65535) {
    return Error("bridge address " + address + ": want 127.0.0.1:PORT");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
      ntohl(addr.sin_addr.s_addr) >> 24 != 127) {
    return Error("bridge address " + address + ": only loopback addresses");
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return Error(std::string("bridge socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    // When this fails the socket stays in listenFd_, and stop() closes it later.
    return Error("bridge listen " + address + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The pipe's read end is what acceptLoop polls beside the listening socket. One byte written by
  // stop() ends the loop.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return Error(std::string("bridge pipe: ") + std::strerror(errno));
  // The thread starts only after both descriptors it polls exist.
  acceptThread_ = std::thread(&BridgeGateway::acceptLoop, this);
  return Error();
}

void BridgeGateway::stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor after an explicit stop(), returns at once.
    if (stopping_) return;
    stopping_ = true;
    // Shutdown rather than close: each connection thread still owns and closes its descriptor, but
    // its blocked recv or poll returns so it can finish.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  // This is skipped when start() failed before the pipe existed. Then no accept thread runs
  // either.
  if (wake_[1] >= 0) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  // Joining first means no new connection thread can be counted after running_ is waited on. The
  // accept thread also checks stopping_ under mu_.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }
  // These are closed only after every thread is gone, so none polls a closed descriptor. Setting
  // each to -1 keeps a later call from closing it twice.
  for (int* fd : {&listenFd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void BridgeGateway::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // EINTR retries. Any other poll error ends accepting for good.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe became readable, so stop() has begun.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The check sits under the same lock stop() takes to set the flag. A connection accepted
    // during stop() is closed here rather than missed by stop's shutdown loop.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Registered before the thread starts, so stop's shutdown and its wait on running_ both cover
    // this connection.
    conns_.insert(fd);
    ++running_;
    try {
      std::thread([this, fd] { serve(fd); }).detach();
    } catch (const std::system_error&) {
      conns_.erase(fd);
      --running_;
      ::close(fd);
    }
  }
}

void BridgeGateway::serve(int fd) {
  Request req;
  int status = 0;
  // readRequest leaves status at 0 when the client closed or errored mid-request. Nothing is sent
  // then.
  if (!readRequest(fd, req, status)) {
    if (status == 503) {
      replyError(fd, status, "the gateway is reading other large bodies; try again");
    } else if (status) {
      replyError(fd, status, reason(status));
    }
    // 413 and 503 are sent without reading the announced body, so lingerClose drains what the
    // client is still sending.
    if (status == 503 || status == 413) lingerClose(fd);
  } else if (!loopbackHost(req.host)) {
    replyError(fd, 403, "only requests to a loopback host name are served");
  } else if (!loopbackOrigin(req.origin)) {
    replyError(fd, 403, "only loopback page origins are served");
  } else if (req.target == "/call") {
    if (req.method == "POST") {
      answerCall(fd, req);
    } else {
      replyError(fd, 405, "POST only");
    }
  } else if (req.target == "/events" && req.method == "GET") {
    serveEvents(fd);
  } else if (req.target == "/window-ops" && req.method == "GET") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& op : windowOps_()) list.push_back(op);
    replyJSON(fd, 200, encodeJSON(list));
  } else {
    servePage(fd, req);
  }
  // Runs after every branch. req.budgeted is nonzero only once readRequest reserved body bytes, so
  // the budget comes back even when the body read then failed.
  std::lock_guard lock(mu_);
  bodyBytes_ -= req.budgeted;
  // Erased before close, so stop() never shuts down a descriptor number the kernel has already
  // reused.
  conns_.erase(fd);
  ::close(fd);
  // The last thread to finish wakes stop().
  if (--running_ == 0) idle_.notify_all();
}

bool BridgeGateway::readRequest(int fd, Request& req, int& status) {
  std::string buf;
  std::size_t headEnd = std::string::npos;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  // Each call waits up to the time left on the deadline, then reads at most 16 KiB. A timeout sets
  // 408. A closed or failing connection returns false with status unchanged.
  auto fill = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      status = 408;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      status = 408;
      return false;
    }
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) {
      status = 431;
      return false;
    }
    if (!fill()) return false;
  }
  // lines[0] is the request line. "GET /events HTTP/1.1" splits into exactly three parts, and any
  // other shape is 400.
  auto lines = split(std::string_view(buf).substr(0, headEnd), "\r\n");
  auto parts = split(lines[0], " ");
  if (parts.size() != 3 || !startsWith(parts[2], "HTTP/1.")) {
    status = 400;
    return false;
  }
  req.method = parts[0];
  req.target = parts[1];
  std::int64_t length = 0;
  // Lines without a colon are skipped. Names are lowercased, and a repeated header keeps its last
  // value.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = asciiLower(lines[i].substr(0, colon));
    const std::string value = trimSpace(lines[i].substr(colon + 1));
    if (name == "host") req.host = value;
    if (name == "origin") req.origin = value;
    if (name == "transfer-encoding") {
      status = 400;  // bodies come with a length
      return false;
    }
    // A missing Content-Length leaves length at 0. A negative or non-numeric one is 400.
    if (name == "content-length" && (!parseInteger(value, length) || length < 0)) {
      status = 400;
      return false;
    }
  }
  // With the default limits, 67108865 (64 MiB plus one) gets 413.
  if (static_cast<std::uint64_t>(length) > limits_.maxBody) {
    status = 413;
    return false;
  }
  {
    // The check and the reservation happen in one lock hold, so two requests can't both claim the
    // same room. With defaults, two 60 MiB bodies hold 120 of 128 MiB, and a third would make 180,
    // so it gets 503.
    std::lock_guard lock(mu_);
    if (bodyBytes_ + static_cast<std::size_t>(length) > limits_.bodyBudget) {
      status = 503;
      return false;
    }
    bodyBytes_ += static_cast<std::size_t>(length);
    req.budgeted = static_cast<std::size_t>(length);
  }
  req.body.reserve(static_cast<std::size_t>(length));  // grown once, not doubled on the way
  // The body starts with whatever bytes came after the blank line in the reads for the head.
  req.body.append(buf, headEnd + 4);
  while (req.body.size() < static_cast<std::size_t>(length)) {
    buf.clear();
    if (!fill()) return false;
    req.body += buf;
  }
  // Only shrinks, dropping bytes a client sent past Content-Length.
  req.body.resize(static_cast<std::size_t>(length));
  return true;
}

void BridgeGateway::answerCall(int fd, Request& req) {
  nlohmann::json call;
  const JsonFault fault = parseBoundedJSON(req.body, call);
  std::string().swap(req.body);  // the parsed call holds what is needed
  // Nesting and size faults get their own text, such as "JSON nested deeper than 64 levels". Every
  // other parse fault gets the generic message.
  if (fault == JsonFault::TooDeep || fault == JsonFault::TooLarge) {
    replyError(fd, 400, describeJsonFault(fault));
    return;
  }
  if (fault != JsonFault::None || !call.is_object()) {
    replyError(fd, 400, "the body must be a JSON object {\"object\", \"method\", \"args\"}");
    return;
  }
  auto object = call.find("object");
  auto method = call.find("method");
  auto args = call.find("args");
  if (object == call.end() || !object->is_string() || method == call.end() || !method->is_string()) {
    replyError(fd, 400, "\"object\" and \"method\" must be texts");
    return;
  }
  if (args != call.end() && !args->is_array()) {
    replyError(fd, 400, "\"args\" must be a list");
    return;
  }
  // A missing "args" is passed on as "[]".
  const std::string argsJson = args == call.end() ? "[]" : args->dump();
  // Only the dumped text goes on to the bridge, so the parsed copy is freed before the call.
  if (args != call.end()) call.erase("args");
  auto r = bridge_.call(object->get<std::string>(), method->get<std::string>(), argsJson);
  // Ok wraps r.body, which is already JSON text, as {"result": …}. Failed is still 200 with
  // {"error": …}. BadCall, such as a wrong argument count or an unknown method, is 400.
  switch (r.kind) {
    case shell::BridgeReply::Kind::Ok:
      replyJSON(fd, 200, "{\"result\":" + r.body + "}");
      break;
    case shell::BridgeReply::Kind::Failed:
      replyError(fd, 200, r.body);
      break;
    case shell::BridgeReply::Kind::BadCall:
      replyError(fd, 400, r.body);
      break;
  }
}

void BridgeGateway::serveEvents(int fd) {
  // A fixed send buffer: what a stream that stops reading can hold up stays
  // within its queue's bound (the kernel would otherwise grow it to megabytes).
  int sendBuffer = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  // Shared because streams_, the writer thread and broadcast() all reach the stream, and it must
  // outlive whichever lets go last.
  auto stream = std::make_shared<Stream>(fd);
  bool full = false;
  stream->queue.push_back("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                          "Connection: close\r\n\r\n");
  {
    // Registered with the head queued first: once a client has the head, it
    // gets every later event.
    std::lock_guard lock(mu_);
    // Once stop() has begun, nothing is sent. serve() then closes the connection.
    if (stopping_) return;
    // With the default of 256, the 257th stream open at once gets 503.
    full = streams_.size() >= limits_.maxEventStreams;
    if (!full) streams_.insert(stream);
  }
  if (full) {
    replyError(fd, 503, "too many event streams are open; try again later");
    return;
  }
  std::thread writer;
  try {
    // writeEvents is static and holds only the shared stream, not the gateway's state.
    writer = std::thread(&BridgeGateway::writeEvents, stream);
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    streams_.erase(stream);
    return;
  }
  // Until the client goes away, the gateway stops or the writer gives up;
  // anything the client sends is dropped.
  char sink[4096];
  // recv returns 0 or fails when the client closes. It also returns once stop(), a queue overflow
  // in broadcast() or a failed write shuts the socket down. EINTR keeps waiting.
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  {
    // Set under the stream's lock so the writer's wait sees it. Only then can join() return.
    std::lock_guard lock(stream->mu);
    stream->ended = true;
  }
  stream->wake.notify_all();
  writer.join();
  std::lock_guard lock(mu_);
  streams_.erase(stream);  // the descriptor stays open until the stream is out of the set
}

void BridgeGateway::writeEvents(const std::shared_ptr<Stream>& stream) {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(stream->mu);
      // ended wins over queued events, so a stream that has ended writes nothing more.
      stream->wake.wait(lock, [&] { return stream->ended || !stream->queue.empty(); });
      if (stream->ended) return;
      // The whole queue is taken out at once, so broadcast() can keep queuing while frames are
      // sent without the lock. queued restarts at 0, so the bound counts only bytes the writer
      // hasn't taken yet.
      batch.swap(stream->queue);
      stream->queued = 0;
    }
    // A client that stops reading blocks only this thread, in send.
    for (const auto& frame : batch) {
      if (!sendAll(stream->fd, frame)) {
        ::shutdown(stream->fd, SHUT_RDWR);  // ends the reading side too
        return;
      }
    }
    batch.clear();
  }
}

void BridgeGateway::broadcast(const std::string& name, const std::string& json) {
  // An event-stream frame: a name line and a data line, with a blank line ending the event.
  const std::string frame = "event: " + name + "\ndata: " + json + "\n\n";
  // The locks are always taken as mu_ then the stream's mu. Nothing takes them in the other order,
  // so the two can't deadlock.
  std::lock_guard lock(mu_);
  for (const auto& stream : streams_) {
    std::lock_guard streamLock(stream->mu);
    if (stream->ended) continue;
    // The bound is 1 MiB by default. With 100 kB frames the writer can't drain, ten waiting frames
    // hold about 1,000,000 bytes, and the eleventh passes 1,048,576, so the stream is ended and
    // shut down.
    if (stream->queued + frame.size() > limits_.maxQueuedEvents) {
      // Too far behind: the client is dropped rather than fed without end.
      stream->ended = true;
      stream->queue.clear();
      ::shutdown(stream->fd, SHUT_RDWR);
    } else {
      stream->queue.push_back(frame);
      stream->queued += frame.size();
    }
    // Notified in both cases, so on overflow the writer sees ended and returns.
    stream->wake.notify_all();
  }
}

void BridgeGateway::servePage(int fd, const Request& req) {
  if (req.method != "GET") {
    replyError(fd, 405, "GET only");
    return;
  }
  // The query and fragment are cut off, so "/bridge-standin.js?v=2" is matched too.
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find_first_of("?#"));
  if (path == "/bridge-standin.js") {
    std::string script;
    if (page_.standinPath.empty() || !readFile(page_.standinPath, script)) {
      replyError(fd, 404, "no stand-in bridge script at " + page_.standinPath);
      return;
    }
    reply(fd, 200, pageContentType(page_.standinPath), script);
    return;
  }
  std::optional<std::filesystem::path> file;
  // The full target goes to pageFileFor. With no page folder, every other path is 404.
  if (!page_.dir.empty()) file = pageFileFor(page_.dir, req.target);
  std::string body;
  if (!file || !readFile(*file, body)) {
    replyError(fd, 404, "not found");
    return;
  }
  std::error_code ec;
  // Only the folder's own index.html, as served for "/" and "/index.html" in the tests, gets the
  // script tag.
  if (*file == std::filesystem::canonical(page_.dir, ec) / "index.html") {
    std::string apiAddress;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock, because setApiAddress may change it meanwhile.
      apiAddress = apiAddress_;
    }
    auto page = withStandinScript(body, apiAddress);
    // When withStandinScript returns nothing, the page is answered 500 instead of being served
    // without the script.
    if (!page) {
      replyError(fd, 500, "the page's index.html has no <head> for the stand-in bridge");
      return;
    }
    body = std::move(*page);
  }
  reply(fd, 200, pageContentType(*file), body);
}

}  // namespace brimal::harness

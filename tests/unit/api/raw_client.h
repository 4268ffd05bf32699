// A raw-socket HTTP/1.1 client for tests that look at exact bytes: it sends
// whatever it is given and parses replies itself (fixed length, chunked, or
// up to the end of the connection), including MJPEG parts.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimal::api::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Generous: the suite also runs under sanitizers.
inline constexpr Millis kReplyWait = 30s;

struct HttpReply {
  int status = 0;
  std::string head;  // status line and header lines, as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const;  // first value, name without regard to case
  bool has(std::string_view name) const;
};

// A request with Host "127.0.0.1:<port>" and, with a body, a Content-Length.
std::string rawRequest(std::string_view method, std::string_view target, int port, std::string_view body = {},
                       std::string_view extraHeaders = {});

// A loopback port held by a listening socket that never accepts, as when
// another program has taken the port. Released when destroyed.
class TakenPort {
 public:
  TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort();

  int port() const { return port_; }  // 0 when the socket could not be made
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RawClient {
 public:
  explicit RawClient(int port);
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes every byte; false when the connection refused them.
  bool send(std::string_view bytes);
  void shutdownWrite();
  void close();
  // Makes the socket's receive buffer small so that a reader that stops
  // reading soon blocks the sender.
  void shrinkReceiveBuffer(int bytes);

  // One whole reply; none when the connection ended or nothing came in time.
  std::optional<HttpReply> readReply(bool toHeadRequest = false, Millis wait = kReplyWait);
  // Only the status line and headers of a reply (for streams).
  std::optional<HttpReply> readHead(Millis wait = kReplyWait);
  // The next chunk of a chunked body: its data, empty for the last chunk;
  // none when the connection ended or nothing came in time.
  std::optional<std::string> readChunk(Millis wait = kReplyWait);
  // True when the server closes the connection within `wait` (bytes that
  // arrive first are dropped).
  bool closedWithin(Millis wait);
  // True when no byte arrives and the connection stays open for `wait`.
  bool quietFor(Millis wait);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> takeLine(std::chrono::steady_clock::time_point deadline);
  bool takeBytes(std::size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

struct MjpegPart {
  std::string boundaryLine;
  std::map<std::string, std::string> headers;
  std::string data;
};

// Parses MJPEG parts from the chunked body of a stream reply.
class MjpegReader {
 public:
  explicit MjpegReader(RawClient& client) : client_(client) {}
  // The next part; none when the stream ended or nothing came in time.
  std::optional<MjpegPart> next(Millis wait = kReplyWait);
  // True once the last chunk (the end of the response) was read.
  bool ended() const { return ended_; }

 private:
  bool more(std::chrono::steady_clock::time_point deadline);

  RawClient& client_;
  std::string data_;
  bool ended_ = false;
};

}  // namespace brimal::api::test

/*
 * Gives tests a blocking loopback HTTP client that works on exact bytes. fill() appends whatever
 * recv returns to buf_, within a deadline. takeLine and takeBytes consume from buf_ and call fill
 * when it runs short. readHead, readReply and readChunk build on these to parse a head, a
 * fixed-length, chunked or read-to-close body, and single chunks. MjpegReader stacks on readChunk:
 * it gathers chunk data in its own buffer and splits it into parts, so no other read may run on
 * the same client in between.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace brimal::api::test {

// Binds to loopback with sin_port left at zero so the kernel picks a free port, which getsockname
// then reads back. If any step fails, port_ stays 0.
TakenPort::TakenPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Listening without ever accepting means connections can queue against the port while nothing
  // answers them.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

TakenPort::~TakenPort() {
  if (fd_ >= 0) ::close(fd_);
}

using SteadyClock = std::chrono::steady_clock;

// Scans in order and returns the first match by case-insensitive name, or an empty string if none
// matches. Use has() to tell a missing header from an empty one.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiLower(k) == asciiLower(name)) return v;
  }
  return {};
}

bool HttpReply::has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiLower(k) == asciiLower(name)) return true;
  }
  return false;
}

std::string rawRequest(std::string_view method, std::string_view target, int port, std::string_view body,
                       std::string_view extraHeaders) {
  std::string out;
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  out += extraHeaders;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// A failed socket or connect leaves fd_ at -1, which connected() reports. Later reads then return
// false at once.
RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawClient::~RawClient() { close(); }

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. The
    // loop resends whatever part a short send left over.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::shrinkReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// Does at most one recv per call, appending up to 64 KiB to buf_. It returns false on timeout, on
// a poll error or at end of stream. eof_ stays set, so later calls return false at once.
bool RawClient::fill(SteadyClock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    // The remaining time is recomputed on each pass, so retries after EINTR never extend past the
    // deadline.
    auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
    if (left < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[64 * 1024];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

// Only CRLF ends a line, and the CRLF is dropped from the result. The bytes after it stay in buf_
// for the next read.
std::optional<std::string> RawClient::takeLine(SteadyClock::time_point deadline) {
  for (;;) {
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      auto line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Appends to out instead of replacing it, which lets readReply add a fixed-length body onto
// reply->body.
bool RawClient::takeBytes(std::size_t n, std::string& out, SteadyClock::time_point deadline) {
  while (buf_.size() < n) {
    if (!fill(deadline)) return false;
  }
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

// The head field keeps the exact lines received, including the final empty line. The status is the
// second space-separated word of the status line. A status line with fewer than two words, or a
// header line without a colon, yields no reply.
std::optional<HttpReply> RawClient::readHead(Millis wait) {
  auto deadline = SteadyClock::now() + wait;
  HttpReply reply;
  auto status = takeLine(deadline);
  if (!status) return std::nullopt;
  reply.head = *status + "\r\n";
  auto words = split(*status, " ");
  if (words.size() < 2) return std::nullopt;
  reply.status = std::atoi(words[1].c_str());
  for (;;) {
    auto line = takeLine(deadline);
    if (!line) return std::nullopt;
    reply.head += *line + "\r\n";
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    reply.headers.emplace_back(line->substr(0, colon), trimSpace(line->substr(colon + 1)));
  }
  return reply;
}

std::optional<HttpReply> RawClient::readReply(bool toHeadRequest, Millis wait) {
  auto deadline = SteadyClock::now() + wait;
  auto reply = readHead(wait);
  if (!reply) return std::nullopt;
  // A 1xx interim reply is skipped by reading the next head, with a fresh wait.
  if (reply->status / 100 == 1) return readReply(toHeadRequest, wait);  // 100 Continue
  // A reply to HEAD, a 204 and a 304 carry no body, so reading stops after the head.
  if (toHeadRequest || reply->status == 204 || reply->status == 304) return reply;
  if (asciiLower(reply->header("Transfer-Encoding")) == "chunked") {
    for (;;) {
      // Each chunk is read with the full wait anew. The empty final chunk ends the body, and
      // trailer lines are not read.
      auto chunk = readChunk(wait);
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return reply;
      reply->body += *chunk;
    }
  }
  if (reply->has("Content-Length")) {
    auto n = static_cast<std::size_t>(std::strtoull(reply->header("Content-Length").c_str(), nullptr, 10));
    if (!takeBytes(n, reply->body, deadline)) return std::nullopt;
    return reply;
  }
  // With neither chunking nor a length, the body is everything up to the close or the deadline,
  // including bytes already buffered.
  while (fill(deadline)) {
  }
  // buf_ is cleared after the move because a moved-from string's contents are unspecified.
  reply->body = std::move(buf_);
  buf_.clear();
  return reply;
}

std::optional<std::string> RawClient::readChunk(Millis wait) {
  auto deadline = SteadyClock::now() + wait;
  auto sizeLine = takeLine(deadline);
  if (!sizeLine) return std::nullopt;
  // The size line is read as hex, so "1a" gives 26 bytes. strtoull stops at the first non-hex
  // character.
  auto size = static_cast<std::size_t>(std::strtoull(sizeLine->c_str(), nullptr, 16));
  std::string data;
  if (!takeBytes(size, data, deadline)) return std::nullopt;
  std::string crlf;
  // Each chunk's data must be followed by CRLF. Anything else is treated as a broken reply.
  if (!takeBytes(2, crlf, deadline) || crlf != "\r\n") return std::nullopt;
  return data;
}

bool RawClient::closedWithin(Millis wait) {
  auto deadline = SteadyClock::now() + wait;
  while (fill(deadline)) buf_.clear();
  return eof_;
}

bool RawClient::quietFor(Millis wait) {
  auto before = buf_.size();
  fill(SteadyClock::now() + wait);
  // A single fill that adds no bytes and hits no end of stream means the connection stayed quiet
  // for the whole wait.
  return buf_.size() == before && !eof_;
}

bool MjpegReader::more(SteadyClock::time_point deadline) {
  if (ended_) return false;
  // The reader's deadline is turned into the remaining wait that readChunk expects.
  auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
  if (left.count() < 0) return false;
  auto chunk = client_.readChunk(left);
  if (!chunk) return false;
  // The empty chunk marks the end of the chunked response, so ended_ stops all later reads.
  if (chunk->empty()) {
    ended_ = true;
    return false;
  }
  data_ += *chunk;
  return true;
}

std::optional<MjpegPart> MjpegReader::next(Millis wait) {
  auto deadline = SteadyClock::now() + wait;
  std::size_t headEnd;
  // Gathers chunks until a whole part head, ending in a blank line, is buffered. A part head may
  // span several chunks.
  while ((headEnd = data_.find("\r\n\r\n")) == std::string::npos) {
    if (!more(deadline)) return std::nullopt;
  }
  MjpegPart part;
  auto lines = split(data_.substr(0, headEnd), "\r\n");
  part.boundaryLine = lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    part.headers[lines[i].substr(0, colon)] = trimSpace(lines[i].substr(colon + 1));
  }
  // A missing Content-Length reads as the empty string, which parses as 0.
  auto length = static_cast<std::size_t>(std::strtoull(part.headers["Content-Length"].c_str(), nullptr, 10));
  std::size_t bodyStart = headEnd + 4;
  // Waits for the body plus the CRLF after it. For example, a head ending at offset 100 with
  // length 9 needs 100 + 4 + 9 + 2 = 115 bytes.
  while (data_.size() < bodyStart + length + 2) {
    if (!more(deadline)) return std::nullopt;
  }
  part.data = data_.substr(bodyStart, length);
  // If CRLF does not follow the body, the reply counts as malformed. data_ is then left as it was.
  if (data_.compare(bodyStart + length, 2, "\r\n") != 0) return std::nullopt;
  // Drops the consumed part and its trailing CRLF, so the next boundary line starts data_.
  data_.erase(0, bodyStart + length + 2);
  return part;
}

}  // namespace brimal::api::test

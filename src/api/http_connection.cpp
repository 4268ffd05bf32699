#include "api/http_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "api/client_watcher.h"
#include "base/text.h"

namespace brimal::api {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

std::string_view sv(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

Error errnoError(const char* what, int err) { return Error(strformat("%s: %s", what, std::strerror(err))); }

int pollTimeoutMs(std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

// A blocking socket as a Beast SyncReadStream with a read deadline of its
// own, and gather writes. Shutting the socket down from another thread ends
// every wait on it.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void setReadDeadline(std::optional<TimePoint> deadline) { deadline_ = deadline; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() > 0) return readSome(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every byte of the pieces, with one system call when the socket
  // takes them all at once.
  Error writeAll(std::vector<iovec> vec) {
    std::size_t at = 0;
    while (at < vec.size()) {
      auto n = sendVec(vec.data() + at, std::min<std::size_t>(vec.size() - at, IOV_MAX));
      if (n < 0) return errnoError("write", errno);
      auto done = static_cast<std::size_t>(n);
      while (at < vec.size() && done >= vec[at].iov_len) {
        done -= vec[at].iov_len;
        ++at;
      }
      if (at < vec.size() && done > 0) {
        vec[at].iov_base = static_cast<char*>(vec[at].iov_base) + done;
        vec[at].iov_len -= done;
      }
    }
    return {};
  }

  // Waits, without a time limit, until input arrives or the connection ends.
  void waitReadable() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }

  // Reads what has arrived (at least one byte), waiting up to the read deadline.
  std::size_t readSome(char* buf, std::size_t len, error_code& ec) {
    for (;;) {
      int timeout = pollTimeoutMs(deadline_);
      if (deadline_ && timeout == 0 && Clock::now() >= *deadline_) {
        ec = net::error::timed_out;
        return 0;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (r == 0) continue;  // the deadline is checked again above
      auto n = ::recv(fd_, buf, len, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  ssize_t sendVec(iovec* vec, std::size_t count) {
    msghdr msg{};
    msg.msg_iov = vec;
    msg.msg_iovlen = count;
    for (;;) {
      auto n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  int fd_;
  std::optional<TimePoint> deadline_;
};

bool statusHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string reasonPhrase(int status) {
  return std::string(sv(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))));
}

}  // namespace

class Connection {
 public:
  Connection(int fd, std::uint64_t id, ConnectionHost& host, const ServerLimits& limits, TimePoint accepted)
      : fd_(fd), id_(id), host_(host), limits_(limits), accepted_(accepted), stream_(fd) {}

  void serve() {
    bool first = true;
    while (serveOne(first)) first = false;
    if (linger_) lingerClose();
  }

  const Context& context() {
    if (!ctx_) {
      ctx_ = Context::withCancel(host_.requestParent());
      // Unwatched (the watcher is out of resources), the request still ends
      // with the server's cut.
      watch_ = ClientWatcher::shared().watch(fd_, *ctx_);
    }
    return *ctx_;
  }

  Result<std::string> readBody(std::optional<std::uint64_t> limit) {
    if (bodyRead_) return body_;
    bodyRead_ = true;
    auto& parser = *parser_;
    if (!parser.is_done()) {
      auto length = parser.content_length();
      if (limit && length && *length > *limit) {
        closeAfter(true);
        body_ = Error("http: request body too large");
        return body_;
      }
      sendContinue();
      if (length) {
        // A body of known length goes straight into its string.
        body_ = readFixedBody(*length);
        if (body_.err) closeAfter(false);
        return body_;
      }
      if (limit) parser.body_limit(*limit);
      error_code ec;
      http::read(stream_, buffer_, parser, ec);
      if (ec) {
        closeAfter(ec == http::error::body_limit);
        body_ = Error(ec == http::error::body_limit ? std::string("http: request body too large") : ec.message());
        return body_;
      }
    }
    body_ = std::move(parser.get().body());
    return body_;
  }

  Result<std::string> readFixedBody(std::uint64_t length) {
    // Storage grows with the bytes that actually arrive, so a claimed length
    // alone never takes memory.
    constexpr std::uint64_t kFirstStep = 4 << 20;
    std::string body;
    std::size_t have = 0;
    try {
      body.resize(std::min(length, kFirstStep));
      have = std::min<std::size_t>(buffer_.size(), body.size());
      std::memcpy(body.data(), buffer_.data().data(), have);
      buffer_.consume(have);
      while (have < length) {
        if (have == body.size()) body.resize(std::min<std::uint64_t>(length, body.size() * 2));
        error_code ec;
        auto n = stream_.readSome(body.data() + have, body.size() - have, ec);
        if (ec) return Error(ec == net::error::eof ? std::string("unexpected EOF") : ec.message());
        have += n;
      }
    } catch (const std::exception&) {
      return Error("http: request body too large");
    }
    return body;
  }

  Error writePart(Response& res, std::initializer_list<std::string_view> pieces) {
    if (res.writeErr_) return res.writeErr_;
    std::size_t total = 0;
    for (auto p : pieces) total += p.size();
    std::string head;
    if (!res.headSent_) head = streamHead(res);
    std::string sizeLine;
    std::vector<iovec> vec;
    vec.reserve(pieces.size() + 3);
    auto add = [&](std::string_view s) {
      if (!s.empty()) vec.push_back(iovec{const_cast<char*>(s.data()), s.size()});
    };
    add(head);
    if (chunked_ && total > 0) {
      sizeLine = strformat("%zx\r\n", total);
      add(sizeLine);
    }
    for (auto p : pieces) add(p);
    if (chunked_ && total > 0) add("\r\n");
    if (vec.empty()) return {};
    res.headSent_ = true;
    if (auto err = stream_.writeAll(std::move(vec))) {
      res.writeErr_ = err;
      closeAfter(false);
      return err;
    }
    return {};
  }

 private:
  bool serveOne(bool first) {
    if (!first && buffer_.size() == 0) stream_.waitReadable();
    stream_.setReadDeadline((first ? accepted_ : Clock::now()) + limits_.readHeaderTimeout);
    parser_.emplace();
    parser_->header_limit(limits_.maxHeaderBytes);
    // No limit here; the routes that read a body set their own.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    http::read_header(stream_, buffer_, *parser_, ec);
    stream_.setReadDeadline(std::nullopt);
    if (ec) {
      if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return false;  // the client left, timed out or broke the connection
      }
      if (ec == http::error::header_limit) {
        writeBare(431, "431 Request Header Fields Too Large");
      } else {
        writeBare(400, "400 Bad Request");
      }
      return false;
    }

    auto& msg = parser_->get();
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    closeAfter_ = false;
    bodyRead_ = false;
    body_ = Result<std::string>();
    continueSent_ = false;
    expectContinue_ = version_ >= 11 && asciiLower(sv(msg[http::field::expect])) == "100-continue";

    Request req(*this);
    req.method_ = std::string(sv(msg.method_string()));
    if (!splitTarget(sv(msg.target()), req.path_, req.rawQuery_)) {
      writeBare(400, "400 Bad Request");
      return false;
    }
    req.query_ = parseQuery(req.rawQuery_);
    for (const auto& f : msg) req.headers_.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
    isHead_ = req.method_ == "HEAD";

    if (!host_.beginRequest(id_)) return false;
    Response res(*this);
    try {
      host_.serveHTTP(req, res);
    } catch (const std::exception&) {
      // A handler that failed unexpectedly: the connection is dropped without a reply.
      watch_.reset();
      ctx_.reset();
      host_.endRequest(id_);
      return false;
    }
    watch_.reset();
    ctx_.reset();
    finish(res);
    bool more = host_.endRequest(id_);
    return more && keepAlive_ && !closeAfter_;
  }

  void finish(Response& res) {
    if (res.streaming_) {
      if (!res.writeErr_) {
        if (!res.headSent_) writePart(res, {});
        if (chunked_ && !res.writeErr_) {
          static constexpr std::string_view last = "0\r\n\r\n";
          if (stream_.writeAll({iovec{const_cast<char*>(last.data()), last.size()}})) closeAfter(false);
        }
      }
      if (!chunked_) closeAfter(false);
      return;
    }
    if (!res.replied()) res.send(200);
    skipUnreadBody();

    res.deleteHeader("Content-Length");
    res.deleteHeader("Transfer-Encoding");
    res.deleteHeader("Connection");
    std::string head = headLines(version_, res);
    bool withBody = statusHasBody(res.status_);
    if (withBody) head += "Content-Length: " + std::to_string(res.body_.size()) + "\r\n";
    if (!keepAlive_ || closeAfter_) {
      head += "Connection: close\r\n";
    } else if (version_ < 11) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    std::vector<iovec> vec{iovec{head.data(), head.size()}};
    if (withBody && !isHead_ && !res.body_.empty()) vec.push_back(iovec{res.body_.data(), res.body_.size()});
    if (stream_.writeAll(std::move(vec))) closeAfter(false);
  }

  // Reads past a body that the route left unread so that the connection can
  // carry the next request; a body too long for that closes the connection.
  void skipUnreadBody() {
    if (bodyRead_ || parser_->is_done()) return;
    if (expectContinue_ && !continueSent_) {
      closeAfter(false);  // the client has not sent the body and waits for our word
      return;
    }
    auto length = parser_->content_length();
    if (length && *length > limits_.unreadBodyLimit) {
      closeAfter(true);
      return;
    }
    parser_->body_limit(limits_.unreadBodyLimit);
    error_code ec;
    http::read(stream_, buffer_, *parser_, ec);
    if (ec) closeAfter(ec == http::error::body_limit);
  }

  void sendContinue() {
    if (!expectContinue_ || continueSent_) return;
    continueSent_ = true;
    static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
    if (stream_.writeAll({iovec{const_cast<char*>(text.data()), text.size()}})) closeAfter(false);
  }

  std::string streamHead(Response& res) {
    chunked_ = version_ >= 11;
    res.deleteHeader("Content-Length");
    res.deleteHeader("Transfer-Encoding");
    if (!chunked_) {
      // An HTTP/1.0 client reads the stream until the connection closes.
      res.deleteHeader("Connection");
      closeAfter(false);
    }
    std::string head = headLines(version_, res);
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    return head;
  }

  // The status line and the header lines of a reply (without the empty line
  // that ends the head).
  static std::string headLines(unsigned version, const Response& res) {
    std::string head = "HTTP/1." + std::to_string(version >= 11 ? 1 : 0) + " " + std::to_string(res.status_) + " " +
                       reasonPhrase(res.status_) + "\r\n";
    for (const auto& [k, v] : res.headers_) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    return head;
  }

  // A reply to a request that could not be read; the connection ends after it.
  void writeBare(int status, std::string_view text) {
    Response res(*this);
    res.status_ = status;
    setCORSHeaders(res);
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    std::string head = headLines(11, res) + "Content-Length: " + std::to_string(text.size()) +
                       "\r\nConnection: close\r\n\r\n";
    (void)stream_.writeAll({iovec{head.data(), head.size()}, iovec{const_cast<char*>(text.data()), text.size()}});
    linger_ = true;
  }

  void closeAfter(bool inputPending) {
    closeAfter_ = true;
    if (inputPending) linger_ = true;
  }

  // Closes the sending side and drops what the client still sends for a
  // while, so that a client still writing its request reads our reply
  // instead of a connection reset.
  void lingerClose() {
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + limits_.lingerTimeout;
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      int timeout = pollTimeoutMs(deadline);
      if (timeout == 0) return;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      auto n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }

  int fd_;
  std::uint64_t id_;
  ConnectionHost& host_;
  const ServerLimits& limits_;
  TimePoint accepted_;
  SocketStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;

  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool closeAfter_ = false;
  bool linger_ = false;
  bool chunked_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyRead_ = false;
  Result<std::string> body_;
  std::optional<Context> ctx_;
  ClientWatcher::Watch watch_;
};

const Context& Request::context() { return conn_.context(); }

Result<std::string> Request::readBody(std::optional<std::uint64_t> limit) { return conn_.readBody(limit); }

Error Response::writePart(std::initializer_list<std::string_view> pieces) {
  if (!streaming_) return Error("not a streaming response");
  return conn_.writePart(*this, pieces);
}

void serveConnection(int fd, std::uint64_t connId, ConnectionHost& host, const ServerLimits& limits,
                     TimePoint accepted) {
  Connection conn(fd, connId, host, limits, accepted);
  conn.serve();
}

}  // namespace brimal::api

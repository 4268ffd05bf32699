#include "api/http_connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "api/client_watcher.h"
#include "api/socket.h"
#include "base/text.h"

namespace brimal::api {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

std::string_view sv(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// A socket as a Beast SyncReadStream whose reads wait up to a deadline or,
// for bodies, up to a limit without progress, and gather writes that end
// after the write limit without progress or when the request's context
// ends. Reads and writes try the socket first and wait only when it has
// nothing for them. Shutting the socket down from another thread ends every
// wait on it.
class SocketStream {
 public:
  SocketStream(int fd, Duration writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {}

  // Reads wait until `deadline` (none: without a limit).
  void setReadDeadline(std::optional<TimePoint> deadline) {
    deadline_ = deadline;
    stall_.reset();
  }
  // Reads wait up to `stall` each, and none past `whole`.
  void setReadStall(Duration stall, TimePoint whole) {
    deadline_.reset();
    stall_ = stall;
    whole_ = whole;
  }
  // A context whose end wakes a waiting writer (and ends the connection).
  void setWriteContext(const Context* ctx) { writeCtx_ = ctx; }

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
  Error writeAll(std::vector<sock::Piece> pieces) {
    std::size_t at = 0;
    std::optional<TimePoint> deadline;
    Subscription wake;
    bool waking = false;
    while (at < pieces.size()) {
      auto r = sock::sendSome(fd_, pieces.data() + at, pieces.size() - at);
      if (r.kind == sock::IoResult::failed) return Error(strformat("write: %s", std::strerror(r.error)));
      if (r.kind == sock::IoResult::done) {
        std::size_t done = r.bytes;
        if (done > 0) deadline.reset();  // progress: the write limit starts again
        while (at < pieces.size() && done >= pieces[at].size) {
          done -= pieces[at].size;
          ++at;
        }
        if (at < pieces.size() && done > 0) {
          pieces[at].data += done;
          pieces[at].size -= done;
        }
        continue;
      }
      // The client reads slower than we write: wait, within the write limit.
      if (!deadline) deadline = Clock::now() + writeTimeout_;
      if (writeCtx_ != nullptr && !waking) {
        int fd = fd_;
        wake = writeCtx_->onDone([fd] { sock::shutdownBoth(fd); });
        waking = true;
      }
      if (sock::waitWritable(fd_, deadline) == sock::Wait::timedOut) {
        return Error("write: the client reads nothing (write time limit)");
      }
    }
    return {};
  }

  // Waits until input arrives or the connection ends (true), or until
  // `deadline` (false).
  bool waitReadable(TimePoint deadline) { return sock::waitReadable(fd_, deadline) == sock::Wait::ready; }

  // Reads what has arrived (at least one byte), waiting up to the read limit.
  std::size_t readSome(char* buf, std::size_t len, error_code& ec) {
    std::optional<TimePoint> deadline = deadline_;
    for (;;) {
      auto r = sock::receiveSome(fd_, buf, len);
      switch (r.kind) {
        case sock::IoResult::done:
          return r.bytes;
        case sock::IoResult::ended:
          ec = net::error::eof;
          return 0;
        case sock::IoResult::failed:
          ec = error_code(r.error, boost::system::system_category());
          return 0;
        case sock::IoResult::wouldBlock:
          break;
      }
      if (stall_ && !deadline) deadline = std::min(Clock::now() + *stall_, whole_);
      if (sock::waitReadable(fd_, deadline) == sock::Wait::timedOut) {
        ec = net::error::timed_out;
        return 0;
      }
    }
  }

 private:
  int fd_;
  Duration writeTimeout_;
  std::optional<TimePoint> deadline_;
  std::optional<Duration> stall_;
  TimePoint whole_;
  const Context* writeCtx_ = nullptr;
};

sock::Piece piece(std::string_view s) { return sock::Piece{s.data(), s.size()}; }

bool statusHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string reasonPhrase(int status) {
  return std::string(sv(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))));
}

}  // namespace


bool ConnectionSlot::beginRequest() {
  std::lock_guard lock(mu_);
  if (closing_.load()) return false;
  active_ = true;
  return true;
}

void ConnectionSlot::setContext(const Context& ctx) {
  std::lock_guard lock(mu_);
  ctx_ = ctx;
}

bool ConnectionSlot::endRequest() {
  std::optional<Context> old;
  {
    std::lock_guard lock(mu_);
    active_ = false;
    old = std::move(ctx_);
    ctx_.reset();
  }
  return !closing_.load();
}

bool ConnectionSlot::endIfIdle() {
  std::lock_guard lock(mu_);
  if (active_) return false;
  sock::shutdownBoth(fd_);
  return true;
}

void ConnectionSlot::cut() {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  if (ctx) ctx->cancel();
  sock::shutdownBoth(fd_);
}

class Connection {
 public:
  Connection(ConnectionSlot& slot, ConnectionHost& host, const ServerLimits& limits, TimePoint accepted)
      : fd_(slot.fd()), slot_(slot), host_(host), limits_(limits), accepted_(accepted),
        stream_(slot.fd(), limits.writeTimeout) {}

  void serve() {
    bool first = true;
    while (serveOne(first)) first = false;
    if (linger_) lingerClose();
  }

  const Context& context() {
    if (!ctx_) {
      // Not linked to a parent: the server cuts a request through its slot.
      ctx_ = Context::withCancel(Context::background());
      slot_.setContext(*ctx_);
      // Registered once per connection. Unwatched (the watcher is out of
      // resources), the request still ends with the server's cut.
      if (!watchTried_) {
        watchTried_ = true;
        watch_ = ClientWatcher::shared().watch(fd_);
      }
      watch_.setContext(*ctx_);
      stream_.setWriteContext(&*ctx_);
    }
    return *ctx_;
  }

  Result<std::string> readBody(std::uint64_t limit, BodyBudget::Share* share) {
    if (bodyRead_) return bodyErr_ ? bodyErr_ : Error("http: request body already read");
    if (parser_->is_done()) {
      bodyRead_ = true;
      return std::string();
    }
    // Storage grows with the bytes that have arrived (to at most twice as
    // much, never beyond a claimed length), so a claimed length alone takes
    // next to nothing.
    constexpr std::uint64_t kFirstRoom = 8 << 10;
    constexpr std::size_t kPiece = 64 << 10;
    const auto claimed = parser_->content_length();
    std::string body;
    for (;;) {
      const std::size_t have = body.size();
      if (have == body.capacity() && !(claimed && have >= *claimed)) {
        std::uint64_t next = std::max<std::uint64_t>(kFirstRoom, 2 * body.capacity());
        if (claimed) next = std::min(next, *claimed);
        // The old storage and the new one while the bytes move over.
        if (share && !share->hold(body.capacity() + next)) {
          closeAfter(true);
          return endPieces(bodyBudgetBusy()).err;
        }
        try {
          std::string bigger;
          bigger.reserve(static_cast<std::size_t>(next));
          bigger.append(body);
          body.swap(bigger);
        } catch (const std::exception&) {
          closeAfter(true);
          return endPieces(Error("http: request body too large")).err;
        }
        if (share) share->hold(body.capacity());
      }
      const std::size_t room = std::min(body.capacity() - have, kPiece);
      if (room == 0) {  // the claimed length has all come: this call ends the body
        char end = 0;
        auto n = readBodyPart(&end, 1, limit);
        if (n.err) return n.err;
        return body;
      }
      body.resize(have + room);
      auto n = readBodyPart(body.data() + have, room, limit);
      if (n.err) return n.err;  // the failure stays for later calls
      body.resize(have + n.value);
      if (n.value == 0) return body;
    }
  }

  Result<std::size_t> readBodyPart(char* buf, std::size_t len, std::uint64_t limit) {
    if (bodyRead_) return bodyErr_ ? Result<std::size_t>(bodyErr_) : Result<std::size_t>(0);
    auto& parser = *parser_;
    if (!piecesStarted_) {
      piecesStarted_ = true;
      if (parser.is_done()) return endPieces({});
      if (auto length = parser.content_length()) pieceLength_ = *length;
      if (pieceLength_ && *pieceLength_ > limit) {
        closeAfter(true);
        return endPieces(Error("http: request body too large"));
      }
      sendContinue();
      startBodyClock();
      if (!pieceLength_) {
        parser.body_limit(limit);
        parser.on_chunk_body(chunkSink_);
      }
    }
    if (pieceLength_) {
      const std::uint64_t left = *pieceLength_ - piecesTaken_;
      if (left == 0) return endPieces({});
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
      std::size_t got = std::min(want, buffer_.size());
      if (got > 0) {
        std::memcpy(buf, buffer_.data().data(), got);
        buffer_.consume(got);
      } else {
        error_code ec;
        got = stream_.readSome(buf, want, ec);
        if (ec) {
          closeAfter(false);
          return endPieces(Error(ec == net::error::eof ? std::string("unexpected EOF") : ec.message()));
        }
      }
      piecesTaken_ += got;
      return got;
    }
    // A chunked body: the parser hands the chunks' data to chunkSink_.
    while (chunkAt_ == chunkData_.size()) {
      chunkData_.clear();
      chunkAt_ = 0;
      if (parser.is_done()) return endPieces({});
      error_code ec;
      http::read_some(stream_, buffer_, parser, ec);
      if (ec) {
        closeAfter(ec == http::error::body_limit);
        return endPieces(Error(ec == http::error::body_limit ? std::string("http: request body too large")
                                                             : ec.message()));
      }
    }
    const std::size_t n = std::min(len, chunkData_.size() - chunkAt_);
    std::memcpy(buf, chunkData_.data() + chunkAt_, n);
    chunkAt_ += n;
    return n;
  }

  Error writePart(Response& res, std::initializer_list<std::string_view> pieces) {
    if (res.writeErr_) return res.writeErr_;
    std::size_t total = 0;
    for (auto p : pieces) total += p.size();
    std::string head;
    if (!res.headSent_) head = streamHead(res);
    char sizeLine[24];
    std::vector<sock::Piece> vec;
    vec.reserve(pieces.size() + 3);
    auto add = [&](std::string_view s) {
      if (!s.empty()) vec.push_back(piece(s));
    };
    add(head);
    if (chunked_ && total > 0) add(std::string_view(sizeLine, std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", total)));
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
    if (!first && buffer_.size() == 0) {
      // An idle kept-alive connection: the next request has the idle limit
      // to begin, then the header limit from its first byte.
      if (!stream_.waitReadable(Clock::now() + limits_.idleTimeout)) return false;
    }
    stream_.setReadDeadline((first ? accepted_ : Clock::now()) + limits_.readHeaderTimeout);
    parser_.emplace();
    parser_->header_limit(limits_.maxHeaderBytes);
    // No limit here; the routes that read a body set their own.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    try {
      http::read_header(stream_, buffer_, *parser_, ec);
    } catch (const std::length_error&) {
      // A header field too long for the parser's fields (64 KiB).
      ec = http::error::header_limit;
    }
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
    bodyErr_ = {};
    piecesStarted_ = false;
    pieceLength_.reset();
    piecesTaken_ = 0;
    continueSent_ = false;
    bodyDeadline_.reset();
    expectContinue_ = version_ >= 11 && asciiLower(sv(msg[http::field::expect])) == "100-continue";

    Request req(*this);
    req.method_ = std::string(sv(msg.method_string()));
    if (!splitTarget(sv(msg.target()), req.path_, req.rawQuery_, &req.authority_)) {
      writeBare(400, "400 Bad Request");
      return false;
    }
    // HTTP/1.1 requires a Host header.
    if (version_ >= 11 && msg.find(http::field::host) == msg.end()) {
      writeBare(400, "400 Bad Request: missing required Host header");
      return false;
    }
    req.query_ = parseQuery(req.rawQuery_);
    for (const auto& f : msg) req.headers_.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
    isHead_ = req.method_ == "HEAD";

    if (!slot_.beginRequest()) return false;
    Response res(*this);
    bool served = true;
    try {
      host_.serveHTTP(req, res);
    } catch (const std::exception&) {
      // A handler that failed unexpectedly: the connection is dropped without a reply.
      served = false;
    }
    if (served) finish(res);
    endContext();
    bool more = slot_.endRequest();
    return served && more && keepAlive_ && !closeAfter_;
  }

  void endContext() {
    if (!ctx_) return;
    stream_.setWriteContext(nullptr);
    watch_.clearContext();
    ctx_.reset();
  }

  void finish(Response& res) {
    if (res.streaming_) {
      if (!res.writeErr_) {
        if (!res.headSent_) writePart(res, {});
        if (chunked_ && !res.writeErr_) {
          static constexpr std::string_view last = "0\r\n\r\n";
          if (stream_.writeAll({piece(last)})) closeAfter(false);
        }
      }
      if (!chunked_) closeAfter(false);
      return;
    }
    if (!res.replied() && ctx_ && ctx_->err()) {
      // The handler gave up without a word because its client left or the
      // server is closing: no reply, the connection ends.
      closeAfter(false);
      return;
    }
    if (!res.replied()) res.send(200);
    skipUnreadBody();

    res.deleteHeader("Content-Length");
    res.deleteHeader("Transfer-Encoding");
    res.deleteHeader("Connection");
    std::string head = headLines(version_, res);
    bool withBody = statusHasBody(res.status_);
    if (withBody) {
      head += "Content-Length: ";
      head += std::to_string(res.body_.size());
      head += "\r\n";
    }
    if (!keepAlive_ || closeAfter_) {
      head += "Connection: close\r\n";
    } else if (version_ < 11) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    std::vector<sock::Piece> vec{piece(head)};
    if (withBody && !isHead_ && !res.body_.empty()) vec.push_back(piece(res.body_));
    if (stream_.writeAll(std::move(vec))) closeAfter(false);
  }

  // Reads past a body that the route left unread so that the connection can
  // carry the next request; a body too long for that closes the connection.
  void skipUnreadBody() {
    if (bodyRead_) return;
    if (piecesStarted_) {
      skipUnreadPieces();
      return;
    }
    if (parser_->is_done()) return;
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
    startBodyClock();
    error_code ec;
    http::read(stream_, buffer_, *parser_, ec);
    if (ec) closeAfter(ec == http::error::body_limit);
  }

  // The end of a body read in pieces, complete or failed.
  Result<std::size_t> endPieces(Error err) {
    bodyRead_ = true;
    bodyErr_ = err;
    chunkData_.clear();
    chunkAt_ = 0;
    return err ? Result<std::size_t>(err) : Result<std::size_t>(0);
  }

  // The rest of a body that its route stopped reading part way.
  void skipUnreadPieces() {
    if (pieceLength_ && *pieceLength_ - piecesTaken_ > limits_.unreadBodyLimit) {
      closeAfter(true);
      return;
    }
    std::array<char, 16 * 1024> sink{};
    std::uint64_t skipped = 0;
    for (;;) {
      // Failures close the connection by themselves.
      auto n = readBodyPart(sink.data(), sink.size(), std::numeric_limits<std::uint64_t>::max());
      if (n.err || n.value == 0) return;
      skipped += n.value;
      if (skipped > limits_.unreadBodyLimit) {
        closeAfter(true);
        return;
      }
    }
  }

  // Body reads from now on: each within the stall limit, and the whole body
  // within its time limit from the first read of it.
  void startBodyClock() {
    if (!bodyDeadline_) bodyDeadline_ = Clock::now() + limits_.bodyReadTimeout;
    stream_.setReadStall(limits_.bodyStallTimeout, *bodyDeadline_);
  }

  void sendContinue() {
    if (!expectContinue_ || continueSent_) return;
    continueSent_ = true;
    static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
    if (stream_.writeAll({piece(text)})) closeAfter(false);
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
    std::string head = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(res.status_);
    head += ' ';
    head += reasonPhrase(res.status_);
    head += "\r\n";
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
    (void)stream_.writeAll({piece(head), piece(text)});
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
    sock::shutdownWrite(fd_);
    stream_.setReadDeadline(Clock::now() + limits_.lingerTimeout);
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      error_code ec;
      stream_.readSome(buf.data(), buf.size(), ec);
      if (ec) return;
    }
  }

  int fd_;
  ConnectionSlot& slot_;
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
  Error bodyErr_;  // how reading the body failed, once it is read
  std::optional<TimePoint> bodyDeadline_;
  // A body read in pieces: its announced length and the bytes handed out,
  // or for a chunked body the chunk data not yet handed out.
  bool piecesStarted_ = false;
  std::optional<std::uint64_t> pieceLength_;
  std::uint64_t piecesTaken_ = 0;
  std::string chunkData_;
  std::size_t chunkAt_ = 0;
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, error_code&)> chunkSink_ =
      [this](std::uint64_t, boost::beast::string_view data, error_code&) {
        chunkData_.append(data.data(), data.size());
        return data.size();
      };
  std::optional<Context> ctx_;
  bool watchTried_ = false;
  ClientWatcher::Watch watch_;
};

const Context& Request::context() { return conn_.context(); }

Result<std::string> Request::readBody(std::uint64_t limit, BodyBudget::Share* share) {
  return conn_.readBody(limit, share);
}

Result<std::size_t> Request::readBodyPart(char* buf, std::size_t len, std::uint64_t limit) {
  return conn_.readBodyPart(buf, len, limit);
}

Error Response::writePart(std::initializer_list<std::string_view> pieces) {
  if (!streaming_) return Error("not a streaming response");
  return conn_.writePart(*this, pieces);
}

void serveConnection(ConnectionSlot& slot, ConnectionHost& host, const ServerLimits& limits, TimePoint accepted) {
  Connection conn(slot, host, limits, accepted);
  conn.serve();
}

}  // namespace brimal::api

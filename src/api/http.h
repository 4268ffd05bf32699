// The request and response of one HTTP exchange as the route handlers see
// them, and the form-encoded query reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/body_budget.h"
#include "base/context.h"
#include "base/error.h"
#include "device/command_result.h"

namespace brimal::api {

// Request parameters: key to its values in the order they came.
using Params = device::Params;

// Reads a query string as form-encoded pairs: "+" is a blank, percent escapes
// are decoded, a pair that cannot be decoded (a bad escape, a ";") is dropped,
// a pair without "=" has the empty value, and a repeated key keeps every value.
Params parseQuery(std::string_view rawQuery);
// Splits a request target (a path, "*" or an absolute http(s) URL) into its
// percent-decoded path and its raw query, and for an absolute URL its
// authority (host and port) into `authority` when given; false for any other
// target or a bad escape.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery,
                 std::optional<std::string>* authority = nullptr);
// The key's first value, or the empty text when the key is absent (exact key match).
std::string firstValue(const Params& params, const std::string& key);

class Connection;

class Request {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method token exactly as sent ("GET", "get" and "PURGE" are three methods).
  const std::string& method() const { return method_; }
  // The decoded path, matched exactly by the route table.
  const std::string& path() const { return path_; }
  const std::string& rawQuery() const { return rawQuery_; }
  const Params& query() const { return query_; }
  // The authority of a target in absolute form ("GET http://host:port/path"),
  // which stands for the request's host; none for a path.
  const std::optional<std::string>& authority() const { return authority_; }
  // The first value of a header (name matched without regard to case), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Every value of a header, in the order sent.
  std::vector<std::string> headerValues(std::string_view name) const;

  // The request's cancellation context. It ends when the client goes away
  // (the connection is watched from the first call on), or when a closing
  // server cuts the request.
  const Context& context();

  // Reads the whole body and hands it over. A body longer than `limit` bytes,
  // one that stops arriving for the body stall limit or is not whole within
  // the body time limit fails (and the connection is closed after the reply).
  // Its storage grows with the bytes that arrive; with a `share`, the share
  // is made as large as that storage first, and a budget that has not that
  // much left fails the reading with bodyBudgetBusy(). A body is read once:
  // a later call fails (with the first call's failure, when it failed).
  Result<std::string> readBody(std::uint64_t limit, BodyBudget::Share* share = nullptr);
  // Reads the body in pieces instead, as they arrive: each call puts up to
  // `len` of its next bytes into `buf` and returns how many, 0 once the body
  // is complete. The same failures as readBody end it (each later call
  // returns the same outcome). What a route leaves unread is skipped as a
  // body that was never read is.
  Result<std::size_t> readBodyPart(char* buf, std::size_t len, std::uint64_t limit);

 private:
  friend class Connection;
  explicit Request(Connection& conn) : conn_(conn) {}

  Connection& conn_;
  std::string method_;
  std::string path_;
  std::string rawQuery_;
  std::optional<std::string> authority_;
  Params query_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// A header value that can never end its header line: every control byte
// (below 0x20, and 0x7F) becomes "_". Response::setHeader applies it.
std::string headerSafe(std::string_view text);

class Response {
 public:
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Sets a header, replacing every earlier value of the same name (names are
  // matched without regard to case). Headers set before the reply is sent go
  // out with it.
  void setHeader(std::string_view name, std::string value);
  void deleteHeader(std::string_view name);
  std::string header(std::string_view name) const;

  // Sends a complete reply (sent when the handler returns). Only the first
  // reply counts. A status without a body (204, 304) carries no body.
  void send(int status, std::string body = {});
  bool replied() const { return status_ != 0; }
  int status() const { return status_; }

  // Streaming: the status and headers go out with the first part. Each call
  // of writePart sends the pieces as one unit (one HTTP/1.1 chunk) with a
  // gather write. A failed write means the client is gone; every later write
  // fails at once. The stream is ended when the handler returns.
  void startStream(int status);
  Error writePart(std::initializer_list<std::string_view> pieces);
  bool streaming() const { return streaming_; }

 private:
  friend class Connection;
  explicit Response(Connection& conn) : conn_(conn) {}

  Connection& conn_;
  int status_ = 0;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool streaming_ = false;
  bool headSent_ = false;
  Error writeErr_;
};

// The cross-origin headers that every response carries.
void setCORSHeaders(Response& res);

}  // namespace brimal::api

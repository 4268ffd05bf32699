/*
 * Implements the query reader, the request-target splitter and the header and reply bookkeeping of
 * Request and Response. splitTarget yields the decoded path and the raw query, parseQuery turns
 * that raw query into Params, and firstValue picks one value out of them. Every header lookup goes
 * through a case-insensitive name comparison, and setHeader drops all earlier values of a name
 * before adding the new, control-free one. send and startStream record only the first reply,
 * because replied() turns true once the status is nonzero.
 */
#include "api/http.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "base/text.h"

namespace brimal::api {

namespace {

// Decodes percent escapes (and, in a form-encoded component, "+" as a
// blank); false on a malformed escape.
bool unescape(std::string_view in, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c == '%') {
      // An escape needs two more characters: in "a%4" i is 1 and the size 3, so it fails, while
      // "%41" passes.
      if (i + 2 >= in.size()) return false;
      int hi = hexDigitValue(in[i + 1]);
      int lo = hexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Two hex digits make one byte, e.g. "%2F" gives 2*16+15 = 47, a "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Header names compare without regard to ASCII case (and without copies).
bool sameName(std::string_view a, std::string_view b) {
  return boost::beast::iequals({a.data(), a.size()}, {b.data(), b.size()});
}

}  // namespace

Params parseQuery(std::string_view rawQuery) {
  Params params;
  std::string key;
  std::string value;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // An empty pair (from "&&" or a trailing "&") or one holding ";" is dropped whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // key and value are reused buffers; if either fails to decode, the pair is skipped and the
    // rest still read.
    if (!unescape(k, true, key) || !unescape(v, true, value)) continue;
    params[key].push_back(value);
  }
  return params;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery,
                 std::optional<std::string>* authority) {
  auto schemeEnd = target.find("://");
  if (!target.empty() && target[0] != '/' && target != "*") {
    if (schemeEnd == std::string_view::npos) return false;
    auto scheme = asciiLower(target.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return false;
    auto rest = target.substr(schemeEnd + 3);
    auto slash = rest.find_first_of("/?");
    if (authority != nullptr) *authority = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!target.empty() && target[0] == '?') {
      rawQuery = std::string(target.substr(1));
      path.assign(1, '/');
      return true;
    }
  }
  auto q = target.find('?');
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // The path is decoded without turning "+" into a blank; the query stays raw for parseQuery.
  return unescape(target.substr(0, q), false, path);
}

std::string firstValue(const Params& params, const std::string& key) {
  auto it = params.find(key);
  // A key present with no values also gives the empty text.
  if (it == params.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(), [&](const auto& h) { return sameName(h.first, name); });
}

std::vector<std::string> Request::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers_) {
    if (sameName(k, name)) out.push_back(v);
  }
  return out;
}

std::string headerSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '_';
  }
  return out;
}

void Response::setHeader(std::string_view name, std::string value) {
  // Deleting first means a replaced header moves to the end of the sent order.
  deleteHeader(name);
  headers_.emplace_back(std::string(name), headerSafe(value));
}

void Response::deleteHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return sameName(h.first, name); });
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (sameName(k, name)) return v;
  }
  return {};
}

void Response::send(int status, std::string body) {
  if (replied()) return;
  status_ = status;
  body_ = std::move(body);
}

void Response::startStream(int status) {
  if (replied()) return;
  status_ = status;
  streaming_ = true;
}

void setCORSHeaders(Response& res) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

}  // namespace brimal::api

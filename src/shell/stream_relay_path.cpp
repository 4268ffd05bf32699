#include "shell/stream_relay_path.h"

#include <algorithm>

#include "base/text.h"
#include "shell/page_files.h"

namespace brimal::shell {
namespace {

constexpr std::size_t kMaxSegment = 64;
constexpr std::size_t kMaxQuery = 512;
constexpr std::size_t kMaxStationDigits = 9;

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool unreserved(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// The machine id of a relay path as the page writes it (a URI component,
// encodeURIComponent's form): unreserved characters and "!'()*" as they are,
// every other byte as "%" and two hexadecimal digits. Nothing for any other
// form, a malformed escape included.
std::optional<std::string> decodeMachine(std::string_view s) {
  std::string id;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      id += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (unreserved(c) || c == '!' || c == '\'' || c == '(' || c == ')' || c == '*') {
      id += c;
    } else {
      return std::nullopt;
    }
  }
  return id;
}

// The machine id as one path segment of the API: unreserved characters as
// they are, every other byte escaped.
std::string encodeMachine(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : id) {
    if (unreserved(c)) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// A machine id the API can take as one path segment: not empty, not too
// long, no "/" (the API splits its path after decoding it), not only dots
// (no "." or ".."), and never "internal", which names the API's own routes.
bool relayableMachine(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSegment && id.find('/') == std::string_view::npos &&
         !std::all_of(id.begin(), id.end(), [](char c) { return c == '.'; }) && id != "internal";
}

bool stationSegment(std::string_view s) {
  if (s == "camera") return true;
  return !s.empty() && s.size() <= kMaxStationDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names, values and their separators as the page writes them: no spaces,
// controls, fragments or path characters.
bool plainQuery(std::string_view q) {
  return q.size() <= kMaxQuery && std::all_of(q.begin(), q.end(), [](char c) {
           return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '=' || c == '&' || c == '%' || c == '+' ||
                  c == ',';
         });
}

// The part of a page URL after its origin; nothing when not the page's.
std::optional<std::string_view> pagePath(std::string_view url) {
  if (!isPageURL(url)) return std::nullopt;
  return url.substr(kPageOrigin.size());
}

}  // namespace

bool isStreamRelayURL(std::string_view url) {
  auto rest = pagePath(url);
  return rest && rest->starts_with(kStreamRelayPrefix);
}

std::optional<std::string> streamRelayTarget(std::string_view url) {
  auto rest = pagePath(url);
  if (!rest || !rest->starts_with(kStreamRelayPrefix)) return std::nullopt;
  std::string_view tail = rest->substr(kStreamRelayPrefix.size());
  if (tail.find('#') != std::string_view::npos) return std::nullopt;
  std::string_view path = tail, query;
  if (auto mark = tail.find('?'); mark != std::string_view::npos) {
    path = tail.substr(0, mark);
    query = tail.substr(mark + 1);
  }
  auto first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto machine = decodeMachine(path.substr(0, first));
  std::string_view station = path.substr(first + 1, second - first - 1);
  std::string_view last = path.substr(second + 1);
  if (!machine || !relayableMachine(*machine) || !stationSegment(station) || last != "stream.mjpeg" ||
      !plainQuery(query)) {
    return std::nullopt;
  }
  std::string target(kStreamRelayUpstream);
  target += '/';
  target += encodeMachine(*machine);
  target += path.substr(first);
  if (!query.empty()) {
    target += '?';
    target += query;
  }
  return target;
}

}  // namespace brimal::shell

#include "shell/stream_relay_path.h"

#include <algorithm>

#include "shell/page_files.h"

namespace brimal::shell {
namespace {

constexpr std::size_t kMaxSegment = 64;
constexpr std::size_t kMaxQuery = 512;
constexpr std::size_t kMaxStationDigits = 9;

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters, digits, "-", "_" and "."; not only dots (no "." or "..").
bool plainToken(std::string_view s) {
  if (s.empty() || s.size() > kMaxSegment) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; })) {
    return false;
  }
  return !std::all_of(s.begin(), s.end(), [](char c) { return c == '.'; });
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
  std::string_view machine = path.substr(0, first);
  std::string_view station = path.substr(first + 1, second - first - 1);
  std::string_view last = path.substr(second + 1);
  // "internal" names the API's own routes, never a machine.
  if (!plainToken(machine) || machine == "internal" || !stationSegment(station) || last != "stream.mjpeg" || !plainQuery(query)) {
    return std::nullopt;
  }
  std::string target(kStreamRelayUpstream);
  target += '/';
  target += path;
  if (!query.empty()) {
    target += '?';
    target += query;
  }
  return target;
}

}  // namespace brimal::shell

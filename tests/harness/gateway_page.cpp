#include "harness/gateway_page.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "shell/page_files.h"

namespace brimal::harness {
namespace fs = std::filesystem;

namespace {

// Percent-decodes one path segment; nothing for a bad escape or an encoded
// separator or NUL.
std::optional<std::string> decodeSegment(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // An escape needs two characters after the percent sign, so "%4" at the end fails, while
      // "%41" decodes to 'A'.
      if (i + 2 >= raw.size()) return std::nullopt;
      const int hi = hexDigitValue(raw[i + 1]), lo = hexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      // A decoded '/' (from "%2F"), a backslash or NUL is refused so that one segment cannot act
      // as several.
      if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
      i += 2;
    } else if (c == '\\') {
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

// Escapes only what is needed to place text inside a double-quoted HTML attribute.
std::string escapeAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> pageFileFor(const fs::path& pageDir, std::string_view target) {
  // The query and fragment are dropped first, so "/app.js?v=1" looks up "/app.js".
  if (auto end = target.find_first_of("?#"); end != std::string_view::npos) target = target.substr(0, end);
  if (target.empty() || target.front() != '/') return std::nullopt;
  if (target == "/") target = "/index.html";
  fs::path file = pageDir;
  for (const auto& raw : split(target.substr(1), "/")) {
    auto segment = decodeSegment(raw);
    // Empty segments (from "//" or a trailing slash) are refused, and a leading dot rules out ".",
    // ".." and hidden files.
    if (!segment || segment->empty() || segment->front() == '.') return std::nullopt;
    file /= *segment;
  }
  std::error_code ec;
  // canonical resolves links and fails on a missing path, so a file that does not exist yields
  // nothing.
  const fs::path root = fs::canonical(pageDir, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // The real location must lie inside the page folder: a link that leads out is refused.
  auto [rootEnd, realAt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  // The first test fails when the real path does not start with the root, and the second when the
  // real path is the root itself.
  if (rootEnd != root.end() || realAt == real.end()) return std::nullopt;
  return real;
}

std::optional<std::string> withStandinScript(std::string_view html, std::string_view apiAddress) {
  // Only the exact tag "<head>" is matched; a head tag with attributes gives nothing.
  const auto head = html.find("<head>");
  if (head == std::string_view::npos) return std::nullopt;
  std::string tag = "\n    <script src=\"/bridge-standin.js\"";
  if (!apiAddress.empty()) tag += " data-api-address=\"" + escapeAttribute(apiAddress) + "\"";
  tag += "></script>";
  // 6 is the length of "<head>", so the script is inserted just after the opening tag.
  const auto at = head + 6;
  return std::string(html.substr(0, at)) + tag + std::string(html.substr(at));
}

std::string pageContentType(const fs::path& file) {
  std::string type(shell::contentTypeFor(file.filename().string()));
  // For example, "text/html" becomes "text/html; charset=utf-8".
  if (startsWith(type, "text/") || type == "application/json") type += "; charset=utf-8";
  return type;
}

}  // namespace brimal::harness

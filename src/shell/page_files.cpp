/*
 * Serves the page built into the executable. It finds an embedded file by its request path, picks
 * a content type from the file name's extension, and tells whether a URL belongs to the page's own
 * origin.
 */
#include "shell/page_files.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace brimal::shell {

const PageFile* findPageFile(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  // Linear scan with an exact, case-sensitive match; paths are not normalised, so "/./index.html"
  // finds nothing.
  for (const auto& file : pageFiles()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"},  {".map", "application/json"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},          {".webp", "image/webp"},
      {".ico", "image/x-icon"},       {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},           {".otf", "font/otf"},           {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  std::string ext;
  // A dot only counts when no slash follows it: "/assets.v2/app" has no extension and gets the
  // octet-stream fallback.
  if (auto dot = path.rfind('.'); dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    // Lower-cased so that "logo.PNG" still maps to image/png.
    ext = asciiLower(path.substr(dot));
  }
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

bool isPageURL(std::string_view url) {
  // Scheme and host compare without regard to case; the path must follow the
  // host directly, so "app://main.evil/" and "app://main@x/" are outside.
  if (url.size() < kPageOrigin.size()) return false;
  if (asciiLower(url.substr(0, kPageOrigin.size())) != kPageOrigin) return false;
  auto rest = url.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace brimal::shell

// The built page carried inside the executable, served to the web view from
// memory under the page's own origin.
#pragma once

#include <span>
#include <string_view>

namespace brimal::shell {

// The scheme and host the page is served from; its origin is the only page
// origin the local HTTP API accepts besides loopback ones.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://main";
inline constexpr std::string_view kPageURL = "app://main/";

struct PageFile {
  std::string_view path;  // "/index.html", "/assets/index.js"
  std::string_view bytes;
};

// Every file of the built page (generated at build time).
std::span<const PageFile> pageFiles();

// The file for a request path: "/" and "" are "/index.html"; null when the
// page has no such file.
const PageFile* findPageFile(std::string_view path);

// The content type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view path);

// True for a URL of the page's own origin ("app://main/..."); everything else
// is outside the page.
bool isPageURL(std::string_view url);

}  // namespace brimal::shell

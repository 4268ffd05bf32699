// The page as the bridge gateway serves it: the built page's files from one
// folder, its index.html with the stand-in bridge script put first, and the
// stand-in script itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimal::harness {

// The file under `pageDir` that a request path names, or nothing when the
// path is not a plain one: a query or fragment is dropped, "/" is
// "/index.html", and a path with an empty, "." or ".." segment, a hidden
// name, an encoded slash, backslash or NUL, or a bad escape names nothing, as
// does any path whose real location (symbolic links followed) is outside
// `pageDir` or is not a regular file.
std::optional<std::filesystem::path> pageFileFor(const std::filesystem::path& pageDir, std::string_view target);

// index.html with `<script src="/bridge-standin.js" data-api-address="...">`
// right after `<head>` (before every script of the page); without an address
// the tag carries none. Nothing when the page has no `<head>`.
std::optional<std::string> withStandinScript(std::string_view html, std::string_view apiAddress);

// The content type of a page file, by its extension; texts are UTF-8.
std::string pageContentType(const std::filesystem::path& file);

}  // namespace brimal::harness

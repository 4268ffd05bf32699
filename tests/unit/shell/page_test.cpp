// The page as the shell serves it: files, content types, the page's own
// origin, and the scripts put into the page.
#include <gtest/gtest.h>

#include "shell/page_files.h"
#include "shell/page_script.h"

namespace brimal::shell {
namespace {

// The root and "/index.html" must give back the very same table entry, which holds the element
// with id "app"; unknown files and any path with "..", even one that would lead back to the index,
// get nullptr.
TEST(PageFiles, IndexIsServedForTheRoot) {
  const PageFile* index = findPageFile("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(findPageFile("/index.html"), index);
  EXPECT_NE(index->bytes.find("<div id=\"app\""), std::string_view::npos);
  EXPECT_EQ(findPageFile("/nope.js"), nullptr);
  // The lookup does no path resolution: "/../index.html" is refused rather than treated as
  // "/index.html".
  EXPECT_EQ(findPageFile("/../index.html"), nullptr);
  // Every path in the table is absolute, so a request path can be matched against it without
  // adding a slash.
  for (const auto& file : pageFiles()) {
    EXPECT_TRUE(file.path.starts_with("/")) << file.path;
  }
}

// The type comes from the extension, matched without regard to case ("a.SVG" is SVG); the dot in
// the folder "assets.d" is not an extension, so an extensionless file falls back to
// application/octet-stream.
TEST(PageFiles, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},      {"/assets/index.js", "text/javascript"}, {"/assets/index.css", "text/css"},
      {"/assets/a.SVG", "image/svg+xml"}, {"/assets/f.woff2", "font/woff2"},      {"/a.png", "image/png"},
      {"/x.map", "application/json"},     {"/assets.d/noext", "application/octet-stream"},
      {"/a.wasm", "application/wasm"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.path), c.type) << c.path;
}

// Scheme and host are compared without case, and path and query don't matter, but the host must be
// exactly "main": "main.evil", a "main@" user part, "mainx", another scheme, an app URL inside
// another URL's path and the empty string are all refused.
TEST(PageFiles, OnlyThePageOriginIsThePage) {
  struct Case {
    const char* url;
    bool page;
  } cases[] = {
      {"app://main/", true},          {"app://main", true},           {"APP://Main/assets/index.js", true},
      {"app://main/?x=1", true},      {"app://main.evil/", false},    {"app://main@evil/", false},
      {"app://mainx/", false},        {"http://main/", false},        {"https://example.com/app://main/", false},
      {"about:blank", false},         {"", false},                    {"app://other/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPageURL(c.url), c.page) << c.url;
  // The origin has no trailing slash.
  EXPECT_EQ(kPageOrigin, "app://main");
}

// The object-to-method map is written into the script as JSON, in place of the "__OBJECTS__"
// placeholder, which must not remain.
TEST(PageScript, ObjectsAndMethodsAreData) {
  auto script = injectedScript({{"App", {"GetAppStatus", "ListDevices"}}, {"PreviewApp", {"GetPreviewConfig"}}});
  EXPECT_NE(script.find(R"({"App":["GetAppStatus","ListDevices"],"PreviewApp":["GetPreviewConfig"]})"),
            std::string::npos);
  EXPECT_EQ(script.find("__OBJECTS__"), std::string::npos);
  // A method name cannot close the script or break out of its string.
  auto hostile = injectedScript({{"App", {"x\"]});alert(1);//</script>"}}});
  EXPECT_EQ(hostile.find("</script>"), std::string::npos);
  EXPECT_NE(hostile.find(R"({"App":["x\"]});alert(1);//\u003c/script\u003e"]})"), std::string::npos);
}

// Both the event name and its payload become JavaScript string literals, and the call only runs if
// window.__brimalEmit exists.
TEST(PageScript, EventsTravelAsStringLiterals) {
  EXPECT_EQ(eventScript("camera:capture", R"({"requestId":"r1"})"),
            R"(window.__brimalEmit && window.__brimalEmit("camera:capture", "{\"requestId\":\"r1\"}");)");
  // A quote in the name is escaped; the payload has no quote, so its ");alert(2" stays inert text
  // inside its literal.
  auto hostile = eventScript("x\");alert(1);//", "1);alert(2");
  EXPECT_EQ(hostile, R"(window.__brimalEmit && window.__brimalEmit("x\");alert(1);//", "1);alert(2");)");
  // Even a payload with U+2028 and "</script>" never yields "</script>" in the script.
  EXPECT_EQ(eventScript("e", "\"\u2028</script>\"").find("</script>"), std::string::npos);
}

}  // namespace
}  // namespace brimal::shell

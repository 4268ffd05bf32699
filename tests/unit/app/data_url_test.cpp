/*
 * Table test for decodeDataURL. Everything before the first comma is ignored, and the rest is
 * base64 with CR and LF skipped. Input without a comma gives the format error, and invalid base64
 * gives the decoding error with the byte offset. For ",aGk=," the payload is "aGk=,", so the split
 * happens at the first comma, and decoding fails at byte 3.
 */
#include "app/data_url.h"

#include <gtest/gtest.h>

namespace brimal::app {
namespace {

TEST(DecodeDataURL, Table) {
  struct Case {
    std::string in;
    std::string bytes;
    std::string err;
  } cases[] = {
      {"data:image/png;base64,iVBORw0K", "\x89PNG\r\n", ""},
      {"anything at all,aGk=", "hi", ""},
      {"data:image/png;base64,", "", ""},
      {"data:,aG\nk=", "hi", ""},
      {"data:,aG\r\nk=", "hi", ""},
      {",aGk=,", "", "截图数据解码失败: illegal base64 data at input byte 3"},
      {"iVBORw0K", "", "截图数据格式无效"},
      {"", "", "截图数据格式无效"},
      {"data:,aGk", "", "截图数据解码失败: illegal base64 data at input byte 3"},
      {"data:,a*k=", "", "截图数据解码失败: illegal base64 data at input byte 1"},
  };
  // When an error is expected, only its text is compared and the value is left unchecked.
  for (const auto& c : cases) {
    auto r = decodeDataURL(c.in);
    EXPECT_EQ(r.err.text(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(r.value, c.bytes) << c.in;
    }
  }
}

}  // namespace
}  // namespace brimal::app

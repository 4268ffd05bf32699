/*
 * Checks encodeJSON's exact output under every locale: strings escape the HTML-sensitive
 * characters, control characters and U+2028/U+2029 and replace each invalid UTF-8 byte with
 * U+FFFD; integers print exactly, doubles in short form and non-finite ones as null; plain json
 * objects sort keys by byte, ordered_json keeps insertion order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_writer.h"
#include "base/text.h"
#include "unit/every_locale.h"

namespace brimal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Every table runs under the "C" locale and under a comma-decimal one.
class JsonWriter : public brimal::test::EveryLocale {};
BRIMAL_EVERY_LOCALE(JsonWriter);

TEST_P(JsonWriter, Strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"机器未连接", "\"机器未连接\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00e9\U0001F600", "\"\u00e9\U0001F600\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      // A cut-off three-byte sequence: every invalid byte gets its own mark.
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      // Surrogate halves and overlong forms are not valid UTF-8.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  // quote(c.in) keeps a failing input readable in the message even when it holds control or
  // invalid bytes.
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(json(c.in)), c.want) << quote(c.in);
}

TEST_P(JsonWriter, Numbers) {
  struct Case {
    json in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {-1.0, "-1"},
      {0.5, "0.5"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {0.12341, "0.12341"},
      {2.5, "2.5"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {-0.0, "-0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // Doubles take exponent form from 1e21 up and below 1e-6, so 1e20 prints all its digits and
  // 0.000001 stays plain; 1.0 prints as 1 and -0.0 keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.in), c.want) << c.in.dump();
}

TEST_P(JsonWriter, MapsSortByteOrderRecordsKeepFieldOrder) {
  json map = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"ab", 5}};
  // Byte order puts uppercase before lowercase and the two-byte é after every ASCII key: B, a, ab,
  // b, é.
  EXPECT_EQ(encodeJSON(map), R"({"B":3,"a":2,"ab":5,"b":1,"é":4})");

  ordered_json record;
  record["ok"] = false;
  record["message"] = "x";
  record["data"] = ordered_json::object();
  record["data"]["z"] = "1";
  record["data"]["a"] = "2";
  record["list"] = ordered_json::array({1, "two", nullptr, true});
  EXPECT_EQ(encodeJSON(record), R"({"ok":false,"message":"x","data":{"z":"1","a":"2"},"list":[1,"two",null,true]})");

  EXPECT_EQ(encodeJSON(json::object()), "{}");
  EXPECT_EQ(encodeJSON(json::array()), "[]");
  EXPECT_EQ(encodeJSON(json{{"k<", "v&"}}), R"({"k\u003c":"v\u0026"})");
}

}  // namespace
}  // namespace brimal

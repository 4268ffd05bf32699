/*
 * Checks SHA-256 hex digests and a base64 codec: encoding pads to whole four-character groups,
 * decoding round-trips arbitrary bytes, skips CR and LF, and reports the byte offset of the first
 * input it rejects.
 */
#include <gtest/gtest.h>

#include "base/hashing.h"

namespace brimal {
namespace {

TEST(Hashing, Sha256) {
  // Full lowercase 64-digit digests of the empty input and of "abc".
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The id of the default enhanced stream of station 3 on machine ABC123.
  EXPECT_EQ(sha256Hex("ABC123|3|false|enhanced|jpeg|false|15|85|0.0000|-1.0000|1.0000|-1.0000|-1.0000").substr(0, 16),
            "c8b36d4ce928051f");
}

TEST(Hashing, Base64RoundTrip) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x89PNG\r\n\x1a\n\0\xff", 10), "iVBORw0KGgoA/w=="},
  };
  // The last case is built with an explicit length so its NUL and high bytes survive, showing the
  // codec carries binary data unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    auto back = base64Decode(c.encoded);
    ASSERT_FALSE(back.err) << c.encoded << ": " << back.err.text();
    EXPECT_EQ(back.value, c.plain);
  }
}

TEST(Hashing, Base64DecodeRules) {
  // Line breaks between groups and at the end are dropped, but a space is not, as the "Zm 9v" case
  // shows.
  auto wrapped = base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_FALSE(wrapped.err);
  EXPECT_EQ(wrapped.value, "foobar");

  struct Case {
    std::string in, err;
  } bad[] = {
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zg", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v-_==", "illegal base64 data at input byte 4"},
  };
  // Each offset is where decoding gives up: "Zm9" fails at byte 3, the end of a group one
  // character short, and "Zm9v-_==" at byte 4, since only the standard alphabet is read.
  for (const auto& c : bad) {
    auto r = base64Decode(c.in);
    EXPECT_EQ(r.err.text(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace brimal

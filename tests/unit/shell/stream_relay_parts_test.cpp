// The relay keeps only the frame of the newest whole part of a stream for the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/stream_relay_parts.h"

namespace brimal::shell {
namespace {

// Builds one part of the multipart stream: boundary line, JPEG type, a Content-Length equal to the
// body size, a frame id, a blank line, the body and a closing CRLF; part("ab", 7) declares length
// 2 and id 7.
std::string part(const std::string& body, int id = 1) {
  return "--brimal-frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-Brimal-Frame-Id: " + std::to_string(id) + "\r\n\r\n" + body + "\r\n";
}

StreamFrame jpeg(const std::string& bytes) { return {"image/jpeg", bytes}; }

// Feeds `stream` in chunks of `chunk` bytes, the page taking a frame after
// each chunk; the frames it took.
std::vector<StreamFrame> taken(const std::string& stream, std::size_t chunk) {
  NewestStreamPart parts("brimal-frame");
  std::vector<StreamFrame> got;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    // Chunks split the stream at any byte, even inside a boundary or header, and every push must
    // still succeed.
    EXPECT_TRUE(parts.push(std::string_view(stream).substr(at, chunk)));
    if (auto p = parts.take()) got.push_back(*p);
  }
  return got;
}

TEST(NewestStreamPart, WholeFramesInAnyChunks) {
  // b's body holds a CRLF and the boundary text itself, so it is only read whole if its
  // Content-Length is trusted over the boundary; c has an empty body.
  const std::string a = part("frame-a", 1), b = part("frame-b\r\n--brimal-frame\r\n", 2), c = part("", 3);
  // A part's own type, whatever the case of its header's name; none without one.
  const std::string png = "--brimal-frame\r\ncontent-TYPE:  image/png \r\nContent-Length: 3\r\n\r\nPNG\r\n";
  const std::string bare = "--brimal-frame\r\nContent-Length: 4\r\n\r\nbare\r\n";
  const std::vector<StreamFrame> all{jpeg("frame-a"), jpeg("frame-b\r\n--brimal-frame\r\n"), jpeg(""),
                                     {"image/png", "PNG"}, {"", "bare"}};
  // At any chunk size the last frame taken is the bare one; only with 1-byte chunks does each part
  // finish in its own push, so all five frames are taken in order.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{4096}}) {
    EXPECT_EQ(taken(a + b + c + png + bare, chunk).back(), all.back()) << chunk;
    if (chunk == 1) {
      EXPECT_EQ(taken(a + b + c + png + bare, chunk), all);
    }
  }
}

TEST(NewestStreamPart, APartNotTakenIsDroppedWholeForANewerOne) {
  NewestStreamPart parts("brimal-frame");
  // The third part is cut after 20 bytes, so only "one" and "two" are whole; "one" is replaced
  // unread by "two".
  ASSERT_TRUE(parts.push(part("one", 1) + part("two", 2) + part("three", 3).substr(0, 20)));
  EXPECT_EQ(parts.take(), jpeg("two"));
  EXPECT_EQ(parts.take(), std::nullopt);
  // "three" completes but is replaced by "four" before any take, so two parts, "one" and "three",
  // were dropped.
  ASSERT_TRUE(parts.push(part("three", 3).substr(20) + part("four", 4)));
  EXPECT_EQ(parts.take(), jpeg("four"));
  EXPECT_EQ(parts.dropped(), 2u);
}

// A 300000-byte part and a 1000-byte part are pushed 200 times in 65536-byte chunks; memory held
// stays bounded instead of growing with the stream.
TEST(NewestStreamPart, HoldsNoMoreThanItsLargestPartAndAChunk) {
  NewestStreamPart parts("brimal-frame");
  const std::string stream = part(std::string(300000, 'x')) + part(std::string(1000, 'y'));
  std::size_t most = 0;
  for (int round = 0; round < 200; ++round) {
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
      ASSERT_TRUE(parts.push(std::string_view(stream).substr(at, 65536)));
      most = std::max(most, parts.held());
    }
  }
  EXPECT_LE(most, 2 * (300000 + 200 + 65536));
  EXPECT_EQ(parts.take(), jpeg(std::string(1000, 'y')));
}

TEST(NewestStreamPart, BrokenStreams) {
  // Each is refused: bytes before the first boundary, another boundary, no Content-Length, a
  // length that is not a plain integer, negative or too large, a header without a colon, and a
  // body longer than its declared length.
  const char* cases[] = {
      "hello\r\n--brimal-frame\r\n",
      "--other-frame\r\n",
      "--brimal-frame\r\nContent-Type: image/jpeg\r\n\r\nabc\r\n",
      "--brimal-frame\r\nContent-Length: 1e3\r\n\r\n",
      "--brimal-frame\r\nContent-Length: -3\r\n\r\n",
      "--brimal-frame\r\nContent-Length: 99999999999\r\n\r\n",
      "--brimal-frame\r\nContent-Length 3\r\n\r\nabc\r\n",
      "--brimal-frame\r\nContent-Length: 1\r\n\r\nabc\r\n",
  };
  for (const char* stream : cases) {
    NewestStreamPart parts("brimal-frame");
    EXPECT_FALSE(parts.push(stream)) << stream;
  }
  // A part larger than maxPartBytes is refused as soon as its length is read: 11 exceeds 10.
  NewestStreamPart parts("brimal-frame", {.maxPartBytes = 10});
  EXPECT_FALSE(parts.push("--brimal-frame\r\nContent-Length: 11\r\n\r\n"));
  NewestStreamPart endless("brimal-frame");
  // An unfinished header block of 8016 bytes is still accepted, but 8416 is refused, so header
  // bytes have a limit between those totals.
  EXPECT_TRUE(endless.push("--brimal-frame\r\n" + std::string(8000, 'h')));
  EXPECT_FALSE(endless.push(std::string(400, 'h')));
}

}  // namespace
}  // namespace brimal::shell

// Which page addresses the preview windows' stream relay forwards to the
// local API, and to which address.
#include <gtest/gtest.h>

#include "shell/stream_relay_path.h"

namespace brimal::shell {
namespace {

TEST(StreamRelayPath, AcceptedAndRefused) {
  struct Case {
    const char* url;
    const char* target;  // null: refused
  } cases[] = {
      {"app://main/stream-relay/A1B2C3/3/stream.mjpeg?mode=enhanced&format=jpeg&quality=88&native=1&fps=12&preview=1765",
       "http://127.0.0.1:9099/A1B2C3/3/stream.mjpeg?mode=enhanced&format=jpeg&quality=88&native=1&fps=12&preview=1765"},
      {"app://main/stream-relay/A1B2C3/0/stream.mjpeg", "http://127.0.0.1:9099/A1B2C3/0/stream.mjpeg"},
      {"app://main/stream-relay/A1B2C3/3/stream.mjpeg?", "http://127.0.0.1:9099/A1B2C3/3/stream.mjpeg"},
      {"app://main/stream-relay/A1B2C3/camera/stream.mjpeg?fps=15&quality=95",
       "http://127.0.0.1:9099/A1B2C3/camera/stream.mjpeg?fps=15&quality=95"},
      {"APP://MAIN/stream-relay/m_1.x-2/12/stream.mjpeg", "http://127.0.0.1:9099/m_1.x-2/12/stream.mjpeg"},
      // Machine ids beyond plain characters, as the page encodes them: relayed
      // escaped anew (upper-case escapes; "!'()*" escaped too).
      {"app://main/stream-relay/A%20B/3/stream.mjpeg", "http://127.0.0.1:9099/A%20B/3/stream.mjpeg"},
      {"app://main/stream-relay/%e6%9c%ba%E5%8F%B0/3/stream.mjpeg",
       "http://127.0.0.1:9099/%E6%9C%BA%E5%8F%B0/3/stream.mjpeg"},
      {"app://main/stream-relay/it's(1)*!~/3/stream.mjpeg", "http://127.0.0.1:9099/it%27s%281%29%2A%21~/3/stream.mjpeg"},
      {"app://main/stream-relay/%41%7E%3A%40%3F%23%25/camera/stream.mjpeg",
       "http://127.0.0.1:9099/A~%3A%40%3F%23%25/camera/stream.mjpeg"},
      {"app://main/stream-relay/%2e%2e.x/3/stream.mjpeg", "http://127.0.0.1:9099/...x/3/stream.mjpeg"},
      // ... but never one that leaves its segment, names the API's own routes,
      // or is written otherwise.
      {"app://main/stream-relay/A%2Fhealth/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/%2e/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/%69nternal/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A%2/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A%/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A%zz/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A%+1/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A B/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A+B/3/stream.mjpeg", nullptr},
      // Other routes of the API.
      {"app://main/stream-relay/A1B2C3/3/capture", nullptr},
      {"app://main/stream-relay/A1B2C3/3/home", nullptr},
      {"app://main/stream-relay/health", nullptr},
      {"app://main/stream-relay/internal/camera/stream/targets", nullptr},
      {"app://main/stream-relay/internal/camera/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A1B2C3/3/STREAM.MJPEG", nullptr},
      {"app://main/stream-relay/A1B2C3/3/stream.mjpeg/", nullptr},
      {"app://main/stream-relay/A1B2C3/3/x/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A1B2C3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/stream.mjpeg", nullptr},
      {"app://main/stream-relay/", nullptr},
      // Other hosts, ports, schemes, or a way out of the path.
      {"app://main/stream-relay//3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/../3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/./3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/%2e%2e/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/evil.com:80/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/a@b/3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A1/3a/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A1/-3/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A1/1234567890/stream.mjpeg", nullptr},
      {"app://main/stream-relay/A1/ca%6dera/stream.mjpeg", nullptr},
      {"app://main.evil/stream-relay/A1/3/stream.mjpeg", nullptr},
      {"app://main@127.0.0.1:8080/stream-relay/A1/3/stream.mjpeg", nullptr},
      {"http://127.0.0.1:9099/stream-relay/A1/3/stream.mjpeg", nullptr},
      {"app://main/A1/3/stream.mjpeg", nullptr},
      {"app://main/x/stream-relay/A1/3/stream.mjpeg", nullptr},
      // Queries: plain names and values only.
      {"app://main/stream-relay/A1/3/stream.mjpeg?a=1#frag", nullptr},
      {"app://main/stream-relay/A1/3/stream.mjpeg?a=1 HTTP/1.1\r\nHost: x", nullptr},
      {"app://main/stream-relay/A1/3/stream.mjpeg?a=/../health", nullptr},
      {"app://main/stream-relay/A1/3/stream.mjpeg?a=1?b=2", nullptr},
  };
  // An accepted URL must give exactly the expected target; a refused one that does yield a target
  // prints it.
  for (const auto& c : cases) {
    auto target = streamRelayTarget(c.url);
    if (c.target) {
      ASSERT_TRUE(target.has_value()) << c.url;
      EXPECT_EQ(*target, c.target) << c.url;
    } else {
      EXPECT_FALSE(target.has_value()) << c.url << " -> " << target.value_or("");
    }
  }
}

// The check looks only at the page origin and the "/stream-relay/" prefix, so any path under it
// counts as relay and is never looked up as a page file, while "/stream-relay" without the slash
// does not.
TEST(StreamRelayPath, RelayURLsAreNeverPageFiles) {
  struct Case {
    const char* url;
    bool relay;
  } cases[] = {
      {"app://main/stream-relay/A1/3/stream.mjpeg", true},
      {"app://main/stream-relay/anything", true},
      {"app://main/stream-relay", false},
      {"app://main/index.html", false},
      {"app://main.evil/stream-relay/A1/3/stream.mjpeg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStreamRelayURL(c.url), c.relay) << c.url;
}

TEST(StreamRelayPath, LongSegmentsAndQueriesAreRefused) {
  // The machine id may be 64 characters: 64 accepted, 65 refused.
  const std::string machine(65, 'a');
  EXPECT_FALSE(streamRelayTarget("app://main/stream-relay/" + machine + "/3/stream.mjpeg"));
  EXPECT_TRUE(streamRelayTarget("app://main/stream-relay/" + machine.substr(1) + "/3/stream.mjpeg"));
  std::string escaped;
  for (int i = 0; i < 64; ++i) escaped += "%41";
  // 64 escapes of "%41" are 192 characters as written but 64 once decoded and are accepted; a 65th
  // is refused, so the limit counts decoded bytes.
  EXPECT_TRUE(streamRelayTarget("app://main/stream-relay/" + escaped + "/3/stream.mjpeg"));
  EXPECT_FALSE(streamRelayTarget("app://main/stream-relay/" + escaped + "%41/3/stream.mjpeg"));
  const std::string query(513, 'q');
  // A query of 513 characters is refused.
  EXPECT_FALSE(streamRelayTarget("app://main/stream-relay/A1/3/stream.mjpeg?" + query));
}

}  // namespace
}  // namespace brimal::shell

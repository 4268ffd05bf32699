// The parts of a live stream that the stream relay reads from the local API,
// and the newest of their frames, which is all the relay keeps for the page.
// A part is a boundary line, header lines, an empty line, exactly
// Content-Length bytes (the frame) and CR LF; the next part follows directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimal::shell {

struct StreamRelayLimits {
  // A relayed stream that the page has not asked for a part this long is
  // closed: the page asks again as soon as it has shown a part, so only a
  // page that has let go of the stream stays away this long.
  std::chrono::milliseconds idleTimeout{10000};
  // The longest head of a part, and the largest frame a part may carry.
  std::size_t maxPartHead = 8192;
  std::size_t maxPartBytes = std::size_t{64} << 20;
};

// A part's frame: its bytes and its Content-Type ("" when the part has none).
struct StreamFrame {
  std::string type;
  std::string bytes;
  bool operator==(const StreamFrame&) const = default;
};

// Splits a stream's bytes into whole parts and keeps only the newest frame
// not yet taken: a part that a newer one overtakes before it is taken is
// dropped whole. What it holds is at most that frame and an unfinished part.
class NewestStreamPart {
 public:
  explicit NewestStreamPart(std::string_view boundary, StreamRelayLimits limits = {});

  // Takes the stream's next bytes; false when they break the stream (no
  // boundary where a part begins, a head without end or without a valid
  // Content-Length, a part that does not end with CR LF), after which the
  // stream is of no more use.
  bool push(std::string_view bytes);

  // The frame of the newest whole part, once; nothing when no part has come
  // since the last one taken.
  std::optional<StreamFrame> take();

  // Parts dropped because a newer one came before they were taken.
  std::uint64_t dropped() const { return dropped_; }
  // Bytes held for the unfinished part.
  std::size_t held() const { return pending_.capacity(); }

 private:
  // Reads the head of the unfinished part once it is whole: 1 read, 0 not
  // yet whole, -1 broken.
  int readHead();

  std::string boundaryLine_;
  StreamRelayLimits limits_;
  std::string pending_;       // the unfinished part's bytes
  std::size_t partSize_ = 0;  // its whole size once its head is read; 0 before
  std::size_t bodyStart_ = 0;  // where its frame begins, once its head is read
  std::string type_;          // its Content-Type, once its head is read
  std::optional<StreamFrame> newest_;
  std::uint64_t dropped_ = 0;
};

}  // namespace brimal::shell

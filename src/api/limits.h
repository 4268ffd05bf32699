// Every limit of the local HTTP API, with its shipped value. Tests shrink them.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"

namespace brimal::api {

using namespace std::chrono_literals;

struct ServerLimits {
  // Time allowed for reading a request's header (from the connection's start
  // for its first request, from the first byte for later ones).
  Duration readHeaderTimeout = 5s;
  // Largest request header, request line included.
  std::uint32_t maxHeaderBytes = 1 << 20;
  // How long Close waits for requests in progress before it cuts them.
  Duration shutdownGrace = 2s;
  // After the cut, how long Close still waits for the cut requests to end.
  Duration cutWait = 250ms;
  // How long a viewer waits for a stream's first frame.
  Duration firstFrameTimeout = 12s;
  // Bodies of the page's capture results and stream frames.
  std::uint64_t captureBodyLimit = 32ull << 20;
  std::uint64_t frameBodyLimit = 32ull << 20;
  // A body that its route did not read is skipped up to this size to keep
  // the connection; a longer one closes it.
  std::uint64_t unreadBodyLimit = 256 << 10;
  // After a reply that closes a connection with input still arriving, input
  // is read and dropped this long so that the client sees the reply.
  Duration lingerTimeout = 1s;
};

}  // namespace brimal::api

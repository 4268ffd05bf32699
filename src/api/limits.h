// Every limit of the local HTTP API, with its shipped value. Tests shrink them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/context.h"

namespace brimal::api {

using namespace std::chrono_literals;

struct ServerLimits {
  // Time allowed for reading a request's header (from the connection's start
  // for its first request, from the first byte for later ones).
  Duration readHeaderTimeout = 5s;
  // Largest request header, request line included. A single header field
  // of 64 KiB or more is refused as too large as well.
  std::uint32_t maxHeaderBytes = 1 << 20;
  // How long a kept-alive connection may stay idle before its next request.
  Duration idleTimeout = 60s;
  // A reply write that makes no progress this long ends its connection.
  Duration writeTimeout = 10s;
  // A request body that makes no progress this long fails, and its
  // connection ends.
  Duration bodyStallTimeout = 10s;
  // Most connections open at once, open streams among them; beyond it a new
  // connection is answered 503 and closed.
  std::size_t maxConnections = 512;
  // How long Close waits for requests in progress before it cuts them.
  Duration shutdownGrace = 2s;
  // After the cut, how long Close still waits for the cut requests to end.
  Duration cutWait = 250ms;
  // How long a viewer waits for a stream's first frame.
  Duration firstFrameTimeout = 12s;
  // A request body must arrive whole within this long of the first read of
  // it; a body still arriving then fails, and its connection ends.
  Duration bodyReadTimeout = 60s;
  // Bodies of the page's capture results and stream frames.
  std::uint64_t captureBodyLimit = 32ull << 20;
  std::uint64_t frameBodyLimit = 32ull << 20;
  // What the capture results and stream frames being read at once may hold
  // in memory together (each body's storage, which grows with the bytes that
  // have arrived); a body that would need more is answered 503 before more
  // of it is read. A body of the limits above takes at most one and a half
  // times its size (while its storage moves to a larger one), so one body
  // alone is always read.
  std::uint64_t pageBodyBudget = 192ull << 20;
  // The JSON bodies of the camera routes and of the stream error route.
  std::uint64_t jsonBodyLimit = 64 << 10;
  // The JSON body of a station command or screenshot, read as it arrives.
  std::uint64_t commandBodyLimit = 32ull << 20;
  // What the command bodies being read and parsed at once may hold in memory
  // together; a body that would need more is answered 503 before more of it
  // is read. A body of the limit above holds at most five times its size
  // (one text in it: the parser's two buffers at their largest and the kept
  // text), so one body alone is always read.
  std::uint64_t commandBodyBudget = 192ull << 20;
  // What a command request keeps of its body (the parameters it carries)
  // while it waits for its machine: each request up to its allowance, like
  // its query; beyond that, all waiting requests together up to the budget.
  // A request whose kept parameters would pass it is answered 503.
  std::uint64_t commandKeptAllowance = 64 << 10;
  std::uint64_t commandKeptBudget = 64ull << 20;
  // A body that its route did not read is skipped up to this size to keep
  // the connection; a longer one closes it.
  std::uint64_t unreadBodyLimit = 256 << 10;
  // After a reply that closes a connection with input still arriving, input
  // is read and dropped this long so that the client sees the reply.
  Duration lingerTimeout = 1s;
};

}  // namespace brimal::api

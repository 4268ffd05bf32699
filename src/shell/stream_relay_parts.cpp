/*
 * Splits the stream into parts as bytes arrive. push appends to pending_; once a part's head is
 * whole, readHead parses it and sets partSize_ to the part's whole length. push then waits until
 * that many bytes are held, moves the frame into newest_, erases the part, and loops for any part
 * that came in the same bytes. take hands newest_ out and empties it, so each frame is given once,
 * and a part finished while newest_ is still set is counted as dropped.
 */
#include "shell/stream_relay_parts.h"

#include <algorithm>

#include "base/text.h"

namespace brimal::shell {

NewestStreamPart::NewestStreamPart(std::string_view boundary, StreamRelayLimits limits)
    : boundaryLine_("--" + std::string(boundary) + "\r\n"), limits_(limits) {}

bool NewestStreamPart::push(std::string_view bytes) {
  pending_.append(bytes);
  for (;;) {
    // A zero partSize_ means the head is not read yet; a read part is never size 0, since it
    // counts its boundary line and closing CR LF.
    if (partSize_ == 0) {
      int head = readHead();
      if (head < 0) return false;
      if (head == 0) return true;
    }
    if (pending_.size() < partSize_) return true;
    // Example with boundary "b", no headers and Content-Length 5: the head ends at 3, bodyStart_
    // is 7 and partSize_ is 7 + 5 + 2 = 14, so bytes 12 and 13 must be CR LF.
    if (pending_.compare(partSize_ - 2, 2, "\r\n") != 0) return false;
    if (newest_) ++dropped_;
    newest_ = StreamFrame{std::move(type_), pending_.substr(bodyStart_, partSize_ - 2 - bodyStart_)};
    type_.clear();
    pending_.erase(0, partSize_);
    partSize_ = 0;
  }
}

std::optional<StreamFrame> NewestStreamPart::take() {
  std::optional<StreamFrame> frame;
  frame.swap(newest_);
  return frame;
}

int NewestStreamPart::readHead() {
  // Comparing only what has arrived lets a partial boundary line wait for more bytes, while a
  // wrong byte fails at once.
  const std::size_t prefix = std::min(pending_.size(), boundaryLine_.size());
  if (pending_.compare(0, prefix, boundaryLine_, 0, prefix) != 0) return -1;
  if (pending_.size() < boundaryLine_.size()) return 0;
  // The empty line may follow the boundary line directly (a part without headers).
  const std::size_t end = pending_.find("\r\n\r\n", boundaryLine_.size() - 2);
  // A missing or distant end fails only once more than maxPartHead bytes are held; until then more
  // bytes may still complete the head.
  if (end == std::string::npos || end > limits_.maxPartHead) {
    return pending_.size() > limits_.maxPartHead ? -1 : 0;
  }
  std::optional<std::size_t> length;
  std::string type;
  std::string_view headers = std::string_view(pending_).substr(boundaryLine_.size(), end + 2 - boundaryLine_.size());
  while (!headers.empty()) {
    const std::size_t lineEnd = headers.find("\r\n");
    std::string_view line = headers.substr(0, lineEnd);
    headers = lineEnd == std::string_view::npos ? std::string_view{} : headers.substr(lineEnd + 2);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return -1;
    const std::string name = asciiLower(trimSpace(line.substr(0, colon)));
    if (name == "content-type") type = trimSpace(line.substr(colon + 1));
    if (name != "content-length") continue;
    const std::string value = trimSpace(line.substr(colon + 1));
    // Ten digits at most keeps stoull within range. When Content-Length or Content-Type appears
    // twice, the last one is kept.
    if (value.empty() || value.size() > 10 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return -1;
    }
    length = std::stoull(value);
  }
  if (!length || *length > limits_.maxPartBytes) return -1;
  bodyStart_ = end + 4;
  partSize_ = bodyStart_ + *length + 2;
  type_ = std::move(type);
  return 1;
}

}  // namespace brimal::shell

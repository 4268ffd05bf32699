// The MJPEG live stream format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/stream_target.h"

namespace brimal::api {

inline constexpr std::string_view kMJPEGBoundary = "brimal-frame";

// The head of one part: boundary line, eight header lines, empty line.
std::string mjpegPartHead(const StreamTarget& target, std::size_t frameLength, std::uint64_t sequence,
                          std::int64_t timestampMs);
// Writes one part (head, frame bytes, CR LF) as one gather write.
Error writeMJPEGFrame(Response& res, const StreamTarget& target, std::string_view frame, std::uint64_t sequence);
// PNG streams take a PNG signature, all others a JPEG start and end marker.
bool validStreamFrame(const StreamTarget& target, std::string_view frame);

}  // namespace brimal::api

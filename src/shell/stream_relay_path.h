// The stream relay of the preview windows: the page reads a live stream of
// the local API through its own scheme ("app://main/stream-relay/...") and the
// shell fetches it from the API. Which page addresses are relayed, and where
// to: only the live-stream addresses of one station or of a camera, always on
// the API's fixed loopback address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brimal::shell {

// The path under the page's origin that the relay answers.
inline constexpr std::string_view kStreamRelayPrefix = "/stream-relay/";
// Where every relayed stream is read from.
inline constexpr std::string_view kStreamRelayUpstream = "http://127.0.0.1:9099";

// True for a page URL under the relay's path (relayed or refused there, never
// looked up among the page's files).
bool isStreamRelayURL(std::string_view url);

// The API address for a relay URL of the page: "app://main/stream-relay/M/S/stream.mjpeg?Q"
// becomes "http://127.0.0.1:9099/M/S/stream.mjpeg?Q", with M a machine id as a
// URI component (decoded strictly and escaped anew), S a station number or
// "camera", and Q a query of plain characters. Nothing for any other URL.
std::optional<std::string> streamRelayTarget(std::string_view url);

}  // namespace brimal::shell

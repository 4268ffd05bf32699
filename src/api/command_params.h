// Request parameters of the device command route: the members of a JSON body
// turned into parameter texts, the queue timeout, and the small conversions
// between what the path carries and what the entries take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "base/context.h"
#include "base/error.h"

namespace brimal::api {

// The largest queue timeout, in seconds.
inline constexpr int kMaxQueueTimeoutSeconds = 86400;

// A request body arriving in pieces: puts up to `len` of its next bytes into
// `buf` and returns how many, 0 at its end.
using BodyPull = std::function<Result<std::size_t>(char* buf, std::size_t len)>;
// Told the bytes that reading a body will hold from now on; false refuses them.
using BodyHold = std::function<bool(std::uint64_t bytes)>;

// The parameters the route itself reads, beside those of the station commands.
inline constexpr std::string_view kQueueTimeoutParam = "queue_timeout";
inline constexpr std::string_view kHomeParam = "home";
inline constexpr std::string_view kUseCurrentPreviewParam = "use_current_preview";

// Whether the route or a station command reads the parameter `key`: the
// members of a JSON body that are kept.
bool isCommandParameter(std::string_view key);

// Reads the first JSON value of a command body as it arrives; whatever
// follows it is read and ignored. The value must be an object or null:
// anything else is refused at its first token. Each member that
// isCommandParameter names replaces every value that `params` holds under
// its name with the member's text form (a repeated name keeps its last
// value); every other member is followed only for its nesting and never kept.
// Nesting deeper than 64 levels, a kept member of more than 10000 values, an
// empty, malformed or unreadable body, another kind of value or a number
// beyond the range of a double fail with "JSON 请求体无效". Before each piece
// `hold` is asked for the bytes the reading and parsing then hold (the kept
// texts so far included); a refusal fails with bodyBudgetBusy(). Runs of
// white space outside texts reach the parser as one blank each, so blank
// space costs nothing to hold. On success `kept`, when given, is set to the
// bytes of the kept texts. A failure leaves `params` as it was.
Error mergeJSONBody(const BodyPull& body, Params& params, const BodyHold& hold, std::uint64_t* kept = nullptr);
// The same for a body read whole.
Error mergeJSONBody(std::string_view body, Params& params);

// The text form of a member's whole value: strings as they are, true/false,
// null as "<nil>", numbers by numberText, objects as "map[k:v ...]" with the
// keys in ascending byte order, and a member's array as its items joined by
// "," (arrays further in as "[a b]"). Every number is read as a double.
std::string memberText(const nlohmann::json& value);

// The text form of a number: a whole number below 2^53 in magnitude as plain
// digits; otherwise the shortest digits that read back as the same double, in
// plain notation when the exponent of the first digit is -4 to 5 and as
// "1.5e+06" / "1e-05" beyond that.
std::string numberText(double value);

// Reads and removes `queue_timeout` (removed in every case): blank gives 0
// (no limit); otherwise a decimal number of seconds from 0 to 86400, which is
// returned in nanoseconds truncated toward zero. Anything else fails with
// "queue_timeout 必须是 0 到 86400 之间的秒数，0 表示一直等待".
Result<Duration> parseQueueTimeout(Params& params);

// A station number for the entries that take an int: values beyond int's
// range are held at its ends, so they stay out of range instead of wrapping.
int stationArgument(std::int64_t station);

}  // namespace brimal::api

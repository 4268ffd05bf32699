// Request parameters of the device command route: the members of a JSON body
// turned into parameter texts, the queue timeout, and the small conversions
// between what the path carries and what the entries take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "base/context.h"
#include "base/error.h"

namespace brimal::api {

// The largest queue timeout, in seconds.
inline constexpr int kMaxQueueTimeoutSeconds = 86400;

// Reads the first JSON value of `body` (whatever follows it is ignored). It
// must be an object or null; each member of an object replaces every value
// that `params` holds under the member's name with the member's text form.
// An empty or malformed body, another kind of value or a number beyond the
// range of a double fails with "JSON 请求体无效" and leaves `params` as it was.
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

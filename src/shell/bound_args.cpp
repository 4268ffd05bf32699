/*
 * Reads JSON values into texts, booleans and 64-bit integers, giving null the zero value and
 * refusing other JSON types with false; finds record members by name; parses a call's argument
 * list, throwing BadArguments for a fault or a wrong count.
 */
#include "shell/bound_args.h"

#include <limits>

#include "base/bounded_json.h"
#include "base/text.h"

namespace brimal::shell {

bool ArgType<std::string>::read(ArgJson& j, std::string& out) {
  if (j.is_null()) {
    out.clear();
    return true;
  }
  if (!j.is_string()) return false;
  out = std::move(j.get_ref<std::string&>());  // a data URL is not copied again
  return true;
}

bool ArgType<bool>::read(ArgJson& j, bool& out) {
  if (j.is_null()) {
    out = false;
    return true;
  }
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

bool ArgType<std::int64_t>::read(ArgJson& j, std::int64_t& out) {
  if (j.is_null()) {
    out = 0;
    return true;
  }
  // A non-negative integer is held as unsigned; one above the int64 maximum, such as
  // 9223372036854775808, is refused rather than wrapped.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (!j.is_number_integer()) return false;  // 1.5 and 1e3 are not integers
  out = j.get<std::int64_t>();
  return true;
}

ArgJson* recordMember(ArgJson& object, const char* name) {
  auto exact = object.find(name);
  // An exact match wins over one differing only in case; otherwise the first in iteration order,
  // sorted by key.
  if (exact != object.end()) return &*exact;
  const std::string folded = asciiLower(name);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (asciiLower(it.key()) == folded) return &*it;
  }
  return nullptr;
}

ArgJson readArgList(const std::string& method, const std::string& argsJson, std::size_t count) {
  ArgJson args;
  const JsonFault fault = parseBoundedJSON(argsJson, args);
  // Depth and size faults keep their own description; other faults and non-arrays get the generic
  // text.
  if (fault == JsonFault::TooDeep || fault == JsonFault::TooLarge) {
    throw BadArguments{"arguments of " + method + ": " + describeJsonFault(fault)};
  }
  if (fault != JsonFault::None || !args.is_array()) {
    throw BadArguments{"arguments of " + method + " must be a JSON array"};
  }
  if (args.size() != count) {
    // For count 2 and three arguments: "Rename takes 2 arguments, got 3".
    throw BadArguments{method + " takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") + ", got " +
                       std::to_string(args.size())};
  }
  return args;
}

}  // namespace brimal::shell

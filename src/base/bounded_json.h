// Reading JSON that comes from outside the process (the page, a client of a
// local server): one parse that keeps nesting and size within bounds, so that
// neither the tree it builds nor anything that walks that tree later (dump(),
// recursive readers) can run out of stack or balloon in memory.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brimal {

struct JsonLimits {
  // Arrays and objects inside one another; the outermost counts as 1.
  int maxDepth = 64;
  // Values of every kind (containers, members and list entries included).
  std::size_t maxValues = 10000;
};

enum class JsonFault {
  None,
  Malformed,  // not exactly one JSON value (white space around it allowed)
  TooDeep,    // nested deeper than maxDepth
  TooLarge,   // more than maxValues values
};

// What may follow the value: nothing but white space, or anything (the text
// after the first value is then not looked at).
enum class JsonRest { Refused, Ignored };

// Parses `text` into `out` without recursion, in the "C" locale, and stops
// at the first value past a limit. `out` is null unless the result is None.
JsonFault parseBoundedJSON(std::string_view text, nlohmann::json& out, const JsonLimits& limits = {},
                           JsonRest rest = JsonRest::Refused);

// A short English description of a fault ("" for None), naming the limit.
std::string describeJsonFault(JsonFault fault, const JsonLimits& limits = {});

}  // namespace brimal

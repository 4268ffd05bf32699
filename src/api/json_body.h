// Decoding of the small JSON request bodies of the camera and stream routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimal::api {

struct BodyField {
  std::string name;
  std::variant<bool*, std::int64_t*, std::string*> target;
};

// Decodes the first JSON value of `body` into the named fields; whatever
// follows that value is ignored. The value must be an object or null. Keys
// are matched without regard to case and applied in the order they appear;
// unknown keys (whatever their values) and null values leave the field as
// it was. A boolean field takes only true or false, an integer field only a
// number written as a plain integer within 64 bits, a text field only a
// string. False for an empty or malformed body or a value of the wrong kind.
bool decodeObjectBody(std::string_view body, const std::vector<BodyField>& fields);

}  // namespace brimal::api

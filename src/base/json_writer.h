// The JSON writer of every reply: compact output over nlohmann's value tree.
//
// Text-keyed maps (nlohmann::json objects) come out in ascending byte order of
// their keys; records (nlohmann::ordered_json objects) in the order their
// fields were inserted. Inside strings "<", ">" and "&" are written as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every
// byte that is not valid UTF-8 as \ufffd; other characters stay UTF-8.
// Integers are written as integers, other numbers in their shortest form that
// reads back as the same double.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brimal {

std::string encodeJSON(const nlohmann::json& value);
std::string encodeJSON(const nlohmann::ordered_json& value);

// Appends `s` as a quoted JSON string with the escapes above.
void appendJSONString(std::string& out, std::string_view s);
// Appends the shortest form of a double: plain notation for magnitudes from
// 1e-6 up to (not including) 1e21 and zero, else exponent notation ("1e+21",
// "1e-7"). Not-a-number and infinities, which JSON cannot carry, become null.
void appendJSONNumber(std::string& out, double v);

}  // namespace brimal

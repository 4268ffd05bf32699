/*
 * Serialises nlohmann values to compact JSON by a recursive switch on each value's type, appending
 * to one shared output string. Strings go through appendJSONString, which steps byte by byte over
 * ASCII and by decoded UTF-8 sequence otherwise. Non-integer numbers go through appendJSONNumber.
 * The two encodeJSON overloads differ only in value type, so object field order is whatever that
 * type iterates.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace brimal {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Binary and discarded values have no JSON form and become null, as does any type the switch does
// not list; the 24-byte buffers fit any 64-bit integer, at most 20 characters with sign.
template <class Json>
void appendValue(std::string& out, const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::binary:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case value_t::number_float:
      appendJSONNumber(out, v.template get<double>());
      return;
    case value_t::string:
      appendJSONString(out, v.template get_ref<const std::string&>());
      return;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, item);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, it.key());
        out += ':';
        appendValue(out, it.value());
      }
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendUnicodeEscape(out, b); break;
        default:
          if (b < 0x20) {
            appendUnicodeEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    int cp = decodeUtf8(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void appendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero and magnitudes in [1e-6, 1e21) use fixed notation; with no precision given, to_chars
  // picks the shortest digits that read back as the same double, e.g. 0.1 stays "0.1".
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exponent) {
    // Two-digit exponents lose their leading zero: 1e-07 becomes 1e-7.
    auto e = text.find('e');
    // Four characters from "e" on mean a sign and two digits; only their leading zero is dropped,
    // so "1e-07" becomes "1e-7" while "1e+21" and "1e+100" pass unchanged.
    if (e != std::string_view::npos && text.size() - e == 4 && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

std::string encodeJSON(const nlohmann::json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string encodeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace brimal

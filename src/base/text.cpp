/*
 * Provides UTF-8 aware text helpers built around decodeUtf8. Trimming, case mapping, word
 * splitting and quoting use it to step one code point at a time, and each invalid byte counts as a
 * one-byte unit. Case mapping and printability go through a C.UTF-8 locale created once on first
 * use. Number parsing uses a "C" locale handle, and formatting uses std::to_chars, so the process
 * locale never changes their bytes.
 */
#include "base/text.h"

#include <locale.h>
#include <stdlib.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace brimal {

namespace {

bool isUnicodeSpace(int cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the trailing code point ending at s[end-1], or 0 when the bytes
// there are not a valid sequence.
std::size_t lastRuneStart(std::string_view s, std::size_t end, int& cp) {
  // Tries lengths 1 to 4 back from end and takes the first start whose sequence decodes to exactly
  // that length; for "\xC3\xA9" back 1 fails on a continuation byte and back 2 succeeds. An
  // invalid tail gives 1 with cp -1, which stops trimSpace.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    std::size_t len = 0;
    int c = decodeUtf8(s, end - back, len);
    if (c >= 0 && len == back) {
      cp = c;
      return back;
    }
  }
  cp = -1;
  return 1;
}

locale_t utf8Locale() {
  // newlocale returns a null handle when C.UTF-8 is unavailable; mapCase then leaves non-ASCII
  // code points unmapped.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
  return loc;
}

}  // namespace

int decodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  len = 1;
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int need = 0;
  int cp = 0;
  int min = 0;
  // The lead byte fixes the sequence length and the smallest code point that length may carry;
  // continuation bytes 0x80 to 0xBF and bytes 0xF8 or above fail as leads.
  if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
  else return -1;
  // Every continuation byte must lie inside s, e.g. a two-byte lead at the last index fails with
  // len 1.
  if (i + static_cast<std::size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), UTF-16 surrogate halves and
  // values past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<std::size_t>(need) + 1;
  return cp;
}

// Picks 1 to 4 bytes by magnitude, e.g. U+20AC gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    int cp = decodeUtf8(s, start, len);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  // Steps back one whole code point at a time and never below start, so a string of only blanks
  // yields an empty result.
  while (end > start) {
    int cp = -1;
    std::size_t len = lastRuneStart(s, end, cp);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    end -= len;
  }
  return std::string(s.substr(start, end - start));
}

namespace {

// Maps every code point above ASCII with `wide`, ASCII letters with `ascii`.
template <class AsciiMap, class WideMap>
std::string mapCase(std::string_view s, AsciiMap ascii, WideMap wide) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    int cp = decodeUtf8(s, i, len);
    if (cp < 0) {
      out += s[i];
    } else if (cp < 0x80) {
      out += ascii(static_cast<char>(cp));
    } else {
      locale_t loc = utf8Locale();
      // E.g. U+00E9 maps to U+00C9 under towupper_l; the result is re-encoded, so its byte length
      // may differ from the input's.
      auto mapped = loc ? wide(static_cast<wint_t>(cp), loc) : static_cast<wint_t>(cp);
      appendUtf8(out, static_cast<char32_t>(mapped));
    }
    i += len;
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipDigits(std::string_view s, std::size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

}  // namespace

std::string toUpper(std::string_view s) {
  return mapCase(
      s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; },
      [](wint_t c, locale_t loc) { return towupper_l(c, loc); });
}

std::string toLower(std::string_view s) {
  return mapCase(
      s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; },
      [](wint_t c, locale_t loc) { return towlower_l(c, loc); });
}

bool parseDecimal(std::string_view text, double& out) {
  // The grammar is checked by hand first, so strtod never gets leading blanks, hex, "inf" or
  // "nan"; ".5" and "5." pass, "." and "e5" do not.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t intEnd = skipDigits(text, i);
  std::size_t mantissaDigits = intEnd - i;
  i = intEnd;
  if (i < text.size() && text[i] == '.') {
    std::size_t fracEnd = skipDigits(text, i + 1);
    mantissaDigits += fracEnd - (i + 1);
    i = fracEnd;
  }
  if (mantissaDigits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expEnd = skipDigits(text, i);
    if (expEnd == i) return false;
    i = expEnd;
  }
  if (i != text.size()) return false;

  std::string copy(text);  // strtod needs a terminated string
  char* end = nullptr;
  // The "C" locale keeps "." as the decimal mark; an overflow such as "1e400" reads as infinity
  // and is refused, while underflow is accepted.
  double value = strtod_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return false;  // overflow
  out = value;
  return true;
}

bool parseInteger(std::string_view text, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return false;
    int digit = text[i] - '0';
    // value*10 - digit must stay at or above kMin; the division truncates the negative bound
    // toward zero, which makes the test exact. For "-9223372036854775808" the last step has value
    // -922337203685477580, equal to (kMin+8)/10, so it passes and reaches kMin.
    if (value < (kMin + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so "9223372036854775808" fails here.
    if (value == kMin) return false;
    value = -value;
  }
  out = value;
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t wordStart = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 0;
    int cp = decodeUtf8(s, i, len);
    // Invalid bytes count as word characters, so they stay inside words; " a  b " yields "a" and
    // "b".
    bool space = cp >= 0 && isUnicodeSpace(cp);
    if (space && wordStart != std::string_view::npos) {
      out.emplace_back(s.substr(wordStart, i - wordStart));
      wordStart = std::string_view::npos;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = i;
    }
    i += len;
  }
  if (wordStart != std::string_view::npos) out.emplace_back(s.substr(wordStart));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    // Each match closes a part and the tail after the last match is always added, so "a,,b" gives
    // "a", "", "b" and an empty input one empty part.
    auto next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// uselocale returns the thread's previous locale; without a "C" locale nothing is switched and
// previous_ stays null, so the destructor restores nothing.
CLocaleScope::CLocaleScope() : previous_(cLocale() ? uselocale(cLocale()) : nullptr) {}

CLocaleScope::~CLocaleScope() {
  if (previous_) uselocale(static_cast<locale_t>(previous_));
}

std::string strformat(const char* fmt, ...) {
  CLocaleScope cLocaleHere;
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // vsnprintf consumes a va_list, so the first pass works on a copy and args stays intact for the
  // second.
  va_copy(copy, args);
  // Most texts fit the stack buffer: one formatting pass. Longer ones are
  // formatted again into a string of their exact size.
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string out;
  // A 300-character result gives n 300, so the string is sized 301 for the terminator vsnprintf
  // writes, then trimmed to 300; a negative n or an empty result leaves out empty.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  return out;
}

namespace {

// Room for the longest double in either form: 309 integer digits, a sign,
// a point and up to 17 decimals.
constexpr std::size_t kNumberRoom = 340;
constexpr int kMaxPrecision = 17;

std::string formatWith(double value, std::chars_format format, int precision) {
  char buf[kNumberRoom];
  // Precision is clamped to 0..17, so formatFixed(x, 20) prints 17 decimals; formatGeneral also
  // raises 0 or less to 1.
  auto r = std::to_chars(buf, buf + sizeof buf, value, format, std::clamp(precision, 0, kMaxPrecision));
  if (r.ec != std::errc{}) return {};  // cannot happen with this room
  return std::string(buf, r.ptr);
}

}  // namespace

std::string formatFixed(double value, int decimals) { return formatWith(value, std::chars_format::fixed, decimals); }

std::string formatGeneral(double value, int digits) {
  return formatWith(value, std::chars_format::general, std::max(digits, 1));
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    int cp = decodeUtf8(s, i, len);
    // An invalid byte is shown as its hex value, e.g. 0xFF as \xff.
    if (cp < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 0xF];
      }
    } else if (cp >= 0x80 && !(iswprint_l(static_cast<wint_t>(cp), utf8Locale()) && cp != 0xA0 && !(cp >= 0x2000 && cp <= 0x200F) && cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF)) {
      char buf[16];
      if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      }
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace brimal

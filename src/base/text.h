// Text helpers shared by the subsystems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimal {

// Removes white space from both ends: ASCII blanks (\t \n \v \f \r and space),
// U+0085, U+00A0 and the Unicode space separators (U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never trimmed.
std::string trimSpace(std::string_view s);

// Upper-cases every letter (simple Unicode case mapping); bytes that are not
// valid UTF-8 are kept as they are.
std::string toUpper(std::string_view s);
// Lower-cases every letter (simple Unicode case mapping); invalid bytes are kept.
std::string toLower(std::string_view s);
// Lower-cases ASCII letters only.
std::string asciiLower(std::string_view s);

// Reads a decimal in plain notation (optional sign, digits, optional point and
// fraction, optional exponent) that a double can hold. Nothing else: no blanks,
// no hex, no "inf"/"nan" words, nothing past the largest finite double; an
// underflow reads as zero or the nearest tiny value.
bool parseDecimal(std::string_view text, double& out);
// Reads a decimal integer with an optional "+" or "-" sign that fits in 64 bits.
bool parseInteger(std::string_view text, std::int64_t& out);

// Splits at runs of white space (as trimSpace understands it); no empty words.
std::vector<std::string> fields(std::string_view s);
// Splits at every occurrence of `sep` (which must not be empty); keeps empty parts.
std::vector<std::string> split(std::string_view s, std::string_view sep);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// The value of one hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

// printf-style formatting into a std::string, always in the "C" locale. Use it
// for integers and texts; floating values go through formatFixed or
// formatGeneral.
std::string strformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Numbers as text never follow the process locale (a desktop toolkit may set
// one whose decimal mark is a comma): these give the same bytes as printf
// does in the "C" locale, whatever setlocale holds.
// `decimals` digits after the point (0 to 17), as "%.*f" gives them.
std::string formatFixed(double value, int decimals);
// At most `digits` significant digits (1 to 17), as "%.*g" gives them.
std::string formatGeneral(double value, int digits = 6);

// Puts the calling thread in the "C" locale for its lifetime and back in the
// one it had after, for library code that reads or writes numbers through the
// locale (the JSON reader swaps the locale's decimal mark in before strtod,
// which goes wrong where that mark takes more than one byte).
class CLocaleScope {
 public:
  CLocaleScope();
  ~CLocaleScope();
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  void* previous_;  // the thread's locale before, as its opaque handle
};

// A text in double quotes with backslash escapes, printable Unicode kept as it
// is, control characters and invalid bytes escaped (\n, \x01, \u2028 ...).
std::string quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets `len`
// to its length, or returns -1 with `len` 1 for an invalid byte.
int decodeUtf8(std::string_view s, std::size_t i, std::size_t& len);
// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace brimal

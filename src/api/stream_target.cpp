/*
 * Turns a stream request's machine id, station, raw flag and query into a validated StreamTarget,
 * and derives the stream id from its fields. Each query parameter goes through one of the bounded
 * readers, which give a fallback for blank text and an error naming the parameter otherwise; the
 * first failure ends parsing. Floating-point text is checked by a strict local reader before being
 * converted in the C numeric locale.
 */
#include "api/stream_target.h"

#include <cwctype>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/hashing.h"
#include "base/text.h"

namespace brimal::api {

namespace {

// One C numeric locale, made on first use, so strtod_l reads '.' as the decimal point whatever
// locale the process has set.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool isBlank(const std::string& value) { return trimSpace(value).empty(); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A floating-point number: optional sign, then decimal digits with an
// optional fraction and exponent, or a hexadecimal mantissa with its
// binary exponent ("0x1.8p1"), or the words inf, infinity and nan. A
// magnitude too large for a double does not read; one too small reads as
// zero or a subnormal.
bool readFloat(std::string_view s, double& out) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is taken off here and applied at the end, so the checks below see only the body.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view body = s.substr(i);
  std::string lower = asciiLower(body);
  // Only a whole-body match counts; these words read, but boundedFloat then refuses them as not
  // finite.
  if (lower == "inf" || lower == "infinity") {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (lower == "nan") {
    out = std::nan("");
    return true;
  }
  // Digits of the mantissa (hexadecimal or decimal) with an optional fraction.
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  auto digit = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  // Digits start after "0x"; a bare "0x" is not hex, so its '0' reads as a decimal digit and the
  // 'x' then fails the exponent test.
  std::size_t k = hex ? 2 : 0;
  bool digits = false;
  while (k < body.size() && digit(body[k])) ++k, digits = true;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && digit(body[k])) ++k, digits = true;
  }
  // At least one digit is needed on either side of the point: "1." and ".5" read, "." does not.
  if (!digits) return false;
  // The exponent: required for a hexadecimal mantissa ("p"), optional ("e") otherwise.
  if (k < body.size() || hex) {
    // OR-ing 0x20 lowers 'E' and 'P', so both cases match; at the end of a hex body the letter is
    // '\0', so "0x10" fails.
    char letter = k < body.size() ? static_cast<char>(body[k] | 0x20) : '\0';
    if (letter != (hex ? 'p' : 'e')) return false;
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    if (k >= body.size() || !isDigit(body[k])) return false;
    while (k < body.size() && isDigit(body[k])) ++k;
    if (k != body.size()) return false;
  }
  std::string text(body);
  char* end = nullptr;
  // Example: "0x1.8p1" reaches here and reads as 3, "1.5e3" as 1500.
  double v = strtod_l(text.c_str(), &end, cLocale());
  if (end != text.c_str() + text.size()) return false;
  if (std::isinf(v)) return false;  // beyond the range of a double
  out = negative ? -v : v;
  return true;
}

Error rangeInt(const std::string& name, std::int64_t minimum, std::int64_t maximum) {
  return Error(strformat("%s 必须在 %lld 到 %lld 之间", name.c_str(), static_cast<long long>(minimum),
                         static_cast<long long>(maximum)));
}

Error rangeFloat(const std::string& name, double minimum, double maximum) {
  return Error(name + " 必须在 " + formatGeneral(minimum) + " 到 " + formatGeneral(maximum) + " 之间");
}

}  // namespace

Result<bool> optionalBool(const std::string& value, const std::string& name) {
  auto v = toLower(trimSpace(value));
  // Matching is on the trimmed, lowered text, so " TRUE " is on.
  if (v.empty() || v == "0" || v == "false") return false;
  if (v == "1" || v == "true") return true;
  return Error(strformat("%s 仅支持 0 或 1", name.c_str()));
}

Result<std::int64_t> boundedInt(const std::string& value, std::int64_t fallback, std::int64_t minimum,
                                std::int64_t maximum, const std::string& name) {
  if (isBlank(value)) return fallback;
  std::int64_t v = 0;
  // A value that does not parse gets the same range message as one out of range.
  if (!parseInteger(value, v) || v < minimum || v > maximum) return rangeInt(name, minimum, maximum);
  return v;
}

Result<double> boundedFloat(const std::string& value, double fallback, double minimum, double maximum,
                            const std::string& name) {
  if (isBlank(value)) return fallback;
  double v = 0;
  // inf and nan get past readFloat and are refused here by isfinite.
  if (!readFloat(value, v) || !std::isfinite(v) || v < minimum || v > maximum) {
    return rangeFloat(name, minimum, maximum);
  }
  return v;
}

Result<double> optionalFloat(const std::string& value, double minimum, double maximum, const std::string& name) {
  // In the calls below every minimum is at least 0, so -1 never stands for a given value.
  if (isBlank(value)) return -1.0;
  return boundedFloat(value, -1, minimum, maximum, name);
}

Result<StreamTarget> parseStreamTarget(const std::string& machineId, std::int64_t station, bool raw,
                                       const Params& query) {
  StreamTarget t;
  t.deviceId = toUpper(trimSpace(machineId));
  if (t.deviceId.empty()) return Error("brimal_id 不能为空");
  t.stationId = station;
  t.raw = raw;

  if (raw) {
    t.mode = "raw";
  } else {
    t.mode = toLower(trimSpace(firstValue(query, "mode")));
    // A blank mode defaults to enhanced; raw requests skip the query and are always "raw".
    if (t.mode.empty()) t.mode = "enhanced";
    if (t.mode != "enhanced" && t.mode != "rectified") return Error("mode 仅支持 enhanced 或 rectified");
  }

  t.format = toLower(trimSpace(firstValue(query, "format")));
  if (t.format.empty()) t.format = "jpeg";
  if (t.format != "jpeg" && t.format != "png") return Error("format 仅支持 jpeg 或 png");

  auto native = optionalBool(firstValue(query, "native"), "native");
  if (native.err) return native.err;
  // Checked after native parses, so a bad native text gives its own error first.
  if (native.value && raw) return Error("原始摄像头流不支持 native=1");
  t.nativeSize = native.value;

  // Default frame rate: 30 for raw or rectified streams, 15 for enhanced; given values must be 1
  // to 30.
  auto fps = boundedInt(firstValue(query, "fps"), raw || t.mode == "rectified" ? 30 : 15, 1, 30, "fps");
  if (fps.err) return fps.err;
  t.fps = fps.value;

  auto quality = boundedInt(firstValue(query, "quality"), 85, 30, 95, "quality");
  if (quality.err) return quality.err;
  t.quality = quality.value;

  auto brightness = boundedFloat(firstValue(query, "brightness"), 0, -0.5, 0.5, "brightness");
  if (brightness.err) return brightness.err;
  t.brightness = brightness.value;

  auto gamma = boundedFloat(firstValue(query, "gamma"), 1, 0.4, 2.5, "gamma");
  if (gamma.err) return gamma.err;
  t.gamma = gamma.value;

  auto contrast = optionalFloat(firstValue(query, "contrast"), 0.5, 2, "contrast");
  if (contrast.err) return contrast.err;
  t.contrast = contrast.value;

  auto sharpness = optionalFloat(firstValue(query, "sharpness"), 0, 2, "sharpness");
  if (sharpness.err) return sharpness.err;
  t.sharpness = sharpness.value;

  auto localContrast = optionalFloat(firstValue(query, "local_contrast"), 0, 1, "local_contrast");
  if (localContrast.err) return localContrast.err;
  t.localContrast = localContrast.value;

  return t;
}

std::string streamKeyText(const StreamTarget& t) {
  // Texts are joined as they are (a machine id may hold any byte).
  std::string text = t.deviceId;
  text += strformat("|%lld|%s|", static_cast<long long>(t.stationId), t.raw ? "true" : "false");
  text += t.mode;
  text += '|';
  text += t.format;
  text += strformat("|%s|%lld|%lld", t.nativeSize ? "true" : "false", static_cast<long long>(t.fps),
                    static_cast<long long>(t.quality));
  // The doubles follow in this fixed order, not the struct's: brightness, contrast, gamma,
  // sharpness, localContrast.
  for (double v : {t.brightness, t.contrast, t.gamma, t.sharpness, t.localContrast}) {
    text += '|';
    text += formatFixed(v, 4);
  }
  return text;
}

std::string streamKey(const StreamTarget& t) { return sha256Hex(streamKeyText(t)).substr(0, 16); }

}  // namespace brimal::api

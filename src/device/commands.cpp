/*
 * Turns a station action word and its request parameters into the text of one machine command. A
 * table built once lists every action with its parameter specs in reading order; buildCommand
 * finds the word's entry, checks the token, reads each spec through the matching reader into a
 * ReadValues list, and then formats that action's line from those values. Control points for a
 * slide need the coordinates already read, so the table places them after x, y, x1 and y1. Random
 * fractions for generated points come from a RandomSource, either the shared process-wide one or a
 * seeded one.
 */
#include "device/commands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "base/text.h"

namespace brimal::device {

// ---- Random sources ----------------------------------------------------------

namespace {

class EngineRandomSource : public RandomSource {
 public:
  explicit EngineRandomSource(std::uint64_t seed) : engine_(seed) {}

  double next() override {
    // The engine's state changes on every draw, so callers on several threads share it only under
    // this lock.
    std::lock_guard lock(mu_);
    // 53 random bits scaled into [0, 1): never 1.
    return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

std::uint64_t systemSeed() {
  std::random_device device;
  // Two 32-bit draws fill the upper and lower halves of the 64-bit seed.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

std::shared_ptr<RandomSource> defaultRandomSource() {
  // A function-local static is initialised once, so every caller receives the same shared engine.
  static const std::shared_ptr<RandomSource> source = std::make_shared<EngineRandomSource>(systemSeed());
  return source;
}

std::shared_ptr<RandomSource> seededRandomSource(std::uint64_t seed) {
  // Each call makes an independent engine; the same seed yields the same sequence of fractions, so
  // generated control points repeat from run to run.
  return std::make_shared<EngineRandomSource>(seed);
}

// ---- Vocabulary ----------------------------------------------------------------

namespace {

constexpr double kCoordLimit = 1e9;

ParamSpec coordinate(std::string_view key) {
  return {.key = key, .kind = ParamKind::Coordinate, .minimum = -kCoordLimit, .maximum = kCoordLimit,
          .required = true};
}
ParamSpec integerParam(std::string_view key, double def, double min, double max) {
  return {.key = key, .kind = ParamKind::Integer, .defaultValue = def, .minimum = min, .maximum = max};
}
// Marked readOnExecution, so buildCommand skips it; only acquire_lock uses this kind.
ParamSpec executionNumber(std::string_view key, double def, double min, double max) {
  return {.key = key, .kind = ParamKind::Number, .defaultValue = def, .minimum = min, .maximum = max,
          .readOnExecution = true};
}

std::vector<ActionSpec> makeActions() {
  // click and double_click share one parameter list that differs only in the default count, 1 or
  // 2.
  auto tapParams = [](double defaultCount) {
    return std::vector<ParamSpec>{coordinate("x"), coordinate("y"), integerParam("dur", 20, 1, 3000),
                                  integerParam("count", defaultCount, 1, 10),
                                  integerParam("interval", 150, 40, 300)};
  };
  // "statue" names "status" as its alias, so buildCommand formats it as "status" and it ends up
  // sending its own entry's "STATE"; in "slide", x, y, x1 and y1 come before control_points
  // because the generator reads them.
  return {
      {"click", "", "TAP / MULTITAP", tapParams(1)},
      {"double_click", "", "TAP / MULTITAP", tapParams(2)},
      {"slide", "", "SLIDE2",
       {coordinate("x"), coordinate("y"), coordinate("x1"), coordinate("y1"), integerParam("dur", 300, 50, 5000),
        {.key = "interpolator", .kind = ParamKind::Interpolator},
        {.key = "control_points", .kind = ParamKind::ControlPoints}}},
      {"move", "", "AMOVE", {coordinate("x"), coordinate("y"), integerParam("duration_ms", 0, 0, 30000)}},
      // duration_ms is still checked for older clients; it is not sent.
      {"down", "", "DOWN", {integerParam("duration_ms", 0, 0, 3000)}},
      {"up", "", "UP", {}},
      {"home", "", "HOME", {}},
      {"status", "", "STATE", {}},
      {"statue", "status", "STATE", {}},
      {"acquire_lock", "", "XLOCK ACQUIRE",
       {executionNumber("timeout", 10, 0.1, 120), executionNumber("lease", 30, 0.1, 30)}},
      {"release_lock", "", "XLOCK RELEASE", {{.key = "token", .kind = ParamKind::Token, .required = true}}},
  };
}

}  // namespace

const std::vector<ActionSpec>& stationActions() {
  static const std::vector<ActionSpec> actions = makeActions();
  return actions;
}

// Exact, case-sensitive match; an alias word is found through its own entry.
const ActionSpec* findAction(std::string_view word) {
  for (const auto& a : stationActions()) {
    if (a.word == word) return &a;
  }
  return nullptr;
}

const ParamSpec* findParam(const ActionSpec& action, std::string_view key) {
  for (const auto& p : action.params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

bool isActionParameter(std::string_view key) {
  if (key == "token") return true;
  for (const auto& a : stationActions()) {
    if (findParam(a, key) != nullptr) return true;
  }
  return false;
}

// ---- Readers -----------------------------------------------------------------

const std::string* firstValue(const Params& params, std::string_view key) {
  auto it = params.find(std::string(key));
  // An empty first value counts as not given, so "x=" behaves like a missing x: a required
  // coordinate fails and an optional value takes its default.
  if (it == params.end() || it->second.empty() || it->second.front().empty()) return nullptr;
  return &it->second.front();
}

Result<double> number(const Params& params, std::string_view key, double defaultValue, double minimum,
                      double maximum) {
  const std::string* text = firstValue(params, key);
  // Only an absent value takes the default; one that is present but does not parse is an error,
  // not the default.
  if (!text) return defaultValue;
  double value = 0;
  // NaN fails both comparisons, so it is never within the range.
  if (!parseDecimal(*text, value) || !(value >= minimum && value <= maximum)) {
    return Error(strformat("参数 %.*s 超出范围", static_cast<int>(key.size()), key.data()));
  }
  return value;
}

Result<double> requiredNumber(const Params& params, std::string_view key) {
  // Presence is checked here so that a missing coordinate reports "missing" instead of number()
  // quietly returning the default 0.
  if (!firstValue(params, key)) {
    return Error(strformat("缺少参数 %.*s", static_cast<int>(key.size()), key.data()));
  }
  return number(params, key, 0, -kCoordLimit, kCoordLimit);
}

Result<std::int64_t> integer(const Params& params, std::string_view key, std::int64_t defaultValue,
                             std::int64_t minimum, std::int64_t maximum) {
  const std::string* text = firstValue(params, key);
  if (!text) return defaultValue;
  std::int64_t value = 0;
  if (!parseInteger(*text, value) || value < minimum || value > maximum) {
    return Error(strformat("参数 %.*s 必须在 %lld 到 %lld 之间", static_cast<int>(key.size()), key.data(),
                           static_cast<long long>(minimum), static_cast<long long>(maximum)));
  }
  return value;
}

// The spec keeps Integer defaults and bounds as doubles; they are cast to int64 for the reader,
// e.g. "dur" 20 within 1 to 3000, and the result is widened back to a double.
Result<double> readParam(const Params& params, const ParamSpec& spec) {
  switch (spec.kind) {
    case ParamKind::Coordinate:
      return requiredNumber(params, spec.key);
    case ParamKind::Number:
      return number(params, spec.key, spec.defaultValue, spec.minimum, spec.maximum);
    case ParamKind::Integer: {
      auto r = integer(params, spec.key, static_cast<std::int64_t>(spec.defaultValue),
                       static_cast<std::int64_t>(spec.minimum), static_cast<std::int64_t>(spec.maximum));
      if (!r.ok()) return r.err;
      return static_cast<double>(r.value);
    }
    default:
      return Error("parameter kind is not numeric");
  }
}

Result<Interpolator> parseInterpolator(std::string_view text) {
  // No interpolator given: linear (kind 0) with factor 1.
  if (text.empty()) return Interpolator{};
  std::string_view name = text;
  std::string_view factorText;
  bool hasFactor = false;
  // Only the first colon splits; everything after it is the factor text.
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    factorText = text.substr(colon + 1);
    hasFactor = true;
  }
  std::string normal;
  for (char c : name) {
    if (c != '_' && c != '-') normal += c;
  }
  // Separators are dropped and letters lowered before matching, e.g. "Accelerate_Decelerate:2"
  // becomes "acceleratedecelerate", kind 3, factor 2.
  normal = asciiLower(normal);
  static constexpr std::pair<std::string_view, int> kKinds[] = {
      {"linear", 0}, {"accelerate", 1}, {"decelerate", 2}, {"acceleratedecelerate", 3}};
  const auto* found = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [&](const auto& k) { return k.first == normal; });
  // The error quotes the name as the client wrote it, not the normalised form.
  if (found == std::end(kKinds)) return Error("不支持的 interpolator " + quote(name));
  Interpolator result{.kind = found->second, .factor = 1};
  if (hasFactor) {
    double factor = 0;
    // Written as a negated range test so that a NaN factor fails too.
    if (!parseDecimal(factorText, factor) || !(factor >= 0.1 && factor <= 5)) {
      return Error("interpolator factor 必须在 0.1 到 5 之间");
    }
    result.factor = factor;
  }
  return result;
}

Result<std::vector<double>> controlPoints(const Params& params, double x, double y, double x1, double y1,
                                          RandomSource& random) {
  const std::string* text = firstValue(params, "control_points");
  if (!text) return std::vector<double>{};
  const std::string trimmed = trimSpace(*text);
  std::int64_t count = 0;
  // Count form only for a bare integer: no comma and no leading "["; so "[3]" goes the list way
  // and fails as a single, unpaired value.
  const bool countForm =
      trimmed.find(',') == std::string::npos && !startsWith(trimmed, "[") && parseInteger(trimmed, count);

  if (!countForm) {
    // The list form strips only '[', ']' and spaces at both ends of the untrimmed text.
    std::string_view list = *text;
    auto bracketOrBlank = [](char c) { return c == '[' || c == ']' || c == ' '; };
    while (!list.empty() && bracketOrBlank(list.front())) list.remove_prefix(1);
    while (!list.empty() && bracketOrBlank(list.back())) list.remove_suffix(1);
    // "[]" or an all-blank list means no control points.
    if (list.empty()) return std::vector<double>{};
    auto pieces = split(list, ",");
    // At most 16 numbers, i.e. 8 x,y pairs; an odd count leaves a point without its y and is
    // refused.
    if (pieces.size() % 2 != 0 || pieces.size() > 16) {
      return Error("control_points 必须是最多 8 组 x,y 坐标");
    }
    std::vector<double> values;
    values.reserve(pieces.size());
    for (const auto& piece : pieces) {
      double v = 0;
      // A value that is not a finite number would go to a motion machine: refused.
      if (!parseDecimal(trimSpace(piece), v) || !std::isfinite(v)) {
        return Error("control_points 包含无效坐标");
      }
      values.push_back(v);
    }
    return values;
  }

  if (count < 0 || count > 8) return Error("control_points 随机点组数必须在 0 到 8 之间");
  const double dx = x1 - x;
  const double dy = y1 - y;
  const double distance = std::sqrt(dx * dx + dy * dy);
  // A line shorter than 1 gets no points, even when a count was asked for.
  if (distance < 1) return std::vector<double>{};
  auto n = count;
  // Count 0 means automatic: one point per 100 of length, rounded up and kept within 1 to 8.
  // Example: (0,0) to (300,400) has length 500, so n = 5.
  if (n == 0) n = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(distance / 100)), 1, 8);
  // Jitter is length/15 kept within 5 to 40; for length 500 that is 33.3.
  const double amplitude = std::max(std::min(distance / 15, 40.0), 5.0);
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(n) * 2);
  for (std::int64_t i = 0; i < n; ++i) {
    // Points sit at evenly spaced fractions strictly inside the line, e.g. n = 5 gives t = 1/6 to
    // 5/6, never the ends.
    const double t = static_cast<double>(i + 1) / static_cast<double>(n + 1);
    const double r1 = random.next();
    const double r2 = random.next();
    // Each axis is shifted independently by a value in [-amplitude, amplitude), since next() stays
    // below 1.
    values.push_back(x + t * dx + amplitude * (2 * r1 - 1));
    values.push_back(y + t * dy + amplitude * (2 * r2 - 1));
  }
  return values;
}

// ---- Builder -----------------------------------------------------------------

namespace {

// A missing or blank token is not an error: the empty string means no token.
Result<std::string> readToken(const Params& params) {
  const std::string* raw = firstValue(params, "token");
  if (!raw) return std::string{};
  std::string token = trimSpace(*raw);
  if (token.empty()) return token;
  // Digits only (no sign), a positive value that fits in 32 bits.
  std::int64_t value = 0;
  // The first character must be a digit, so a signed "+5" or "-1" is refused before parsing; the
  // range is 1 to 4294967295.
  if (token.front() < '0' || token.front() > '9' || !parseInteger(token, value) || value < 1 ||
      value > std::numeric_limits<std::uint32_t>::max()) {
    return Error("token 必须是正整数");
  }
  // The trimmed text is returned as written, not re-formatted from the parsed number.
  return token;
}

// Taps and slides send two decimals; moves and the interpolator factor send three.
std::string fixed2(double v) { return formatFixed(v, 2); }
std::string fixed3(double v) { return formatFixed(v, 3); }

// Values read for one build, by key.
class ReadValues {
 public:
  void set(std::string_view key, double v) { values_.emplace_back(key, v); }
  double get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return v;
    }
    // A key never read gives 0.
    return 0;
  }
  // Truncates toward zero; values read by the Integer reader are already whole.
  long long integer(std::string_view key) const { return static_cast<long long>(get(key)); }

 private:
  std::vector<std::pair<std::string_view, double>> values_;
};

}  // namespace

Result<BuiltCommand> buildCommand(const std::string& action, const Params& params, RandomSource& random) {
  // The token is read before the word is looked up, so a malformed token fails even for an unknown
  // action.
  auto token = readToken(params);
  if (!token.ok()) return token.err;
  BuiltCommand built{.command = {}, .token = token.value};

  const ActionSpec* spec = findAction(action);
  if (!spec) return Error("不支持的命令 " + quote(action));
  // Formatting follows the aliased word, while the parameters come from this entry's own list.
  const std::string_view word = spec->aliasOf.empty() ? spec->word : spec->aliasOf;

  ReadValues values;
  Interpolator interpolator;
  std::vector<double> points;
  for (const auto& p : spec->params) {
    // These are left for the executor to read when the action runs.
    if (p.readOnExecution) continue;
    switch (p.kind) {
      case ParamKind::Coordinate:
      case ParamKind::Number:
      case ParamKind::Integer: {
        auto r = readParam(params, p);
        if (!r.ok()) return r.err;
        values.set(p.key, r.value);
        break;
      }
      case ParamKind::Interpolator: {
        const std::string* text = firstValue(params, p.key);
        auto r = parseInterpolator(text ? std::string_view(*text) : std::string_view{});
        if (!r.ok()) return r.err;
        interpolator = r.value;
        break;
      }
      // Uses the x, y, x1 and y1 read earlier in this loop; without them get() would supply 0.
      case ParamKind::ControlPoints: {
        auto r = controlPoints(params, values.get("x"), values.get("y"), values.get("x1"), values.get("y1"),
                               random);
        if (!r.ok()) return r.err;
        points = std::move(r.value);
        break;
      }
      case ParamKind::Token:
        // Only release_lock has a required Token spec; the error names the word as given, e.g.
        // "statue", not its alias.
        if (p.required && built.token.empty()) {
          return Error(strformat("%.*s 需要 token", static_cast<int>(spec->word.size()), spec->word.data()));
        }
        break;
    }
  }

  if (word == "click" || word == "double_click") {
    const long long dur = values.integer("dur");
    const long long count = values.integer("count");
    const long long interval = values.integer("interval");
    // A double_click given count=1 also sends a plain TAP.
    if (count == 1) {
      built.command = "TAP " + fixed2(values.get("x")) + " " + fixed2(values.get("y")) + " " + std::to_string(dur);
    } else {
      // Example: dur 3000, count 3, interval 300 gives 9000 + 600 = 9600 and passes; count 4 gives
      // 12900 and is refused. The largest possible total, 32700, cannot overflow.
      if (count * dur + (count - 1) * interval > 10000) return Error("多次点击总请求时长不能超过 10000ms");
      built.command = "MULTITAP " + fixed2(values.get("x")) + " " + fixed2(values.get("y")) +
                      strformat(" %lld %lld %lld", dur, count, interval);
    }
  } else if (word == "slide") {
    // Layout: x y x1 y1 dur kind factor pairs, then each point; with no control points, "SLIDE2
    // 0.00 0.00 300.00 400.00 300 0 1.000 0".
    built.command = "SLIDE2 " + fixed2(values.get("x")) + " " + fixed2(values.get("y")) + " " +
                    fixed2(values.get("x1")) + " " + fixed2(values.get("y1")) +
                    strformat(" %lld %d ", values.integer("dur"), interpolator.kind) + fixed3(interpolator.factor) +
                    strformat(" %zu", points.size() / 2);
    for (double v : points) built.command += " " + fixed2(v);
  } else if (word == "move") {
    built.command = "AMOVE " + fixed3(values.get("x")) + " " + fixed3(values.get("y")) +
                    strformat(" %lld", values.integer("duration_ms"));
  } else if (word == "acquire_lock" || word == "release_lock") {
    // The lock actions are sent by the executor itself.
  } else {
    // These send the entry's keyword alone; down's duration_ms is checked above but not sent.
    built.command = std::string(spec->command);  // DOWN, UP, HOME, STATE
  }
  return built;
}

}  // namespace brimal::device

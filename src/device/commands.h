// Station command builder: action words and their parameters turned into the
// machine's command text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/command_result.h"

namespace brimal::device {

// Uniform fractions in [0, 1), safe to use from several threads.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double next() = 0;
};
// The process-wide source, seeded from the system.
std::shared_ptr<RandomSource> defaultRandomSource();
// A source with a fixed seed, for tests.
std::shared_ptr<RandomSource> seededRandomSource(std::uint64_t seed);

struct BuiltCommand {
  std::string command;  // e.g. "TAP 540.00 1200.00 20"; empty for the lock actions
  std::string token;    // trimmed `token` parameter, empty when not given
};

// ---- Vocabulary of station actions ----------------------------------------

enum class ParamKind {
  Coordinate,     // required decimal, -1e9 to 1e9
  Number,         // optional decimal with default and range
  Integer,        // optional integer with default and range
  Interpolator,   // "name" or "name:factor"
  ControlPoints,  // "[x1,y1,...]" or a count of random points
  Token,          // transaction-lock token
};

struct ParamSpec {
  std::string_view key;
  ParamKind kind;
  double defaultValue = 0;  // Number and Integer only
  double minimum = 0;       // inclusive; Number and Integer only
  double maximum = 0;
  bool required = false;    // Coordinate always; Token for "release_lock"
  // Read when the action runs rather than by the builder ("acquire_lock").
  bool readOnExecution = false;
};

struct ActionSpec {
  std::string_view word;
  std::string_view aliasOf;  // empty unless the word is another name for an action
  std::string_view command;  // the machine's keyword(s) it sends, e.g. "TAP / MULTITAP"
  std::vector<ParamSpec> params;  // in reading order
};

// Every station action word with its parameters, in the order they are read.
// Every action additionally accepts the optional `token` parameter.
const std::vector<ActionSpec>& stationActions();
// The entry of an action word, or null when it is not supported.
const ActionSpec* findAction(std::string_view word);
// The entry of one parameter of an action, or null.
const ParamSpec* findParam(const ActionSpec& action, std::string_view key);
// Whether any station action reads the parameter `key` (`token` included).
bool isActionParameter(std::string_view key);

// ---- Parameter readers -----------------------------------------------------

// The first value of `key`, or null when the key counts as not given (absent,
// no values, or an empty first value).
const std::string* firstValue(const Params& params, std::string_view key);


// A required coordinate within -1e9 to 1e9: "缺少参数 %s" / "参数 %s 超出范围".
Result<double> requiredNumber(const Params& params, std::string_view key);
// An optional decimal within [minimum, maximum]; the default when not given.
Result<double> number(const Params& params, std::string_view key, double defaultValue, double minimum,
                      double maximum);
// An optional integer within [minimum, maximum]; the default when not given.
Result<std::int64_t> integer(const Params& params, std::string_view key, std::int64_t defaultValue,
                             std::int64_t minimum, std::int64_t maximum);
// Reads a parameter the way its vocabulary entry says (Number or Integer as a double).
Result<double> readParam(const Params& params, const ParamSpec& spec);

struct Interpolator {
  int kind = 0;
  double factor = 1;
};
// "linear" (0), "accelerate" (1), "decelerate" (2), "acceleratedecelerate" (3),
// ignoring "_", "-" and letter case; an optional ":factor" within 0.1 to 5.
Result<Interpolator> parseInterpolator(std::string_view text);

// The slide's control points (x and y alternating): an explicit list, or a
// count of random points along the line from (x, y) to (x1, y1).
Result<std::vector<double>> controlPoints(const Params& params, double x, double y, double x1, double y1,
                                          RandomSource& random);

// The command text and token text of one station action.
Result<BuiltCommand> buildCommand(const std::string& action, const Params& params, RandomSource& random);

}  // namespace brimal::device

// Reading JSON that comes from outside the process (the page, a client of a
// local server): one parse that keeps nesting and size within bounds, so that
// neither the tree it builds nor anything that walks that tree later (dump(),
// recursive readers) can run out of stack or balloon in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The builder behind parseBoundedJSON as a handler of parse events, for a
// reader that builds only parts of a value: it builds one value from the
// events it is given and refuses the first event past a limit.
class BoundedJsonBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BoundedJsonBuilder(const JsonLimits& limits) : limits_(limits) {}

  nlohmann::json root;
  JsonFault fault = JsonFault::None;

  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(number_integer_t v) override;
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t v, const string_t& text) override;
  bool string(string_t& v) override;
  bool binary(binary_t& v) override;
  bool start_object(std::size_t elements) override;
  bool key(string_t& k) override;
  bool end_object() override;
  bool start_array(std::size_t elements) override;
  bool end_array() override;
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override;

 private:
  bool refuse(JsonFault f);
  bool counted();
  nlohmann::json& slot();
  bool scalar(nlohmann::json v);
  bool open(nlohmann::json container);
  bool close();

  JsonLimits limits_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
  std::size_t values_ = 0;
};

// Text that arrives in pieces (a request body on its way): fills `buf` with
// up to `len` of the next bytes and returns how many; 0 ends the text.
using JsonPull = std::function<std::size_t(char* buf, std::size_t len)>;

// The pieces asked of a JsonPull are at most this long.
inline constexpr std::size_t kJsonPullPiece = 64 << 10;

// Hands the events of the first JSON value in the text from `pull` to
// `events`, in the "C" locale and without recursion, asking for the text
// only as far as the parse needs it: with JsonRest::Ignored nothing past the
// value is asked for. False when the text is malformed or a handler refused
// an event (which ends the parse at once). The parser reads each token (a
// text, a number) whole into two buffers, whose room it keeps to the end.
bool parseJSONEvents(const JsonPull& pull, nlohmann::json_sax<nlohmann::json>& events, JsonRest rest);

}  // namespace brimal

#include "base/bounded_json.h"

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace brimal {
namespace {

using json = nlohmann::json;

// Builds the tree from the parser's events with an explicit stack of open
// containers; refusing an event ends the parse at once.
class BoundedBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit BoundedBuilder(const JsonLimits& limits) : limits_(limits) {}

  json root;
  JsonFault fault = JsonFault::None;

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(number_integer_t v) { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) { return scalar(v); }
  bool string(string_t& v) { return scalar(std::move(v)); }
  bool binary(binary_t&) { return refuse(JsonFault::Malformed); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return refuse(JsonFault::Malformed);
  }

 private:
  bool refuse(JsonFault f) {
    if (fault == JsonFault::None) fault = f;
    return false;
  }

  bool counted() {
    if (++values_ > limits_.maxValues) return refuse(JsonFault::TooLarge);
    return true;
  }

  // The slot for the next value inside the innermost open container, or the root.
  json& slot() {
    if (open_.empty()) return root;
    json& parent = *open_.back();
    if (parent.is_object()) {
      json& s = parent[key_];
      s = nullptr;  // a repeated name keeps its last value
      return s;
    }
    parent.push_back(nullptr);
    return parent.back();
  }

  template <class V>
  bool scalar(V&& v) {
    if (!counted()) return false;
    slot() = std::forward<V>(v);
    return true;
  }

  // An open container's slot stays put: its parent grows only after it is
  // closed, and object members never move.
  bool open(json container) {
    if (!counted()) return false;
    if (open_.size() >= static_cast<std::size_t>(limits_.maxDepth)) return refuse(JsonFault::TooDeep);
    json& s = slot();
    s = std::move(container);
    open_.push_back(&s);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const JsonLimits& limits_;
  std::vector<json*> open_;
  std::string key_;
  std::size_t values_ = 0;
};

}  // namespace

JsonFault parseBoundedJSON(std::string_view text, nlohmann::json& out, const JsonLimits& limits, JsonRest rest) {
  BoundedBuilder builder(limits);
  CLocaleScope cLocale;  // numbers read the same whatever the process locale
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                  /*strict=*/rest == JsonRest::Refused);
  if (!ok) {
    out = nullptr;
    return builder.fault == JsonFault::None ? JsonFault::Malformed : builder.fault;
  }
  out = std::move(builder.root);
  return JsonFault::None;
}

std::string describeJsonFault(JsonFault fault, const JsonLimits& limits) {
  switch (fault) {
    case JsonFault::None: return "";
    case JsonFault::Malformed: return "malformed JSON";
    case JsonFault::TooDeep: return "JSON nested deeper than " + std::to_string(limits.maxDepth) + " levels";
    case JsonFault::TooLarge: return "JSON with more than " + std::to_string(limits.maxValues) + " values";
  }
  return "";
}

}  // namespace brimal

#include "base/bounded_json.h"

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace brimal {

using json = nlohmann::json;

bool BoundedJsonBuilder::null() { return scalar(nullptr); }
bool BoundedJsonBuilder::boolean(bool v) { return scalar(v); }
bool BoundedJsonBuilder::number_integer(number_integer_t v) { return scalar(v); }
bool BoundedJsonBuilder::number_unsigned(number_unsigned_t v) { return scalar(v); }
bool BoundedJsonBuilder::number_float(number_float_t v, const string_t&) { return scalar(v); }
bool BoundedJsonBuilder::string(string_t& v) { return scalar(std::move(v)); }
bool BoundedJsonBuilder::binary(binary_t&) { return refuse(JsonFault::Malformed); }
bool BoundedJsonBuilder::start_object(std::size_t) { return open(json::object()); }
bool BoundedJsonBuilder::start_array(std::size_t) { return open(json::array()); }
bool BoundedJsonBuilder::end_object() { return close(); }
bool BoundedJsonBuilder::end_array() { return close(); }

bool BoundedJsonBuilder::key(string_t& k) {
  key_ = std::move(k);
  return true;
}

bool BoundedJsonBuilder::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
  return refuse(JsonFault::Malformed);
}

bool BoundedJsonBuilder::refuse(JsonFault f) {
  if (fault == JsonFault::None) fault = f;
  return false;
}

bool BoundedJsonBuilder::counted() {
  if (++values_ > limits_.maxValues) return refuse(JsonFault::TooLarge);
  return true;
}

// The slot for the next value inside the innermost open container, or the root.
json& BoundedJsonBuilder::slot() {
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

bool BoundedJsonBuilder::scalar(json v) {
  if (!counted()) return false;
  slot() = std::move(v);
  return true;
}

// An open container's slot stays put: its parent grows only after it is
// closed, and object members never move.
bool BoundedJsonBuilder::open(json container) {
  if (!counted()) return false;
  if (open_.size() >= static_cast<std::size_t>(limits_.maxDepth)) return refuse(JsonFault::TooDeep);
  json& s = slot();
  s = std::move(container);
  open_.push_back(&s);
  return true;
}

bool BoundedJsonBuilder::close() {
  open_.pop_back();
  return true;
}

namespace {

// The text of a JsonPull as the input iterator that the parser reads: it
// asks for the next piece only once the parser wants a byte past the last.
struct PulledText {
  const JsonPull& pull;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kJsonPullPiece);
  std::size_t at = 0;
  std::size_t len = 0;
  bool ended = false;

  // True at the end of the text, after asking for more.
  bool atEnd() {
    if (at < len || ended) return at >= len;
    at = 0;
    len = pull(buf.get(), kJsonPullPiece);
    if (len == 0) ended = true;
    return ended;
  }
};

class PulledIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PulledIterator() = default;  // the end
  explicit PulledIterator(PulledText& text) : text_(&text) {}

  const char& operator*() const { return text_->buf[text_->at]; }
  PulledIterator& operator++() {
    ++text_->at;
    return *this;
  }
  PulledIterator& operator++(int) { return ++*this; }
  // Only ever compared with the end.
  bool operator==(const PulledIterator& other) const { return atEnd() == other.atEnd(); }
  bool operator!=(const PulledIterator& other) const { return !(*this == other); }

 private:
  bool atEnd() const { return text_ == nullptr || text_->atEnd(); }

  PulledText* text_ = nullptr;
};

template <class Iterator>
bool parseEvents(Iterator begin, Iterator end, nlohmann::json_sax<json>& events, JsonRest rest) {
  CLocaleScope cLocale;  // numbers read the same whatever the process locale
  return json::sax_parse(std::move(begin), std::move(end), &events, json::input_format_t::json,
                         /*strict=*/rest == JsonRest::Refused);
}

}  // namespace

bool parseJSONEvents(const JsonPull& pull, nlohmann::json_sax<json>& events, JsonRest rest) {
  PulledText text{pull};
  return parseEvents(PulledIterator(text), PulledIterator(), events, rest);
}

JsonFault parseBoundedJSON(std::string_view text, nlohmann::json& out, const JsonLimits& limits, JsonRest rest) {
  BoundedJsonBuilder builder(limits);
  if (!parseEvents(text.begin(), text.end(), builder, rest)) {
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

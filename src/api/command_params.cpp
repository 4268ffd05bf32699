#include "api/command_params.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <limits>
#include <vector>

#include "api/body_budget.h"
#include "base/bounded_json.h"
#include "base/text.h"
#include "device/commands.h"

namespace brimal::api {

namespace {

using json = nlohmann::json;

// Appends the text form of a value nested in an array or object, or of a
// scalar member, without recursion.
void appendNested(std::string& out, const json& value) {
  struct Item {
    const json* value;     // null: a literal
    std::string_view text;
  };
  std::vector<Item> stack{{&value, {}}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.value == nullptr) {
      out += item.text;
      continue;
    }
    const json& v = *item.value;
    switch (v.type()) {
      case json::value_t::null:
        out += "<nil>";
        break;
      case json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case json::value_t::string:
        out += v.get_ref<const std::string&>();
        break;
      case json::value_t::number_float:
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        out += numberText(v.get<double>());
        break;
      case json::value_t::array: {
        out += '[';
        stack.push_back({nullptr, "]"});
        for (std::size_t i = v.size(); i-- > 0;) {
          stack.push_back({&v[i], {}});
          if (i > 0) stack.push_back({nullptr, " "});
        }
        break;
      }
      case json::value_t::object: {
        out += "map[";
        stack.push_back({nullptr, "]"});
        // The members in descending order on the stack come out ascending.
        const auto& members = v.get_ref<const json::object_t&>();
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          stack.push_back({&it->second, {}});
          stack.push_back({nullptr, ":"});
          stack.push_back({nullptr, it->first});
          if (std::next(it) != members.rend()) stack.push_back({nullptr, " "});
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

namespace {

constexpr const char* kInvalidBody = "JSON 请求体无效";

// What a kept value holds besides its text while it is built.
constexpr std::uint64_t kValueBytes = 16;

// Follows the events of a command body: the top level must be an object (or
// null); members that the route or a station command reads are built, each
// within the limits on its own, and turned into their text form; the others
// are followed only for their nesting.
class CommandBodyReader : public nlohmann::json_sax<json> {
 public:
  explicit CommandBodyReader(const JsonLimits& limits) : limits_(limits) {}

  Params members;  // the kept members' texts
  JsonFault fault = JsonFault::None;

  // Events so far: a piece of text asked for after no new event may carry
  // on the token that the previous pieces began.
  std::uint64_t events() const { return events_; }
  // Bytes of the kept texts and of the member being built.
  std::uint64_t keptBytes() const { return keptBytes_ + building_; }

  bool null() override {
    if (depth_ == 0) {
      ++events_;  // a null body adds nothing
      return true;
    }
    return scalar(kValueBytes, [](BoundedJsonBuilder& b) { return b.null(); });
  }
  bool boolean(bool v) override {
    return scalar(kValueBytes, [v](BoundedJsonBuilder& b) { return b.boolean(v); });
  }
  bool number_integer(number_integer_t v) override {
    return scalar(kValueBytes, [v](BoundedJsonBuilder& b) { return b.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(kValueBytes, [v](BoundedJsonBuilder& b) { return b.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& text) override {
    return scalar(kValueBytes, [v, &text](BoundedJsonBuilder& b) { return b.number_float(v, text); });
  }
  bool string(string_t& v) override {
    return scalar(kValueBytes + v.size(), [&v](BoundedJsonBuilder& b) { return b.string(v); });
  }
  bool binary(binary_t&) override { return refuse(JsonFault::Malformed); }
  bool start_object(std::size_t n) override {
    if (depth_ == 0) {
      ++events_;
      depth_ = 1;
      return true;
    }
    return open([n](BoundedJsonBuilder& b) { return b.start_object(n); });
  }
  bool start_array(std::size_t n) override { return open([n](BoundedJsonBuilder& b) { return b.start_array(n); }); }
  bool key(string_t& k) override {
    ++events_;
    if (depth_ == 1) {
      if (isCommandParameter(k)) {
        name_ = std::move(k);
        member_.emplace(JsonLimits{limits_.maxDepth - 1, limits_.maxValues});
      }
      return true;
    }
    return !member_ || built(kValueBytes + k.size(), [&k](BoundedJsonBuilder& b) { return b.key(k); });
  }
  bool end_object() override { return close([](BoundedJsonBuilder& b) { return b.end_object(); }); }
  bool end_array() override { return close([](BoundedJsonBuilder& b) { return b.end_array(); }); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return refuse(JsonFault::Malformed);
  }

 private:
  bool refuse(JsonFault f) {
    if (fault == JsonFault::None) fault = f;
    return false;
  }

  // Hands an event to the member being built.
  template <class Event>
  bool built(std::uint64_t bytes, const Event& event) {
    building_ += bytes;
    if (event(*member_)) return true;
    return refuse(member_->fault);
  }

  template <class Event>
  bool scalar(std::uint64_t bytes, const Event& event) {
    ++events_;
    if (depth_ == 0) return refuse(JsonFault::Malformed);  // a body of one text, number or flag
    if (!member_) return true;
    if (!built(bytes, event)) return false;
    if (depth_ == 1) finishMember();
    return true;
  }

  template <class Event>
  bool open(const Event& event) {
    ++events_;
    if (depth_ == 0) return refuse(JsonFault::Malformed);  // a list body
    if (++depth_ > limits_.maxDepth) return refuse(JsonFault::TooDeep);
    return !member_ || built(kValueBytes, event);
  }

  template <class Event>
  bool close(const Event& event) {
    ++events_;
    --depth_;
    if (depth_ == 0 || !member_) return true;
    if (!built(0, event)) return false;
    if (depth_ == 1) finishMember();
    return true;
  }

  // The member's value is whole: its text replaces an earlier one of the name.
  void finishMember() {
    json& value = member_->root;
    std::string text = value.is_string() ? std::move(value.get_ref<std::string&>()) : memberText(value);
    member_.reset();
    building_ = 0;
    auto& values = members[name_];
    for (const auto& old : values) keptBytes_ -= old.size();
    keptBytes_ += text.size();
    values = {std::move(text)};
  }

  JsonLimits limits_;
  int depth_ = 0;  // containers open, the top-level object included
  std::string name_;
  std::optional<BoundedJsonBuilder> member_;  // the kept member being built
  std::uint64_t keptBytes_ = 0;
  std::uint64_t building_ = 0;
  std::uint64_t events_ = 0;
};

}  // namespace

bool isCommandParameter(std::string_view key) {
  return key == kQueueTimeoutParam || key == kHomeParam || key == kUseCurrentPreviewParam ||
         device::isActionParameter(key);
}

namespace {

// The parser records every byte of white space between two tokens until its
// next text or number: runs of it outside texts are cut to their first byte,
// which keeps the tokens apart and the value the same.
class BlankRuns {
 public:
  // Drops the blanks of the `n` bytes at `buf` that follow another blank
  // outside a text; returns the bytes left, in their order.
  std::size_t squeeze(char* buf, std::size_t n) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (inText_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inText_ = false;
        }
      } else {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (blank && blank_) continue;
        blank_ = blank;
        inText_ = c == '"';
      }
      buf[out++] = c;
    }
    return out;
  }

 private:
  bool inText_ = false;
  bool escaped_ = false;
  bool blank_ = false;
};

}  // namespace

Error mergeJSONBody(const BodyPull& body, Params& params, const BodyHold& hold, std::uint64_t* kept) {
  CommandBodyReader reader{JsonLimits{}};
  BlankRuns blanks;
  Error readErr;
  bool refused = false;
  std::uint64_t lastEvents = 0;
  std::uint64_t token = 0;    // text handed on since the last event: the token being read, at most
  // The longest token: the parser reads a token into two buffers that grow
  // by doubling, and keeps their room to the end.
  std::uint64_t longest = 0;
  bool started = false;  // the body's first byte other than white space has come
  const JsonPull pull = [&](char* buf, std::size_t len) -> std::size_t {
    if (reader.events() != lastEvents) {
      lastEvents = reader.events();
      token = 0;
    }
    longest = std::max<std::uint64_t>(longest, token + len);
    if (hold && !hold(len + 4 * longest + reader.keptBytes())) {
      refused = true;
      return 0;
    }
    std::size_t n = 0;
    while (n == 0) {
      auto got = body(buf, len);
      if (got.err) {
        readErr = got.err;
        return 0;
      }
      if (got.value == 0) return 0;  // the end of the body
      n = blanks.squeeze(buf, got.value);
    }
    token += n;
    if (!started) {
      // A body of one text or number is refused at its first byte, before
      // the parser would read it whole ("{", null, or a byte-order mark).
      std::string_view text(buf, n);
      const auto first = text.find_first_not_of(" \t\n\r");
      if (first != std::string_view::npos) {
        started = true;
        if (std::string_view("{n\xEF").find(text[first]) == std::string_view::npos) return 0;
      }
    }
    return n;
  };
  const bool parsed = parseJSONEvents(pull, reader, JsonRest::Ignored);
  if (refused) return bodyBudgetBusy();
  if (!parsed || readErr) return Error(kInvalidBody);
  // The rest of the body is read and dropped: a body that cannot be read to
  // its end (too long, cut short) fails as a whole.
  char rest[4096];
  for (;;) {
    auto n = body(rest, sizeof rest);
    if (n.err) return Error(kInvalidBody);
    if (n.value == 0) break;
  }
  if (kept) *kept = reader.keptBytes();
  for (auto& [name, values] : reader.members) params[name] = std::move(values);
  return {};
}

Error mergeJSONBody(std::string_view body, Params& params) {
  const BodyPull pull = [&body](char* buf, std::size_t len) -> Result<std::size_t> {
    const std::size_t n = std::min(len, body.size());
    std::memcpy(buf, body.data(), n);
    body.remove_prefix(n);
    return n;
  };
  return mergeJSONBody(pull, params, nullptr);
}

std::string memberText(const nlohmann::json& value) {
  std::string out;
  if (!value.is_array()) {
    appendNested(out, value);
    return out;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ',';
    appendNested(out, value[i]);
  }
  return out;
}

std::string numberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  constexpr double kExactWhole = 9007199254740992.0;  // 2^53
  if (value == std::trunc(value) && std::fabs(value) < kExactWhole) {
    return std::to_string(static_cast<long long>(value));
  }
  // The shortest digits that read back as the same double, and the exponent
  // of the first of them.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  auto ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (exp >= -4 && exp <= 5) {
    const auto n = static_cast<int>(digits.size());
    if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    if (n <= exp + 1) return sign + digits + std::string(static_cast<std::size_t>(exp + 1 - n), '0');
    return sign + digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
           digits.substr(static_cast<std::size_t>(exp + 1));
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += strformat("e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out;
}

Result<Duration> parseQueueTimeout(Params& params) {
  std::string text = trimSpace(firstValue(params, std::string(kQueueTimeoutParam)));
  params.erase(std::string(kQueueTimeoutParam));
  if (text.empty()) return Duration::zero();
  double seconds = 0;
  if (!parseDecimal(text, seconds) || !std::isfinite(seconds) || seconds < 0 || seconds > kMaxQueueTimeoutSeconds) {
    return Error(strformat("queue_timeout 必须是 0 到 %d 之间的秒数，0 表示一直等待", kMaxQueueTimeoutSeconds));
  }
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
}

int stationArgument(std::int64_t station) {
  if (station > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (station < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(station);
}

}  // namespace brimal::api

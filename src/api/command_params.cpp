#include "api/command_params.h"

#include <locale.h>

#include <charconv>
#include <chrono>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/bounded_json.h"
#include "base/text.h"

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

Error mergeJSONBody(std::string_view body, Params& params) {
  // Bodies of any depth and size are taken: the tree is built and turned into
  // text without recursion. Only the first value is read.
  constexpr JsonLimits kAnySize{std::numeric_limits<int>::max(), std::numeric_limits<std::size_t>::max()};
  json root;
  if (parseBoundedJSON(body, root, kAnySize, JsonRest::Ignored) != JsonFault::None) return Error("JSON 请求体无效");
  if (root.is_null()) return {};
  if (!root.is_object()) return Error("JSON 请求体无效");
  for (const auto& [name, value] : root.items()) params[name] = {memberText(value)};
  return {};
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
  std::string text = trimSpace(firstValue(params, "queue_timeout"));
  params.erase("queue_timeout");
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

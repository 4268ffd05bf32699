// The typed argument reader of bound methods: the page's JSON argument list
// becomes the C++ values of a method's parameters, the way the page's values
// map onto the parameter types. null, and a record field that is left out,
// take the type's zero value ("", false, 0, an empty list, a record of zero
// fields), so the method's own checks and texts apply to them; unknown
// record fields are ignored; a record field is found by its exact name, else
// by its name without regard to ASCII case. A value of another JSON type, a
// wrong number of arguments or a list that is not JSON is refused with an
// English text that names the argument: no page makes such calls.
//
//   bridge.bind("App", "Rename", typedMethod<std::string, std::int64_t>(
//       "Rename", [](std::string& id, std::int64_t& n) { return BridgeReply{...}; }));
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace brimal::shell {

using ArgJson = nlohmann::json;

// How values of one parameter type are read. Specialise it for a record type
// with `kind` (what the refusal says it must be) and `read` (readRecord).
template <class T>
struct ArgType;

template <>
struct ArgType<std::string> {
  static std::string kind() { return "a text"; }
  static std::string listKind() { return "texts"; }
  static bool read(ArgJson& j, std::string& out);
};

template <>
struct ArgType<bool> {
  static std::string kind() { return "a boolean"; }
  static std::string listKind() { return "booleans"; }
  static bool read(ArgJson& j, bool& out);
};

template <>
struct ArgType<std::int64_t> {
  static std::string kind() { return "a 64-bit integer"; }
  static std::string listKind() { return "64-bit integers"; }
  static bool read(ArgJson& j, std::int64_t& out);
};

template <class T>
struct ArgType<std::vector<T>> {
  static std::string kind() { return "a list of " + ArgType<T>::listKind(); }
  static bool read(ArgJson& j, std::vector<T>& out) {
    out.clear();
    if (j.is_null()) return true;
    if (!j.is_array()) return false;
    out.reserve(j.size());
    for (ArgJson& e : j) {
      T value{};
      if (!ArgType<T>::read(e, value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
};

// The member of a JSON object that a record field `name` reads: the exact
// name, else the first one equal to it without regard to ASCII case; null
// when there is none.
ArgJson* recordMember(ArgJson& object, const char* name);

// Reads a JSON object (or null: every field zero) into the given fields,
// each a pair of its name and a pointer to the value.
template <class... Fields>
bool readRecord(ArgJson& j, std::pair<const char*, Fields*>... fields) {
  ((*fields.second = Fields{}), ...);
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  auto one = [&](const char* name, auto* value) {
    ArgJson* member = recordMember(j, name);
    return member == nullptr || ArgType<std::decay_t<decltype(*value)>>::read(*member, *value);
  };
  return (one(fields.first, fields.second) && ...);
}

// A call's arguments failed their check; the text says which.
struct BadArguments {
  std::string text;
};

// Parses the argument list of `method` (bounded in nesting and size) and
// checks its length; throws BadArguments.
ArgJson readArgList(const std::string& method, const std::string& argsJson, std::size_t count);

template <class... Args>
std::tuple<Args...> readArgs(const std::string& method, const std::string& argsJson) {
  ArgJson args = readArgList(method, argsJson, sizeof...(Args));
  std::tuple<Args...> out;
  [[maybe_unused]] std::size_t i = 0;
  std::apply(
      [&](auto&... value) {
        [[maybe_unused]] auto one = [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if (!ArgType<T>::read(args[i], v)) {
            throw BadArguments{"argument " + std::to_string(i + 1) + " of " + method + " must be " +
                               ArgType<T>::kind()};
          }
          ++i;
        };
        (one(value), ...);
      },
      out);
  return out;
}

// A bound method of `method` that reads its arguments as Args and hands them
// to `fn` (which returns its BridgeReply); refused arguments are a BadCall.
template <class... Args, class Fn>
BoundMethod typedMethod(std::string method, Fn fn) {
  return [method = std::move(method), fn = std::move(fn)](const std::string& argsJson) -> BridgeReply {
    std::tuple<Args...> args;
    try {
      args = readArgs<Args...>(method, argsJson);
    } catch (const BadArguments& bad) {
      return {BridgeReply::Kind::BadCall, bad.text};
    }
    return std::apply(fn, args);
  };
}

}  // namespace brimal::shell

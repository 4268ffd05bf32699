// The typed argument reader of bound methods.
#include "shell/bound_args.h"

#include <gtest/gtest.h>

namespace brimal::shell {

// Its members start at zero and empty, which is what a null, missing or empty-object entry leaves
// them, as the (0,0,) results show.
struct Point {
  std::int64_t x = 0, y = 0;
  std::string label;
};

// Specializing ArgType teaches the reader a new type: listKind supplies the word in "must be a
// list of points", and read maps JSON keys to members through readRecord.
template <>
struct ArgType<Point> {
  static std::string listKind() { return "points"; }
  static bool read(ArgJson& j, Point& p) {
    // Keys not named here, such as "other", are skipped along with whatever they hold, and a key
    // differing only in case still matches when the exact one is absent.
    return readRecord(j, std::pair{"x", &p.x}, std::pair{"y", &p.y}, std::pair{"label", &p.label});
  }
};

namespace {

using Kind = BridgeReply::Kind;

// The method echoes what it read.
BoundMethod echo() {
  // The template arguments fix the type and order of the four array elements; the lambda gets them
  // by reference once all are read.
  return typedMethod<std::string, bool, std::int64_t, std::vector<Point>>(
      "Echo", [](std::string& s, bool& b, std::int64_t& n, std::vector<Point>& points) {
        std::string out = s + "|" + (b ? "true" : "false") + "|" + std::to_string(n) + "|";
        for (const auto& p : points) out += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + "," + p.label + ")";
        return BridgeReply{Kind::Ok, out};
      });
}

// A null argument gives the type's zero value. Integers must be plain digits within int64:
// 9223372036854775807 passes, one more fails, and 1.0 or 1e3 are refused though whole. Each
// refusal names the 1-based argument position.
TEST(BoundArgs, ValuesZeroValuesAndRefusals) {
  const BoundMethod m = echo();
  struct Case {
    std::string args;
    Kind kind;
    std::string body;
  } cases[] = {
      {R"(["a", true, -7, [{"x": 1, "y": 2, "label": "p"}]])", Kind::Ok, "a|true|-7|(1,2,p)"},
      {R"([null, null, null, null])", Kind::Ok, "|false|0|"},
      {R"(["", false, 0, [null, {}, {"y": 3, "other": [1, {"x": "ignored"}]}]])", Kind::Ok,
       "|false|0|(0,0,)(0,0,)(0,3,)"},
      // An exact name wins over one that differs in case; otherwise case does not matter.
      {R"(["", false, 0, [{"X": 5, "x": 1, "LABEL": "up"}]])", Kind::Ok, "|false|0|(1,0,up)"},
      {R"(["", false, 9223372036854775807, []])", Kind::Ok, "|false|9223372036854775807|"},
      {R"(["", false, 9223372036854775808, []])", Kind::BadCall, "argument 3 of Echo must be a 64-bit integer"},
      {R"(["", false, 1.0, []])", Kind::BadCall, "argument 3 of Echo must be a 64-bit integer"},
      {R"(["", false, 1e3, []])", Kind::BadCall, "argument 3 of Echo must be a 64-bit integer"},
      {R"(["", 0, 0, []])", Kind::BadCall, "argument 2 of Echo must be a boolean"},
      {R"([1, false, 0, []])", Kind::BadCall, "argument 1 of Echo must be a text"},
      {R"(["", false, 0, {}])", Kind::BadCall, "argument 4 of Echo must be a list of points"},
      {R"(["", false, 0, [{"x": true}]])", Kind::BadCall, "argument 4 of Echo must be a list of points"},
      {R"(["", false, 0, [[1, 2]]])", Kind::BadCall, "argument 4 of Echo must be a list of points"},
      {R"(["", false, 0])", Kind::BadCall, "Echo takes 4 arguments, got 3"},
      {R"(["", false, 0, [], 5])", Kind::BadCall, "Echo takes 4 arguments, got 5"},
      {"null", Kind::BadCall, "arguments of Echo must be a JSON array"},
      {R"(["", false, 0, []] x)", Kind::BadCall, "arguments of Echo must be a JSON array"},
      {"[" + std::string(100000, '[') + std::string(100000, ']') + "]", Kind::BadCall,
       "arguments of Echo: JSON nested deeper than 64 levels"},
  };
  // Only the first 100 characters are printed, because the nesting case is 200002 characters long.
  for (const auto& c : cases) {
    auto r = m(c.args);
    EXPECT_EQ(r.kind, c.kind) << c.args.substr(0, 100);
    EXPECT_EQ(r.body, c.body) << c.args.substr(0, 100);
  }
  // typedMethod<> with no types takes exactly an empty array; a single null still counts as one
  // argument.
  auto none = typedMethod<>("None", [] { return BridgeReply{Kind::Ok, "null"}; });
  EXPECT_EQ(none("[]").kind, Kind::Ok);
  EXPECT_EQ(none("[null]").body, "None takes 0 arguments, got 1");
}

}  // namespace
}  // namespace brimal::shell

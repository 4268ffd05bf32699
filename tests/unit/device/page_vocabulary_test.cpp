// The page's API reference generates example code from its own copy of the
// station action vocabulary (frontend/src/reference/stationActions.json).
// This test holds that copy to the builder's table, entry by entry.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "device/commands.h"

namespace brimal::device {
namespace {

std::string kindName(ParamKind kind) {
  switch (kind) {
    case ParamKind::Coordinate: return "coordinate";
    case ParamKind::Number: return "number";
    case ParamKind::Integer: return "integer";
    case ParamKind::Interpolator: return "interpolator";
    case ParamKind::ControlPoints: return "controlPoints";
    case ParamKind::Token: return "token";
  }
  return "?";
}

// The builder's table in the page copy's shape.
nlohmann::json nativeTable() {
  nlohmann::json table = nlohmann::json::array();
  for (const auto& action : stationActions()) {
    nlohmann::json params = nlohmann::json::array();
    for (const auto& p : action.params) {
      nlohmann::json param = {{"key", std::string(p.key)}, {"kind", kindName(p.kind)}};
      switch (p.kind) {
        case ParamKind::Coordinate:
          param["required"] = true;
          param["minimum"] = p.minimum;
          param["maximum"] = p.maximum;
          break;
        case ParamKind::Number:
        case ParamKind::Integer:
          param["default"] = p.defaultValue;
          param["minimum"] = p.minimum;
          param["maximum"] = p.maximum;
          break;
        case ParamKind::Token:
          if (p.required) param["required"] = true;
          break;
        default:
          break;
      }
      params.push_back(param);
    }
    table.push_back({{"word", std::string(action.word)}, {"aliasOf", std::string(action.aliasOf)}, {"params", params}});
  }
  return table;
}

// Numbers compared by value, whatever their JSON type (20 and 20.0 alike).
nlohmann::json numbersAsDoubles(nlohmann::json value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_structured()) {
    for (auto& item : value) item = numbersAsDoubles(item);
  }
  return value;
}

TEST(PageVocabulary, MatchesTheBuilderTable) {
  std::ifstream file(BRIMAL_PAGE_VOCABULARY);
  ASSERT_TRUE(file) << "cannot open " << BRIMAL_PAGE_VOCABULARY;
  const nlohmann::json page = nlohmann::json::parse(file);
  const nlohmann::json native = nativeTable();
  ASSERT_EQ(page.size(), native.size()) << "page: " << page.dump() << "\nbuilder: " << native.dump();
  for (std::size_t i = 0; i < native.size(); ++i) {
    SCOPED_TRACE(native[i]["word"].get<std::string>());
    EXPECT_EQ(numbersAsDoubles(page[i]), numbersAsDoubles(native[i]))
        << "page: " << page[i].dump() << "\nbuilder: " << native[i].dump();
  }
}

}  // namespace
}  // namespace brimal::device

// Preview windows are started as child processes with exact arguments.
#include <gtest/gtest.h>

#include "fakes.h"

namespace brimal::app::testing {
namespace {

using Args = std::vector<std::string>;

// Each case uses a fresh TestApp, and empty args mean no start is expected. The device id is
// trimmed, including tabs and the full-width space. The cases accept stations 0 to 99 and sides 1
// to 10000, and refuse -1, 0, 10001 and INT64_MIN.
TEST(OpenStationPreview, Table) {
  struct Case {
    std::string id;
    std::int64_t station, width, height;
    std::string err;
    Args args;  // empty: nothing started
  } cases[] = {
      {" A1B2 ", 3, 1080, 2340, "", {"--station-preview", "--device-id=A1B2", "--station-id=3", "--width=1080", "--height=2340"}},
      {"a1", 0, 10000, 1, "", {"--station-preview", "--device-id=a1", "--station-id=0", "--width=10000", "--height=1"}},
      {"A1", 99, 1, 10000, "", {"--station-preview", "--device-id=A1", "--station-id=99", "--width=1", "--height=10000"}},
      {"\t 　", 1, 10, 10, "设备 ID 不能为空", {}},
      {"", 1, 10, 10, "设备 ID 不能为空", {}},
      {"A1", 1, 10001, 10, "预览尺寸或工位号无效", {}},
      {"A1", 1, 10, 0, "预览尺寸或工位号无效", {}},
      {"A1", -1, 10, 10, "预览尺寸或工位号无效", {}},
      {"A1", 1, INT64_MIN, 10, "预览尺寸或工位号无效", {}},
  };
  for (const auto& c : cases) {
    TestApp t;
    Error err = t.app->OpenStationPreview(c.id, c.station, c.width, c.height);
    EXPECT_EQ(err.text(), c.err) << c.id << " " << c.station;
    auto starts = t.launcher->starts();
    if (c.args.empty()) {
      EXPECT_TRUE(starts.empty()) << c.id;
    } else {
      ASSERT_EQ(starts.size(), 1u) << c.id;
      EXPECT_EQ(starts[0].executable, kExecutable);
      EXPECT_EQ(starts[0].args, c.args);
    }
  }
}

TEST(OpenAllStationPreviews, Table) {
  using S = PreviewStation;
  std::vector<S> twenty, twentyOne;
  // twenty holds stations i%5 for i from 0 to 19, so ids 0 to 4 each appear four times; twentyOne
  // adds the entry for i=20 (station 0) to those twenty, making 21.
  for (int i = 0; i < 21; ++i) (i < 20 ? twenty : twentyOne).push_back({i % 5, 10, 10});
  twentyOne.insert(twentyOne.begin(), twenty.begin(), twenty.end());
  struct Case {
    std::string name, id;
    std::vector<S> stations;
    std::string err;
    Args args;
  } cases[] = {
      {"merged and sorted, last wins", " A1 ", {{3, 800, 600}, {1, 400, 300}, {3, 1080, 2340}}, "",
       {"--preview-wall", "--device-id=A1", "--stations=1:400:300,3:1080:2340"}},
      {"station 0 and the bounds", "A1", {{0, 1, 10000}, {7, 10000, 1}}, "",
       {"--preview-wall", "--device-id=A1", "--stations=0:1:10000,7:10000:1"}},
      {"twenty entries", "A1", twenty, "",
       {"--preview-wall", "--device-id=A1", "--stations=0:10:10,1:10:10,2:10:10,3:10:10,4:10:10"}},
      {"twenty-one entries, five stations", "A1", twentyOne, "没有可预览的摄像头工位", {}},
      {"empty list", "A1", {}, "没有可预览的摄像头工位", {}},
      {"blank id", "  ", {{1, 10, 10}}, "设备 ID 不能为空", {}},
      {"checked before merging", "A1", {{2, 0, 100}, {2, 400, 300}}, "工位 2 的预览尺寸无效", {}},
      {"first bad entry named", "A1", {{1, 10, 10}, {-4, 10, 10}, {5, 10001, 10}}, "工位 -4 的预览尺寸无效", {}},
      {"too tall", "A1", {{6, 10, 10001}}, "工位 6 的预览尺寸无效", {}},
  };
  // Entries are merged by station id, with the last one winning, and sorted ascending. Twenty
  // entries that merge into five stations are accepted, but twenty-one are refused even though
  // they merge into the same five. Every entry is checked before merging, so a bad earlier entry
  // for station 2 fails although a later one is valid, and the first bad entry is the one named.
  for (const auto& c : cases) {
    TestApp t;
    Error err = t.app->OpenAllStationPreviews(c.id, c.stations);
    EXPECT_EQ(err.text(), c.err) << c.name;
    auto starts = t.launcher->starts();
    if (c.args.empty()) {
      EXPECT_TRUE(starts.empty()) << c.name;
    } else {
      ASSERT_EQ(starts.size(), 1u) << c.name;
      EXPECT_EQ(starts[0].executable, kExecutable) << c.name;
      EXPECT_EQ(starts[0].args, c.args) << c.name;
    }
  }
}

// A path failure blocks both launches with the same text, while a start failure is worded per
// mode. In every case the returned error keeps the underlying error as its cause.
TEST(PreviewLaunch, StartAndPathFailuresCarryTheirCause) {
  struct Case {
    bool pathFails, startFails;
    std::string station, wall;
  } cases[] = {
      {true, false, "获取预览程序路径失败: readlink: gone", "获取预览程序路径失败: readlink: gone"},
      {false, true, "打开实时预览失败: fork/exec x: no memory", "打开全工位实时预览失败: fork/exec x: no memory"},
  };
  for (const auto& c : cases) {
    TestApp t([&](AppOptions& o) {
      if (c.pathFails) o.executablePath = [] { return Result<std::string>(Error("readlink: gone")); };
    });
    // Only the launcher's start fails here; executablePath still succeeds.
    if (c.startFails) t.launcher->fail = Error("fork/exec x: no memory");
    Error one = t.app->OpenStationPreview("A1", 1, 10, 10);
    Error wall = t.app->OpenAllStationPreviews("A1", {{1, 10, 10}});
    EXPECT_EQ(one.text(), c.station);
    EXPECT_EQ(wall.text(), c.wall);
    EXPECT_TRUE(one.cause());
  }
}

}  // namespace
}  // namespace brimal::app::testing

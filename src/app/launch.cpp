/*
 * Parses the command line into one of three launch modes and supplies pure helpers that size,
 * title, identify and encode each window's configuration. chooseLaunch runs the wall parser over
 * all arguments first. Only when the wall is not asked for does it run the preview parser, and an
 * error from either parser stops the choice. Both parsers scan every argument, so a later
 * "--device-id=" or "--stations=" overwrites an earlier one. The encode functions give the page
 * its configuration as JSON in a fixed key order.
 */
#include "app/launch.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/text.h"

namespace brimal::app {
namespace {

constexpr std::string_view kWallFlag = "--preview-wall";
constexpr std::string_view kPreviewFlag = "--station-preview";
constexpr std::string_view kDeviceId = "--device-id=";
constexpr std::string_view kStations = "--stations=";
constexpr std::string_view kStationId = "--station-id=";
constexpr std::string_view kWidth = "--width=";
constexpr std::string_view kHeight = "--height=";

// A 64-bit signed decimal: optional sign, digits, nothing else. On failure
// `why` names the value and whether it is malformed or out of range.
bool readNumber(std::string_view text, std::int64_t& out, std::string& why) {
  // parseInteger alone decides acceptance; the rest only classifies the failure. A 20-digit string
  // is all digits, so it is out of range. "12a", "" and a lone "+" are malformed.
  if (parseInteger(text, out)) return true;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  why = allDigits ? quote(text) + " 超出 64 位整数范围" : quote(text) + " 不是十进制整数";
  return false;
}

}  // namespace

ParsedLaunch<PreviewWallConfig> previewWallConfigFromArgs(const std::vector<std::string>& args) {
  // apiAddress is always kPreviewAPIAddress, because no flag sets it.
  PreviewWallConfig config{std::string(kPreviewAPIAddress), "", {}};
  std::string stationsText;
  bool asked = false;
  for (const auto& arg : args) {
    if (arg == kWallFlag) {
      asked = true;
    } else if (startsWith(arg, kDeviceId)) {
      config.deviceId = trimSpace(std::string_view(arg).substr(kDeviceId.size()));
    } else if (startsWith(arg, kStations)) {
      stationsText = trimSpace(std::string_view(arg).substr(kStations.size()));
    }
  }
  // Without "--preview-wall", the device and station flags are ignored and never produce an error.
  if (!asked) return {};
  auto fail = [](std::string text) { return ParsedLaunch<PreviewWallConfig>{{}, false, Error(std::move(text))}; };
  if (config.deviceId.empty() || stationsText.empty()) return fail("全工位预览参数不完整");
  // Each comma-separated piece is id:width:height. For example, "2:1920:1080" gives id 2, width
  // 1920 and height 1080. Id 0 is allowed, but width and height must be positive.
  for (const auto& piece : split(stationsText, ",")) {
    auto parts = split(piece, ":");
    if (parts.size() != 3) return fail("全工位预览 stations 参数无效");
    PreviewStation station;
    std::string why;
    // The reason in `why` is discarded; the error names the whole offending piece instead.
    if (!readNumber(parts[0], station.id, why) || !readNumber(parts[1], station.width, why) ||
        !readNumber(parts[2], station.height, why) || station.id < 0 || station.width <= 0 || station.height <= 0) {
      return fail("全工位预览工位参数无效: " + piece);
    }
    config.stations.push_back(station);
  }
  // The count is checked only after every piece has parsed, so 21 valid pieces fail here against
  // kMaxWallStations.
  if (config.stations.empty() || config.stations.size() > kMaxWallStations) return fail("全工位预览工位数量无效");
  return {std::move(config), true, {}};
}

ParsedLaunch<PreviewConfig> previewConfigFromArgs(const std::vector<std::string>& args) {
  // The zero defaults make a missing width or height fail the positive check below. A missing
  // "--station-id=" passes, however, and gives station 0.
  PreviewConfig config{std::string(kPreviewAPIAddress), "", 0, 0, 0, ""};
  bool asked = false;
  auto fail = [](std::string text) { return ParsedLaunch<PreviewConfig>{{}, false, Error(std::move(text))}; };
  struct NumberFlag {
    std::string_view prefix;
    std::int64_t* target;
    const char* errorText;
  };
  const NumberFlag numbers[] = {
      {kStationId, &config.stationId, "预览 station_id 无效: "},
      {kWidth, &config.width, "预览 width 无效: "},
      {kHeight, &config.height, "预览 height 无效: "},
  };
  for (const auto& arg : args) {
    if (arg == kPreviewFlag) {
      asked = true;
      continue;
    }
    if (startsWith(arg, kDeviceId)) {
      config.deviceId = trimSpace(std::string_view(arg).substr(kDeviceId.size()));
      continue;
    }
    // The first flag whose prefix matches updates its target, and the break skips the rest.
    for (const auto& flag : numbers) {
      if (!startsWith(arg, flag.prefix)) continue;
      std::string why;
      if (!readNumber(std::string_view(arg).substr(flag.prefix.size()), *flag.target, why)) {
        return fail(flag.errorText + why);
      }
      break;
    }
  }
  if (!asked) return {};
  // The device id is trimmed when read, so a blank "--device-id=" counts as missing.
  if (config.deviceId.empty() || config.stationId < 0 || config.width <= 0 || config.height <= 0) {
    return fail("预览参数不完整");
  }
  return {std::move(config), true, {}};
}

Launch chooseLaunch(const std::vector<std::string>& args) {
  Launch launch;
  auto wall = previewWallConfigFromArgs(args);
  if (wall.err) {
    launch.err = wall.err;
    return launch;
  }
  if (wall.asked) {
    launch.mode = LaunchMode::PreviewWall;
    launch.wall = std::move(wall.config);
    return launch;
  }
  auto preview = previewConfigFromArgs(args);
  if (preview.err) {
    launch.err = preview.err;
    return launch;
  }
  if (preview.asked) {
    launch.mode = LaunchMode::StationPreview;
    launch.preview = std::move(preview.config);
    // The title depends only on stationId.
    launch.preview.windowTitle = previewWindowTitle(launch.preview.stationId);
  }
  return launch;
}

WindowSize previewWindowSize(std::int64_t width, std::int64_t height) {
  // Non-positive sizes are clamped to 1 so the divisions below cannot divide by zero.
  width = std::max<std::int64_t>(width, 1);
  height = std::max<std::int64_t>(height, 1);
  const double box = static_cast<double>(kPreviewBox);
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  // The 1.0 term keeps the scale at or below 1. For example, 1920 x 1080 gives 1/3 and a 640 x 360
  // window, while 320 x 240 stays as it is. For 2000 x 1 the height rounds 0.32 to 0 and is
  // clamped to 1.
  const double scale = std::min({box / w, box / h, 1.0});
  // llround rounds halves away from zero.
  return {std::max<std::int64_t>(std::llround(w * scale), 1), std::max<std::int64_t>(std::llround(h * scale), 1)};
}

std::string previewWindowTitle(std::int64_t stationId) { return "Brimal 工位预览 - 工位 " + std::to_string(stationId); }

std::string consoleInstanceId() { return "com.brimal.desktop." + std::string(kInstanceOSWord); }

// Device and station both enter the id, so each station's preview is its own single instance. The
// wall's id below uses the device only.
std::string previewInstanceId(const PreviewConfig& config) {
  return "com.brimal.preview." + std::string(kInstanceOSWord) + "." + config.deviceId + "." +
         std::to_string(config.stationId);
}

std::string previewWallInstanceId(const PreviewWallConfig& config) {
  return "com.brimal.preview-wall." + std::string(kInstanceOSWord) + "." + config.deviceId;
}

shell::WindowOptions consoleWindowOptions() {
  shell::WindowOptions w;
  w.title = "Brimal";
  w.width = 1240;
  w.height = 780;
  w.minWidth = 920;
  w.minHeight = 620;
  w.background = {244, 246, 248, 1};
  w.hideOnClose = true;
  return w;
}

shell::WindowOptions previewWindowOptions(const PreviewConfig& config) {
  shell::WindowOptions w;
  w.title = config.windowTitle;
  auto size = previewWindowSize(config.width, config.height);
  // previewWindowSize never exceeds kPreviewBox on either side, so these casts to int cannot
  // overflow.
  w.width = static_cast<int>(size.width);
  w.height = static_cast<int>(size.height);
  w.resizable = false;
  w.frameless = true;
  w.background = {0, 0, 0, 1};
  return w;
}

shell::WindowOptions previewWallWindowOptions() {
  shell::WindowOptions w;
  w.title = "Brimal 全工位实时预览";
  w.width = 1280;
  w.height = 800;
  w.frameless = true;
  w.fullscreen = true;
  w.background = {0, 0, 0, 1};
  return w;
}

shell::Menu consoleMenu(std::function<void()> show, std::function<void()> quit) {
  return {"Brimal", {{"显示 Brimal", std::move(show)}, {"", nullptr}, {"退出 Brimal", std::move(quit)}}};
}

std::string fatalLaunchLine(const std::tm& t, std::string_view text) {
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return strformat("%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                   t.tm_sec) +
         std::string(text) + "\n";
}

std::string encodePreviewConfig(const PreviewConfig& c) {
  nlohmann::ordered_json j;
  j["apiAddress"] = c.apiAddress;
  j["deviceId"] = c.deviceId;
  j["stationId"] = c.stationId;
  j["width"] = c.width;
  j["height"] = c.height;
  j["windowTitle"] = c.windowTitle;
  return encodeJSON(j);
}

std::string encodePreviewWallConfig(const PreviewWallConfig& c) {
  nlohmann::ordered_json j;
  j["apiAddress"] = c.apiAddress;
  j["deviceId"] = c.deviceId;
  // "stations" is an array even when there are no stations.
  j["stations"] = nlohmann::ordered_json::array();
  for (const auto& s : c.stations) {
    nlohmann::ordered_json e;
    e["id"] = s.id;
    e["width"] = s.width;
    e["height"] = s.height;
    j["stations"].push_back(std::move(e));
  }
  return encodeJSON(j);
}

}  // namespace brimal::app

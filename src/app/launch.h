// The executable's launch modes: the command line, the single-instance
// identifiers and the window options of the console, the station preview and
// the preview wall. Plain data and pure functions; src/main.cpp runs them.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/preview_types.h"
#include "base/error.h"
#include "shell/window_options.h"

namespace brimal::app {

inline constexpr std::string_view kPreviewAPIAddress = "http://127.0.0.1:9099";
// Operating-system word inside the single-instance identifiers.
inline constexpr std::string_view kInstanceOSWord = "darwin";
// Side of the box the station preview's first window size is fitted into.
inline constexpr std::int64_t kPreviewBox = 640;
// Most entries of "--stations=".
inline constexpr std::size_t kMaxWallStations = 20;

struct PreviewConfig {
  std::string apiAddress;
  std::string deviceId;
  std::int64_t stationId = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string windowTitle;
};

struct PreviewWallConfig {
  std::string apiAddress;
  std::string deviceId;
  std::vector<PreviewStation> stations;
};

template <class Config>
struct ParsedLaunch {
  Config config;
  bool asked = false;
  Error err;
};

// Reads "--preview-wall", "--device-id=" and "--stations=". When the wall is
// not asked for: an empty configuration, false and no error.
ParsedLaunch<PreviewWallConfig> previewWallConfigFromArgs(const std::vector<std::string>& args);
// Reads "--station-preview", "--device-id=", "--station-id=", "--width=" and
// "--height="; a malformed number is an error even without "--station-preview".
ParsedLaunch<PreviewConfig> previewConfigFromArgs(const std::vector<std::string>& args);

enum class LaunchMode { Console, StationPreview, PreviewWall };

struct Launch {
  LaunchMode mode = LaunchMode::Console;
  PreviewConfig preview;
  PreviewWallConfig wall;
  Error err;  // set: a fatal launch error
};

// The wall parser first, then the preview parser, else the console.
Launch chooseLaunch(const std::vector<std::string>& args);

struct WindowSize {
  std::int64_t width = 0, height = 0;
  bool operator==(const WindowSize&) const = default;
};
// Fits the station image into the 640 x 640 box, never enlarging it.
WindowSize previewWindowSize(std::int64_t width, std::int64_t height);

std::string previewWindowTitle(std::int64_t stationId);

std::string consoleInstanceId();
std::string previewInstanceId(const PreviewConfig& config);
std::string previewWallInstanceId(const PreviewWallConfig& config);

shell::WindowOptions consoleWindowOptions();
// `config` with its window title filled in.
shell::WindowOptions previewWindowOptions(const PreviewConfig& config);
shell::WindowOptions previewWallWindowOptions();

// The console's one menu: "显示 Brimal", a separator, "退出 Brimal".
shell::Menu consoleMenu(std::function<void()> show, std::function<void()> quit);

// The line a fatal launch error writes to standard error, line end included:
// "YYYY/MM/DD hh:mm:ss text".
std::string fatalLaunchLine(const std::tm& localTime, std::string_view text);

// The configurations as the page reads them.
std::string encodePreviewConfig(const PreviewConfig& config);
std::string encodePreviewWallConfig(const PreviewWallConfig& config);

}  // namespace brimal::app

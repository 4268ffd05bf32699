// Starting preview windows as child processes of this executable.
#include <algorithm>
#include <map>

#include "app/app.h"
#include "base/text.h"

namespace brimal::app {

// Resolves this executable's path and starts it with `args` through the launcher. Failures of
// either step come back wrapped with their own prefix.
Error App::launchPreview(const std::vector<std::string>& args, const char* startFailure) {
  auto path = options_.executablePath();
  if (path.err) return Error::wrap("获取预览程序路径失败: ", path.err);
  if (Error err = options_.launcher->start(path.value, args)) return Error::wrap(startFailure, err);
  return Error();
}

Error App::OpenStationPreview(const std::string& id, std::int64_t station, std::int64_t width, std::int64_t height) {
  const std::string machine = trimSpace(id);
  if (machine.empty()) return Error("设备 ID 不能为空");
  const std::int64_t most = options_.limits.maxPreviewSide;
  // Side lengths must lie in 1..maxPreviewSide and the station must be non-negative. For example,
  // a width of 0 is refused.
  if (station < 0 || width < 1 || height < 1 || width > most || height > most) return Error("预览尺寸或工位号无效");
  return launchPreview({"--station-preview", "--device-id=" + machine, "--station-id=" + std::to_string(station),
                        "--width=" + std::to_string(width), "--height=" + std::to_string(height)},
                       "打开实时预览失败: ");
}

Error App::OpenAllStationPreviews(const std::string& id, const std::vector<PreviewStation>& stations) {
  const std::string machine = trimSpace(id);
  if (machine.empty()) return Error("设备 ID 不能为空");
  // An empty list and one longer than maxWallStations get the same error.
  if (stations.empty() || stations.size() > options_.limits.maxWallStations) return Error("没有可预览的摄像头工位");
  const std::int64_t most = options_.limits.maxPreviewSide;
  std::map<std::int64_t, PreviewStation> byStation;  // sorted by station number; the last entry wins
  for (const PreviewStation& s : stations) {
    // Every entry is checked before duplicates collapse, so an invalid entry fails even if a later
    // one replaces it.
    if (s.id < 0 || s.width < 1 || s.height < 1 || s.width > most || s.height > most) {
      return Error("工位 " + std::to_string(s.id) + " 的预览尺寸无效");
    }
    byStation[s.id] = s;
  }
  std::string list;
  // For stations 2:640:360, 1:320:240, 2:800:600 the list is "1:320:240,2:800:600".
  for (const auto& [number, s] : byStation) {
    if (!list.empty()) list += ',';
    list += std::to_string(s.id) + ":" + std::to_string(s.width) + ":" + std::to_string(s.height);
  }
  return launchPreview({"--preview-wall", "--device-id=" + machine, "--stations=" + list}, "打开全工位实时预览失败: ");
}

}  // namespace brimal::app

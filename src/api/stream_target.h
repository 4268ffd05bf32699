// A wanted live stream and the readers of its query parameters.
#pragma once

#include <cstdint>
#include <string>

#include "api/http.h"
#include "base/error.h"

namespace brimal::api {

struct StreamTarget {
  std::string id;        // set by the stream hub from the other fields
  std::string deviceId;  // trimmed, upper case
  std::int64_t stationId = 0;  // left out of JSON when 0
  bool raw = false;      // the whole camera picture
  std::string mode;      // "enhanced", "rectified" or "raw"
  std::string format;    // "jpeg" or "png"
  bool nativeSize = false;
  std::int64_t fps = 0;
  std::int64_t quality = 0;
  double brightness = 0;
  double contrast = 0;       // -1: not given
  double gamma = 0;
  double sharpness = 0;      // -1: not given
  double localContrast = 0;  // -1: not given

  bool operator==(const StreamTarget&) const = default;
};

// Builds the target of a stream request from its machine id, station number,
// whole-camera flag and query; the first failing parameter gives the error.
Result<StreamTarget> parseStreamTarget(const std::string& machineId, std::int64_t station, bool raw,
                                       const Params& query);

// "", "0", "false" are off, "1" and "true" on (trimmed, any case); anything
// else fails with "<name> 仅支持 0 或 1".
Result<bool> optionalBool(const std::string& value, const std::string& name);
// A blank value gives the fallback; otherwise a plain decimal integer within
// [minimum, maximum], else "<name> 必须在 <min> 到 <max> 之间".
Result<std::int64_t> boundedInt(const std::string& value, std::int64_t fallback, std::int64_t minimum,
                                std::int64_t maximum, const std::string& name);
// A blank value gives the fallback; otherwise a finite number within
// [minimum, maximum], else "<name> 必须在 <min> 到 <max> 之间" (%g).
Result<double> boundedFloat(const std::string& value, double fallback, double minimum, double maximum,
                            const std::string& name);
// boundedFloat with the fallback -1 (not given).
Result<double> optionalFloat(const std::string& value, double minimum, double maximum, const std::string& name);

// The stream id: the first 8 bytes of the SHA-256 of the target's parameters
// joined by "|", as 16 lower-case hexadecimal digits.
std::string streamKey(const StreamTarget& target);
// The text that streamKey hashes.
std::string streamKeyText(const StreamTarget& target);

}  // namespace brimal::api

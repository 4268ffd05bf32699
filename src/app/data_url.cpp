/*
 * Splits a data URL at its first comma and Base64-decodes the rest, turning a missing comma or a
 * decode failure into an error.
 */
#include "app/data_url.h"

#include "base/hashing.h"

namespace brimal::app {

Result<std::string> decodeDataURL(std::string_view dataURL) {
  auto comma = dataURL.find(',');
  if (comma == std::string_view::npos) return Error("截图数据格式无效");
  auto decoded = base64Decode(dataURL.substr(comma + 1));
  if (decoded.err) return Error::wrap("截图数据解码失败: ", decoded.err);
  return std::move(decoded.value);
}

}  // namespace brimal::app

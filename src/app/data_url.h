// Data URLs that cross the page bridge (a screenshot answer, a preview image
// to be saved).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brimal::app {

// The text after the first comma as standard padded Base64 (line feeds and
// carriage returns skipped); the part before the comma is not examined and
// the bytes are not checked to be PNG.
Result<std::string> decodeDataURL(std::string_view dataURL);

}  // namespace brimal::app

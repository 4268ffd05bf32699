// Writing a whole file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brimal::platform {

// Writes `data` to `path`, replacing an existing file; a new file gets `mode`
// (less the process's umask). The descriptor is close-on-exec. A path with a
// NUL byte inside is refused.
Error writeFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace brimal::platform

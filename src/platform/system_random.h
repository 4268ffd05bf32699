// Bytes from the operating system's random source.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace brimal::platform {

Error systemRandomBytes(void* out, std::size_t n);

}  // namespace brimal::platform

// Why a serial path given to a development tool holds no machine, told on
// standard error so that a wrong path is not met with silence.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "device/manager.h"

namespace brimal::harness {

// What stands between `path` and a machine: "no such file", "not a terminal",
// "cannot open: REASON", or, for a terminal that opens, "no machine answered".
std::string serialPathProblem(const std::string& path);

// Writes "PROGRAM: PATH not used: PROBLEM" to `out` for each of `paths` that
// no device in `found` sits on.
void reportUnusedSerialPaths(const char* program, const std::vector<std::string>& paths,
                             const std::vector<device::Device>& found, std::FILE* out);

}  // namespace brimal::harness

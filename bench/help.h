// --help and -h for the benchmark programs.
#pragma once

#include <cstdio>
#include <string_view>

namespace brimal::bench {

// True, after printing `usage` on standard output, when any argument asks for help.
inline bool printedHelp(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return true;
    }
  }
  return false;
}

}  // namespace brimal::bench

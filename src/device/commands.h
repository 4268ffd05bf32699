// Station command builder: action words and their parameters turned into the
// machine's command text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "device/command_result.h"

namespace brimal::device {

// Uniform fractions in [0, 1), safe to use from several threads.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double next() = 0;
};
// The process-wide source, seeded from the system.
std::shared_ptr<RandomSource> defaultRandomSource();
// A source with a fixed seed, for tests.
std::shared_ptr<RandomSource> seededRandomSource(std::uint64_t seed);

struct BuiltCommand {
  std::string command;  // e.g. "TAP 540.00 1200.00 20"; empty for the lock actions
  std::string token;    // trimmed `token` parameter, empty when not given
};

}  // namespace brimal::device

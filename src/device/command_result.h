// The outcome of one station action, and the parameters that name it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brimal::device {

// Request parameters: each key maps to its values in the order they came;
// readers use the first value only.
using Params = std::map<std::string, std::vector<std::string>>;

struct CommandResult {
  bool ok = false;
  std::string action;    // the action word in lower case
  std::string deviceId;  // the machine's full id
  int stationId = 0;
  std::string message;
  std::map<std::string, std::string> data;  // left out of JSON when empty
};

}  // namespace brimal::device

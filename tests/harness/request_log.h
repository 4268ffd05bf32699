// A request watch of the local API that appends one line per request to a
// file, for the window tests: "served" or "refused" (for its host or
// origin), its Origin headers joined by "," ("-" for none), method and path.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "api/server.h"

namespace brimal::harness {

inline api::RequestWatch requestLog(std::string path) {
  auto mu = std::make_shared<std::mutex>();
  return [path = std::move(path), mu](const api::Request& req, bool served) {
    std::string origins;
    for (const auto& origin : req.headerValues("Origin")) origins += (origins.empty() ? "" : ",") + origin;
    std::lock_guard lock(*mu);
    std::ofstream(path, std::ios::app) << (served ? "served " : "refused ") << (origins.empty() ? "-" : origins) << " "
                                       << req.method() << " " << req.path() << "\n";
  };
}

}  // namespace brimal::harness

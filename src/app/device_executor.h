// The device manager's command entry as the HTTP server's Executor.
#pragma once

#include <memory>
#include <utility>

#include "api/server.h"
#include "device/manager.h"

namespace brimal::app {

// Binds Manager::ExecuteAPI. The server keeps the manager alive for as long
// as a request may still call it. The route hands over station numbers beyond
// int's range held at its ends, so the manager refuses them as out of range.
inline api::Executor deviceExecutor(std::shared_ptr<device::Manager> manager) {
  return [manager = std::move(manager)](const Context& ctx, const std::string& machineId, int station,
                                        const std::string& command, const device::Params& params) {
    return manager->ExecuteAPI(ctx, machineId, station, command, params);
  };
}

}  // namespace brimal::app

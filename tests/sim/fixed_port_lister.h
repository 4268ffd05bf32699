// A port lister that returns what a test tells it to.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/port_lister.h"

namespace brimal::sim {

class FixedPortLister : public platform::PortLister {
 public:
  FixedPortLister() = default;
  explicit FixedPortLister(std::vector<platform::PortInfo> ports) : ports_(std::move(ports)) {}

  // USB ports at these paths.
  void setPaths(const std::vector<std::string>& paths) {
    std::vector<platform::PortInfo> ports;
    for (const std::string& p : paths) ports.push_back({p, true});
    setPorts(std::move(ports));
  }
  void setPorts(std::vector<platform::PortInfo> ports) {
    std::lock_guard lock(mu_);
    ports_ = std::move(ports);
    err_ = Error();
  }
  // Every listing fails with `err` until the ports are set again.
  void setError(Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<std::vector<platform::PortInfo>> listPorts() override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (err_) return err_;
    return ports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<platform::PortInfo> ports_;
  Error err_;
  int calls_ = 0;
};

}  // namespace brimal::sim

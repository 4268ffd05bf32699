// Watches client connections while their requests run and cancels a request's
// context when its client hangs up: closes the connection, resets it, or
// closes its sending side. Bytes the client sends meanwhile (a pipelined
// request) are no hang-up. One thread serves every watch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/unique_fd.h"
#include "base/context.h"

namespace brimal::api {

class ClientWatcher {
 public:
  // One watched connection; the watch ends when this is destroyed or reset.
  // Once that returns, the watcher no longer looks at the connection and no
  // cancel it started is still running.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Watch& operator=(Watch&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::exchange(o.owner_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }

    void reset() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unwatch(id_);
    }
    // False for a connection that could not be watched.
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ClientWatcher;
    Watch(ClientWatcher* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    ClientWatcher* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // The watcher of the whole process, started on first use; it lives as long
  // as the process.
  static ClientWatcher& shared();

  ClientWatcher() = default;
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;
  // Stops the thread. Every watch must have ended.
  ~ClientWatcher();

  // Cancels `ctx` when the client of the socket `fd` hangs up, until the watch
  // ends. `fd` must stay open while the watch lasts, and a connection has one
  // watch at a time. An empty watch when the watcher cannot take it (out of
  // descriptors or threads); the request then runs unwatched.
  [[nodiscard]] Watch watch(int fd, Context ctx);

 private:
  struct Entry {
    int fd = -1;
    Context ctx;
  };

  bool startLocked();
  void unwatch(std::uint64_t id);
  void run();
  void hangUp(std::uint64_t id);

  std::mutex mu_;
  std::condition_variable cancelEnded_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 1;  // 0 stands for the wake-up descriptor
  std::uint64_t cancelling_ = 0;
  bool stopping_ = false;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace brimal::api

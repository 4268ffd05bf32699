// Watches client connections and cancels the context of a connection's
// running request when its client hangs up: closes the connection, resets
// it, or closes its sending side. Bytes the client sends meanwhile (a
// pipelined request) are no hang-up. A connection is registered once, on
// its first watched request, and keeps its registration until it ends; each
// request only swaps the context to cancel. One thread of the platform's
// backend (client_watcher_epoll.cpp) serves every watch; cancels run off
// that thread, so a cancel callback that blocks holds up nobody else.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/context.h"

namespace brimal::api {

class ClientWatcher {
 public:
  struct Entry;  // one watched connection, shared by its watch and the watcher

  // One watched connection; the watch ends when this is destroyed or reset.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), entry_(std::move(o.entry_)) {}
    Watch& operator=(Watch&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::exchange(o.owner_, nullptr);
        entry_ = std::move(o.entry_);
      }
      return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }

    // From now on a hang-up cancels `ctx`; at once when the client has
    // already gone.
    void setContext(Context ctx);
    // Lets go of the current context. A cancel of it that had started has
    // finished when this returns.
    void clearContext();
    // Ends the watch: the watcher no longer looks at the connection and no
    // cancel it started is still running.
    void reset();
    // False for a connection that could not be watched.
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ClientWatcher;
    Watch(ClientWatcher* owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
    ClientWatcher* owner_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  // The platform's way of learning that a client hung up.
  class Backend {
   public:
    // The backend of this platform; its thread calls `hangUp` with the
    // number a connection was added under.
    static std::unique_ptr<Backend> create(ClientWatcher& owner);
    virtual ~Backend() = default;
    // Starts the thread (again after a failure); false when that failed.
    virtual bool start() = 0;
    virtual bool add(int fd, std::uint64_t id) = 0;
    // Whether the client of `fd` has already hung up, by a look that does
    // not wait (the thread reports a hang-up only some time later).
    virtual bool hungUp(int fd) = 0;
    virtual void remove(int fd) = 0;
    // Stops and joins the thread.
    virtual void stop() = 0;
  };

  // The watcher of the whole process, started on first use; it lives as long
  // as the process.
  static ClientWatcher& shared();

  ClientWatcher();
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;
  // Stops the thread. Every watch must have ended.
  ~ClientWatcher();

  // Watches the socket `fd`, which must stay open while the watch lasts (a
  // connection has one watch). An empty watch when the watcher cannot take
  // it (out of descriptors or threads); requests then run unwatched.
  [[nodiscard]] Watch watch(int fd);
  // The same, with a first context.
  [[nodiscard]] Watch watch(int fd, Context ctx);

  // The backend's report that the client of connection `id` hung up.
  void hangUp(std::uint64_t id);

 private:
  void unwatch(const std::shared_ptr<Entry>& entry);

  std::mutex mu_;  // taken when a connection is added or removed, and on hang-ups
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> entries_;
  std::uint64_t nextId_ = 1;  // 0 is left to the backend
  bool started_ = false;
  std::unique_ptr<Backend> backend_;
};

}  // namespace brimal::api

// The pending-capture table of the station capture relay: every screenshot
// that waits for the page's answer holds one entry under a fresh request id,
// and the page's answer (through the bound method or the capture-result
// route) goes into that entry's one-slot queue. An answer never waits; an id
// is forgotten as soon as its capture stops waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace brimal::app {

// One answer to a pending screenshot (never leaves the process).
struct CaptureResult {
  std::string image;  // PNG bytes as delivered; empty when failed
  Error err;
};

class PendingCaptures {
  struct Entry;

 public:
  // One waiting capture: in the table from its making until it is destroyed.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // "capture-<ms>-<n>-" and 32 hexadecimal digits from the system's random
    // source: <ms> the clock in milliseconds since the Unix epoch, <n> the
    // table's count of ids made so far (the first is 1).
    const std::string& id() const { return id_; }

    enum class End { Answered, ContextDone, TimedOut };
    // Waits for the first of: an answer (moved into `answer`), the end of
    // `ctx`, and `deadline`.
    End wait(const Context& ctx, TimePoint deadline, CaptureResult& answer);

   private:
    friend class PendingCaptures;
    Ticket(PendingCaptures& table, std::string id, std::shared_ptr<Entry> entry);
    PendingCaptures& table_;
    const std::string id_;
    const std::shared_ptr<Entry> entry_;
  };

  PendingCaptures() = default;
  PendingCaptures(const PendingCaptures&) = delete;
  PendingCaptures& operator=(const PendingCaptures&) = delete;

  // Registers a capture under a new id; fails only when the random source does.
  Result<std::unique_ptr<Ticket>> add();
  // Puts an answer into the slot of a waiting capture. Fails with
  // "截图请求已结束或不存在" when no capture waits under `id` and with
  // "截图结果已提交" while an earlier answer is still in its slot.
  Error submit(const std::string& id, CaptureResult answer);
  // Captures waiting now.
  std::size_t size() const;

 private:
  struct Entry {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CaptureResult> slot;
  };

  mutable std::mutex mu_;  // held only to add, look up or remove one entry
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::atomic<std::uint64_t> made_{0};
};

}  // namespace brimal::app

// The registry of live streams: per wanted stream the newest frame, its
// sequence number and the newest error text, fanned out to the viewers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/stream_target.h"
#include "base/context.h"

namespace brimal::api {

class StreamHub;

class StreamState {
 public:
  explicit StreamState(StreamTarget target) : target_(std::move(target)) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // Set before the stream becomes reachable; never changed afterwards.
  const StreamTarget& target() const { return target_; }

  // Stores a copy of the frame (reusing the stream's buffer), counts it,
  // clears the error text and wakes the viewers.
  void publish(std::string_view frame);
  // Stores the trimmed error text (a blank one clears it) and wakes the viewers.
  void publishError(std::string_view text);

  struct Next {
    bool hasFrame = false;
    std::uint64_t sequence = 0;  // the frame's, or `after` when there is none
    std::string errText;         // the stored error text
    Error err;                   // the context's failure
  };
  // Waits until the stream has a frame newer than `after` (copied into
  // `frame`, whose storage is reused), has an error text, or `ctx` ends.
  Next waitNext(const Context& ctx, std::uint64_t after, std::string& frame);

  std::uint64_t sequence() const;

 private:
  friend class StreamHub;
  const StreamTarget target_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string frame_;
  std::uint64_t sequence_ = 0;
  std::string err_;
  std::int64_t subscribers_ = 0;  // guarded by the hub's lock
};

class StreamHub {
 public:
  // One viewer's hold on a stream; giving it up (once, or on destruction)
  // removes the stream with its last viewer.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept;
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { unsubscribe(); }

    StreamState& stream() const { return *stream_; }
    const std::shared_ptr<StreamState>& state() const { return stream_; }
    void unsubscribe();

   private:
    friend class StreamHub;
    Subscription(StreamHub* hub, std::shared_ptr<StreamState> stream) : hub_(hub), stream_(std::move(stream)) {}
    StreamHub* hub_ = nullptr;
    std::shared_ptr<StreamState> stream_;
  };

  StreamHub() = default;
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // Counts a viewer of the stream the target names (its id is computed
  // here), creating the stream when it is not there.
  Subscription subscribe(StreamTarget target);
  // Copies of the targets of all streams with viewers, in no fixed order.
  std::vector<StreamTarget> targets() const;
  // The stream with exactly this id, or none.
  std::shared_ptr<StreamState> find(const std::string& id) const;

 private:
  void release(const std::shared_ptr<StreamState>& stream);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<StreamState>> streams_;
};

}  // namespace brimal::api

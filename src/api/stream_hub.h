// The registry of live streams: per wanted stream the newest frame, its
// sequence number and the newest error text, fanned out to the viewers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "api/stream_target.h"
#include "base/context.h"

namespace brimal::api {

class StreamHub;

// One wanted stream. Its frames live in a small pool of buffers: a viewer
// holds the buffer of the frame it writes (the bytes never change while
// held), and a new frame goes into a buffer that nobody holds. Viewers thus
// share a frame without copying it, a slow viewer only keeps its own buffer
// busy, and once the pool covers the frames in flight publishing allocates
// nothing. Beyond one spare, buffers nobody holds any more are let go.
class StreamState : public std::enable_shared_from_this<StreamState> {
  struct Buffer {
    std::string bytes;
    int holders = 0;       // viewers holding this frame
    bool filling = false;  // a publisher is copying into it
  };

 public:
  explicit StreamState(StreamTarget target) : target_(std::move(target)) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // A viewer's hold on one published frame.
  class Frame {
   public:
    Frame() = default;
    Frame(Frame&& o) noexcept;
    Frame& operator=(Frame&& o) noexcept;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { reset(); }

    std::string_view bytes() const { return buffer_ ? std::string_view(buffer_->bytes) : std::string_view(); }
    explicit operator bool() const { return buffer_ != nullptr; }
    void reset();

   private:
    friend class StreamState;
    Frame(std::shared_ptr<StreamState> stream, Buffer* buffer) : stream_(std::move(stream)), buffer_(buffer) {}
    std::shared_ptr<StreamState> stream_;
    Buffer* buffer_ = nullptr;
  };

  // Set before the stream becomes reachable; never changed afterwards.
  const StreamTarget& target() const { return target_; }

  // Stores a copy of the frame, counts it, clears the error text and wakes
  // the viewers.
  void publish(std::string_view frame);
  // The same, taking over the caller's bytes instead of copying them.
  void publishOwned(std::string&& frame);
  // Stores the trimmed error text (a blank one clears it) and wakes the viewers.
  void publishError(std::string_view text);

  struct Next {
    Frame frame;                 // held when there is a newer frame
    std::uint64_t sequence = 0;  // the frame's, or `after` when there is none
    std::string errText;         // the stored error text
    Error err;                   // the context's failure
    bool hasFrame() const { return static_cast<bool>(frame); }
  };
  // Waits until the stream has a frame newer than `after`, has an error
  // text, or `ctx` ends. A newer frame wins over a stored error text.
  Next waitNext(const Context& ctx, std::uint64_t after);

  std::uint64_t sequence() const;
  // Buffers in the pool (for tests).
  std::size_t bufferCount() const;

 private:
  friend class StreamHub;
  Buffer* reserveBuffer(std::size_t size);
  void commit(Buffer* buffer);

  const StreamTarget target_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  Buffer* current_ = nullptr;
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

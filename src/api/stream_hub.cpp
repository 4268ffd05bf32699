#include "api/stream_hub.h"

#include <utility>

#include "base/text.h"

namespace brimal::api {

void StreamState::publish(std::string_view frame) {
  {
    std::lock_guard lock(mu_);
    frame_.assign(frame.data(), frame.size());
    ++sequence_;
    err_.clear();
  }
  changed_.notify_all();
}

void StreamState::publishError(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    err_ = trimSpace(text);
  }
  changed_.notify_all();
}

std::uint64_t StreamState::sequence() const {
  std::lock_guard lock(mu_);
  return sequence_;
}

StreamState::Next StreamState::waitNext(const Context& ctx, std::uint64_t after, std::string& frame) {
  bool ended = false;
  // The context's end wakes this wait like a new frame does. The flag is set
  // under the stream's lock so that the wake-up cannot slip in between the
  // test below and the wait.
  auto onEnd = ctx.onDone([&] {
    {
      std::lock_guard lock(mu_);
      ended = true;
    }
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (after < sequence_ && !frame_.empty()) {
      frame.assign(frame_);
      return Next{true, sequence_, {}, {}};
    }
    if (!err_.empty()) return Next{false, after, err_, {}};
    if (ended) break;
    changed_.wait(lock);
  }
  lock.unlock();
  return Next{false, after, {}, ctx.err()};
}

StreamHub::Subscription::Subscription(Subscription&& o) noexcept
    : hub_(std::exchange(o.hub_, nullptr)), stream_(std::move(o.stream_)) {}

StreamHub::Subscription& StreamHub::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    unsubscribe();
    hub_ = std::exchange(o.hub_, nullptr);
    stream_ = std::move(o.stream_);
  }
  return *this;
}

void StreamHub::Subscription::unsubscribe() {
  auto* hub = std::exchange(hub_, nullptr);
  if (hub != nullptr && stream_) hub->release(stream_);
}

StreamHub::Subscription StreamHub::subscribe(StreamTarget target) {
  target.id = streamKey(target);
  std::lock_guard lock(mu_);
  auto& slot = streams_[target.id];
  if (!slot) slot = std::make_shared<StreamState>(std::move(target));
  ++slot->subscribers_;
  return Subscription(this, slot);
}

void StreamHub::release(const std::shared_ptr<StreamState>& stream) {
  std::lock_guard lock(mu_);
  if (--stream->subscribers_ > 0) return;
  auto it = streams_.find(stream->target_.id);
  if (it != streams_.end() && it->second == stream) streams_.erase(it);
}

std::vector<StreamTarget> StreamHub::targets() const {
  std::lock_guard lock(mu_);
  std::vector<StreamTarget> out;
  out.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) {
    if (stream->subscribers_ > 0) out.push_back(stream->target_);
  }
  return out;
}

std::shared_ptr<StreamState> StreamHub::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

}  // namespace brimal::api

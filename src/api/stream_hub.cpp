/*
 * Keeps each stream's frames in a pool of reusable buffers and gives viewers counted holds on
 * them. A publisher reserves a free buffer under the stream lock, fills it unlocked, then commits
 * it as current, bumping the sequence and waking waiters; waitNext takes a hold that Frame later
 * gives back. StreamHub maps ids to shared states and counts subscribers under its own lock,
 * dropping the map entry with the last one.
 */
#include "api/stream_hub.h"

#include <utility>

#include "base/text.h"

namespace brimal::api {

StreamState::Frame::Frame(Frame&& o) noexcept
    : stream_(std::move(o.stream_)), buffer_(std::exchange(o.buffer_, nullptr)) {}

StreamState::Frame& StreamState::Frame::operator=(Frame&& o) noexcept {
  if (this != &o) {
    reset();
    stream_ = std::move(o.stream_);
    buffer_ = std::exchange(o.buffer_, nullptr);
  }
  return *this;
}

// The count is changed under the stream's lock because reserveBuffer reads holders under that
// lock.
void StreamState::Frame::reset() {
  if (buffer_ != nullptr) {
    std::lock_guard lock(stream_->mu_);
    --buffer_->holders;
  }
  buffer_ = nullptr;
  stream_.reset();
}

StreamState::Buffer* StreamState::reserveBuffer(std::size_t size) {
  std::lock_guard lock(mu_);
  // A buffer that nobody holds or fills, preferably one large enough.
  Buffer* buffer = nullptr;
  for (auto& b : buffers_) {
    if (b.get() == current_ || b->holders > 0 || b->filling) continue;
    // The first free buffer stays unless it is smaller than size and a later one is larger: for
    // size 100, capacities 50 then 200 pick 200, while 150 then 200 keep 150.
    if (buffer == nullptr || (buffer->bytes.capacity() < size && b->bytes.capacity() > buffer->bytes.capacity())) {
      buffer = b.get();
    }
  }
  if (buffer == nullptr) buffer = buffers_.emplace_back(std::make_unique<Buffer>()).get();
  // Marked before the sweep below so the sweep cannot delete the buffer about to be returned.
  buffer->filling = true;
  // Buffers that slow viewers held while others moved on are free again
  // once those viewers are done or gone: keep one spare, drop the rest.
  bool spare = false;
  // The first free buffer in pool order survives as the spare.
  std::erase_if(buffers_, [&](const std::unique_ptr<Buffer>& b) {
    if (b.get() == current_ || b->holders > 0 || b->filling) return false;
    if (!spare) {
      spare = true;
      return false;
    }
    return true;
  });
  return buffer;
}

void StreamState::commit(Buffer* buffer) {
  {
    std::lock_guard lock(mu_);
    buffer->filling = false;
    current_ = buffer;
    ++sequence_;
    err_.clear();
  }
  changed_.notify_all();
}

void StreamState::publish(std::string_view frame) {
  Buffer* buffer = reserveBuffer(frame.size());
  // Nobody else can reach this buffer until it becomes the current frame.
  buffer->bytes.assign(frame.data(), frame.size());
  commit(buffer);
}

void StreamState::publishOwned(std::string&& frame) {
  Buffer* buffer = reserveBuffer(frame.size());
  buffer->bytes.swap(frame);
  commit(buffer);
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

std::size_t StreamState::bufferCount() const {
  std::lock_guard lock(mu_);
  return buffers_.size();
}

StreamState::Next StreamState::waitNext(const Context& ctx, std::uint64_t after) {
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
    // An empty current frame is never handed out, and the newest sequence is returned, so with
    // after 3 and sequence_ 7 the frames 4 to 6 are skipped.
    if (after < sequence_ && current_ != nullptr && !current_->bytes.empty()) {
      // Taken under the lock so no publisher can reuse the buffer before the Frame holds it.
      ++current_->holders;
      Next next;
      next.frame = Frame(shared_from_this(), current_);
      next.sequence = sequence_;
      return next;
    }
    if (!err_.empty()) {
      Next next;
      next.sequence = after;
      next.errText = err_;
      return next;
    }
    // Checked last, so a frame or error that is ready when the context ends is still returned.
    if (ended) break;
    changed_.wait(lock);
  }
  lock.unlock();
  Next next;
  next.sequence = after;
  next.err = ctx.err();
  return next;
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
  // Clearing hub_ first makes any later call, including the destructor's, do nothing.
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
  // Erased only if the entry still maps to this state, leaving alone a newer state under the same
  // id.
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

/*
 * Gives each waiting screenshot an id and a one-answer slot that a submitted answer fills. add()
 * builds the id from the clock, a running count and 16 random bytes in hexadecimal, stores a
 * shared Entry under that id and returns a Ticket that holds the same Entry. submit() finds the
 * Entry under the table's lock, then fills its slot under the Entry's own mutex and wakes wait().
 * The Ticket's destructor removes the id, so later submits for it fail.
 */
#include "app/pending_captures.h"

#include <chrono>

#include "base/hashing.h"
#include "platform/system_random.h"

namespace brimal::app {

PendingCaptures::Ticket::Ticket(PendingCaptures& table, std::string id, std::shared_ptr<Entry> entry)
    : table_(table), id_(std::move(id)), entry_(std::move(entry)) {}

// Erasing drops only the table's reference. A submit that already looked up the Entry holds its
// own shared_ptr, so the Entry outlives the erase.
PendingCaptures::Ticket::~Ticket() {
  std::lock_guard lock(table_.mu_);
  table_.entries_.erase(id_);
}

PendingCaptures::Ticket::End PendingCaptures::Ticket::wait(const Context& ctx, TimePoint deadline,
                                                           CaptureResult& answer) {
  // The callback takes entry->mu before notifying, so the wakeup cannot fall between the ctx.err()
  // check and wait_until. It captures the Entry by value, which keeps the Entry alive.
  auto wake = ctx.onDone([entry = entry_] {
    std::lock_guard lock(entry->mu);
    entry->cv.notify_all();
  });
  // Declared after `wake`, so this lock is released first on return. Only then does the
  // subscription's destructor wait for a running callback, which needs this mutex.
  std::unique_lock lock(entry_->mu);
  for (;;) {
    // Checked before the context and the deadline, so an answer already delivered wins over both.
    if (entry_->slot) {
      answer = std::move(*entry_->slot);
      // Emptying the slot lets a later submit under the same id succeed again.
      entry_->slot.reset();
      return End::Answered;
    }
    if (ctx.err()) return End::ContextDone;
    if (Clock::now() >= deadline) return End::TimedOut;
    // Woken by submit, by the context callback, at the deadline or spuriously. The loop checks all
    // three conditions again each time.
    entry_->cv.wait_until(lock, deadline);
  }
}

Result<std::unique_ptr<PendingCaptures::Ticket>> PendingCaptures::add() {
  // fetch_add returns the old count, so the first id gets n = 1.
  const std::uint64_t n = made_.fetch_add(1) + 1;
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // The random part keeps other local programs from guessing a pending id
  // and answering it with an image of their own.
  unsigned char secret[16];
  if (Error err = platform::systemRandomBytes(secret, sizeof secret)) return Error::wrap("生成截图请求 ID 失败: ", err);
  std::string id = "capture-" + std::to_string(ms) + "-" + std::to_string(n) + "-" +
                   hexEncode(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
  auto entry = std::make_shared<Entry>();
  {
    std::lock_guard lock(mu_);
    entries_[id] = entry;
  }
  // The constructor is private to the friend class, so make_unique cannot call it.
  return std::unique_ptr<Ticket>(new Ticket(*this, std::move(id), std::move(entry)));
}

Error PendingCaptures::submit(const std::string& id, CaptureResult answer) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) entry = it->second;
  }
  if (!entry) return Error("截图请求已结束或不存在");
  std::lock_guard lock(entry->mu);
  if (entry->slot) return Error("截图结果已提交");
  entry->slot = std::move(answer);
  entry->cv.notify_all();
  return Error();
}

std::size_t PendingCaptures::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace brimal::app

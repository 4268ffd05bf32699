#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/stream_hub.h"

namespace brimal::api {
namespace {

using namespace std::chrono_literals;

StreamTarget target(std::string device, std::int64_t station = 3) {
  auto t = parseStreamTarget(device, station, false, {});
  EXPECT_FALSE(t.err);
  return t.value;
}

// A viewer waiting on another thread.
std::future<StreamState::Next> waitAsync(StreamState& stream, const Context& ctx, std::uint64_t after) {
  return std::async(std::launch::async, [&stream, ctx, after] { return stream.waitNext(ctx, after); });
}

std::string bytesOf(const StreamState::Next& n) { return std::string(n.frame.bytes()); }

Context longContext() { return Context::withTimeout(Context::background(), 60s); }

TEST(StreamHub, TwoViewersShareOneStreamAndOneFrame) {
  StreamHub hub;
  auto a = hub.subscribe(target("abc1"));
  auto b = hub.subscribe(target(" ABC1 "));
  EXPECT_EQ(a.state(), b.state());
  EXPECT_EQ(a.stream().target().id, streamKey(target("abc1")));
  ASSERT_EQ(hub.targets().size(), 1u);
  EXPECT_EQ(hub.find(a.stream().target().id), a.state());
  EXPECT_EQ(hub.find(" " + a.stream().target().id), nullptr);

  auto ctx = longContext();
  auto va = waitAsync(a.stream(), ctx, 0);
  auto vb = waitAsync(b.stream(), ctx, 0);
  hub.find(a.stream().target().id)->publish("\xff\xd8one\xff\xd9");
  auto na = va.get();
  auto nb = vb.get();
  ASSERT_TRUE(na.hasFrame() && nb.hasFrame());
  EXPECT_EQ(na.sequence, 1u);
  EXPECT_EQ(nb.sequence, 1u);
  EXPECT_EQ(bytesOf(na), "\xff\xd8one\xff\xd9");
  EXPECT_EQ(bytesOf(nb), bytesOf(na));
}

TEST(StreamHub, ErrorsAndFramesInOrder) {
  StreamHub hub;
  auto sub = hub.subscribe(target("abc1"));
  auto& s = sub.stream();
  auto ctx = longContext();

  // An error text before any frame is returned at once.
  s.publishError("  相机被占用 \n");
  auto n = s.waitNext(ctx, 0);
  EXPECT_FALSE(n.hasFrame());
  EXPECT_EQ(n.errText, "相机被占用");
  EXPECT_EQ(n.sequence, 0u);

  // A frame clears it.
  s.publish("frame-1");
  n = s.waitNext(ctx, 0);
  EXPECT_TRUE(n.hasFrame());
  EXPECT_EQ(n.sequence, 1u);
  EXPECT_EQ(n.errText, "");

  // A frame, then an error: a viewer holding the frame gets the error; a
  // viewer behind gets the frame first (the frame wins), then the error.
  s.publish("frame-2");
  s.publishError("掉线");
  n = s.waitNext(ctx, 2);
  EXPECT_EQ(n.errText, "掉线");
  EXPECT_FALSE(n.hasFrame());
  n = s.waitNext(ctx, 1);
  ASSERT_TRUE(n.hasFrame());
  EXPECT_EQ(n.sequence, 2u);
  EXPECT_EQ(bytesOf(n), "frame-2");
  n = s.waitNext(ctx, n.sequence);
  EXPECT_EQ(n.errText, "掉线");

  // A blank error clears the stored one and wakes the viewers, which find
  // nothing new and keep waiting.
  s.publishError(" ");
  auto viewer = waitAsync(s, ctx, 2);
  EXPECT_EQ(viewer.wait_for(100ms), std::future_status::timeout);
  s.publishError("");
  EXPECT_EQ(viewer.wait_for(200ms), std::future_status::timeout);
  s.publish("frame-3 is longer than the others");
  s.publish("f4");  // a shorter frame after a longer one
  auto woke = viewer.get();
  EXPECT_TRUE(woke.hasFrame());
  EXPECT_GE(woke.sequence, 3u);
  woke.frame.reset();
  n = s.waitNext(ctx, 3);
  EXPECT_EQ(n.sequence, 4u);
  EXPECT_EQ(bytesOf(n), "f4");
}

TEST(StreamHub, AHeldFrameNeverChangesAndBuffersAreReused) {
  StreamHub hub;
  auto sub = hub.subscribe(target("abc1"));
  auto& s = sub.stream();
  auto ctx = longContext();

  s.publish(std::string(100, 'a'));
  auto held = s.waitNext(ctx, 0);  // a slow viewer keeps this one
  for (int i = 0; i < 50; ++i) {
    s.publish(std::string(10 + i % 3, static_cast<char>('b' + i % 20)));
    auto n = s.waitNext(ctx, s.sequence() - 1);
    ASSERT_TRUE(n.hasFrame());
    EXPECT_EQ(n.frame.bytes().size(), static_cast<std::size_t>(10 + i % 3));
  }
  EXPECT_EQ(bytesOf(held), std::string(100, 'a'));
  // One buffer held by the slow viewer, one current, one being refilled.
  EXPECT_LE(s.bufferCount(), 3u);
}

TEST(StreamHub, BuffersOfViewersThatLeftAreLetGo) {
  StreamHub hub;
  auto sub = hub.subscribe(target("abc1"));
  auto& s = sub.stream();
  auto ctx = longContext();

  // Stalled viewers, each holding a different frame.
  constexpr int kStalled = 20;
  std::vector<StreamState::Next> held;
  for (int i = 0; i < kStalled; ++i) {
    s.publish(std::string(1000, static_cast<char>('a' + i)));
    held.push_back(s.waitNext(ctx, s.sequence() - 1));
    ASSERT_TRUE(held.back().hasFrame());
  }
  EXPECT_GE(s.bufferCount(), static_cast<std::size_t>(kStalled));
  held.clear();  // they leave
  for (int i = 0; i < 3; ++i) s.publish("frame");
  // The current frame and a spare (and one being filled at most).
  EXPECT_LE(s.bufferCount(), 3u);
}

TEST(StreamHub, LastViewerRemovesTheStream) {
  StreamHub hub;
  auto first = hub.subscribe(target("abc1"));
  auto second = hub.subscribe(target("abc1"));
  auto id = first.stream().target().id;
  first.stream().publish("old");

  first.unsubscribe();
  first.unsubscribe();  // only the first call counts
  ASSERT_EQ(hub.targets().size(), 1u);
  second.unsubscribe();
  EXPECT_TRUE(hub.targets().empty());
  EXPECT_EQ(hub.find(id), nullptr);

  // Wanted again: a new stream under the same id, at sequence 0, no frame.
  auto again = hub.subscribe(target("abc1"));
  EXPECT_EQ(again.stream().target().id, id);
  EXPECT_EQ(again.stream().sequence(), 0u);
  auto n = again.stream().waitNext(Context::withTimeout(Context::background(), 50ms), 0);
  EXPECT_TRUE(n.err.is(errDeadlineExceeded()));
  EXPECT_FALSE(n.hasFrame());

  // A subscription ends with its owner.
  {
    auto scoped = hub.subscribe(target("other"));
    EXPECT_EQ(hub.targets().size(), 2u);
  }
  EXPECT_EQ(hub.targets().size(), 1u);
}

TEST(StreamHub, TargetsKeepTheirCreatorsParameters) {
  StreamHub hub;
  auto t1 = target("abc1");
  t1.brightness = 0.12341;
  auto t2 = target("abc1");
  t2.brightness = 0.12344;
  auto a = hub.subscribe(t1);
  auto b = hub.subscribe(t2);
  EXPECT_EQ(a.state(), b.state());
  EXPECT_EQ(b.stream().target().brightness, 0.12341);
}

TEST(StreamHub, EndingContextWakesAWaitingViewer) {
  StreamHub hub;
  auto sub = hub.subscribe(target("abc1"));
  auto ctx = Context::withCancel(Context::background());
  auto viewer = waitAsync(sub.stream(), ctx, 0);
  EXPECT_EQ(viewer.wait_for(100ms), std::future_status::timeout);
  ctx.cancel();
  auto n = viewer.get();
  EXPECT_TRUE(n.err.is(errCanceled()));
  EXPECT_FALSE(n.hasFrame());
  EXPECT_EQ(n.sequence, 0u);

  // An ended context still gets a frame that is already there.
  sub.stream().publish("f");
  auto again = sub.stream().waitNext(ctx, 0);
  EXPECT_TRUE(again.hasFrame());
  again = sub.stream().waitNext(ctx, 1);
  EXPECT_TRUE(again.err.is(errCanceled()));
}

// Frame k: "k|" and a run of one letter whose length and letter follow from k.
std::string numberedFrame(int k) { return std::to_string(k) + "|" + std::string(k % 7 * 100, static_cast<char>('a' + k % 26)); }

TEST(StreamHub, ManyViewersAndPostersAtOnce) {
  StreamHub hub;
  constexpr int kViewers = 8;
  constexpr int kFrames = 300;
  auto ctx = Context::withTimeout(Context::background(), 120s);
  std::vector<std::thread> viewers;
  std::atomic<int> done{0};
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&, sub = hub.subscribe(target("abc1"))]() mutable {
      std::uint64_t last = 0;
      while (last < kFrames) {
        auto n = sub.stream().waitNext(ctx, last);
        ASSERT_TRUE(n.hasFrame());
        ASSERT_GT(n.sequence, last);  // never backwards, may skip
        // The bytes are one whole post, and they stay put while held.
        std::string bytes(n.frame.bytes());
        ASSERT_EQ(bytes, numberedFrame(std::stoi(bytes)));
        std::this_thread::yield();
        ASSERT_EQ(std::string(n.frame.bytes()), bytes);
        last = n.sequence;
      }
      ++done;
      sub.unsubscribe();
    });
  }
  auto stream = hub.find(streamKey(target("abc1")));
  auto poster = [&](int first) {
    for (int k = first; k <= kFrames; k += 2) {
      stream->publish(numberedFrame(k));
      (void)hub.targets();
    }
  };
  std::thread p1(poster, 1);
  std::thread p2(poster, 2);
  p1.join();
  p2.join();
  for (auto& t : viewers) t.join();
  EXPECT_EQ(done.load(), kViewers);
  EXPECT_TRUE(hub.targets().empty());
}

}  // namespace
}  // namespace brimal::api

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
std::future<StreamState::Next> waitAsync(StreamState& stream, const Context& ctx, std::uint64_t after,
                                         std::string& frame) {
  return std::async(std::launch::async, [&stream, ctx, after, &frame] { return stream.waitNext(ctx, after, frame); });
}

TEST(StreamHub, TwoViewersShareOneStreamAndOneFrame) {
  StreamHub hub;
  auto a = hub.subscribe(target("abc1"));
  auto b = hub.subscribe(target(" ABC1 "));
  EXPECT_EQ(a.state(), b.state());
  EXPECT_EQ(a.stream().target().id, streamKey(target("abc1")));
  ASSERT_EQ(hub.targets().size(), 1u);
  EXPECT_EQ(hub.find(a.stream().target().id), a.state());
  EXPECT_EQ(hub.find(" " + a.stream().target().id), nullptr);

  auto ctx = Context::withTimeout(Context::background(), 60s);
  std::string frameA, frameB;
  auto va = waitAsync(a.stream(), ctx, 0, frameA);
  auto vb = waitAsync(b.stream(), ctx, 0, frameB);
  hub.find(a.stream().target().id)->publish("\xff\xd8one\xff\xd9");
  auto na = va.get();
  auto nb = vb.get();
  EXPECT_TRUE(na.hasFrame && nb.hasFrame);
  EXPECT_EQ(na.sequence, 1u);
  EXPECT_EQ(nb.sequence, 1u);
  EXPECT_EQ(frameA, "\xff\xd8one\xff\xd9");
  EXPECT_EQ(frameB, frameA);
}

TEST(StreamHub, ErrorsAndFramesInOrder) {
  StreamHub hub;
  auto sub = hub.subscribe(target("abc1"));
  auto& s = sub.stream();
  auto ctx = Context::withTimeout(Context::background(), 60s);
  std::string frame;

  // An error text before any frame is returned at once.
  s.publishError("  相机被占用 \n");
  auto n = s.waitNext(ctx, 0, frame);
  EXPECT_FALSE(n.hasFrame);
  EXPECT_EQ(n.errText, "相机被占用");
  EXPECT_EQ(n.sequence, 0u);

  // A frame clears it.
  s.publish("frame-1");
  n = s.waitNext(ctx, 0, frame);
  EXPECT_TRUE(n.hasFrame);
  EXPECT_EQ(n.sequence, 1u);
  EXPECT_EQ(n.errText, "");

  // A frame, then an error: a viewer holding the frame gets the error; a
  // viewer behind gets the frame first (the frame wins), then the error.
  s.publish("frame-2");
  s.publishError("掉线");
  n = s.waitNext(ctx, 2, frame);
  EXPECT_EQ(n.errText, "掉线");
  EXPECT_FALSE(n.hasFrame);
  n = s.waitNext(ctx, 1, frame);
  EXPECT_TRUE(n.hasFrame);
  EXPECT_EQ(n.sequence, 2u);
  EXPECT_EQ(frame, "frame-2");
  n = s.waitNext(ctx, n.sequence, frame);
  EXPECT_EQ(n.errText, "掉线");

  // A blank error clears the stored one and wakes the viewers, which find
  // nothing new and keep waiting.
  s.publishError(" ");
  std::string waiting;
  auto viewer = waitAsync(s, ctx, 2, waiting);
  EXPECT_EQ(viewer.wait_for(100ms), std::future_status::timeout);
  s.publishError("");
  EXPECT_EQ(viewer.wait_for(200ms), std::future_status::timeout);
  s.publish("frame-3 is longer than the others");
  s.publish("f4");  // a shorter frame after a longer one
  auto woke = viewer.get();
  EXPECT_TRUE(woke.hasFrame);
  EXPECT_GE(woke.sequence, 3u);
  n = s.waitNext(ctx, 3, frame);
  EXPECT_EQ(n.sequence, 4u);
  EXPECT_EQ(frame, "f4");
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
  std::string frame;
  auto n = again.stream().waitNext(Context::withTimeout(Context::background(), 50ms), 0, frame);
  EXPECT_TRUE(n.err.is(errDeadlineExceeded()));
  EXPECT_FALSE(n.hasFrame);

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
  std::string frame;
  auto viewer = waitAsync(sub.stream(), ctx, 0, frame);
  EXPECT_EQ(viewer.wait_for(100ms), std::future_status::timeout);
  ctx.cancel();
  auto n = viewer.get();
  EXPECT_TRUE(n.err.is(errCanceled()));
  EXPECT_FALSE(n.hasFrame);
  EXPECT_EQ(n.sequence, 0u);

  // An already ended context returns at once, also with frames pending.
  sub.stream().publish("f");
  auto again = sub.stream().waitNext(ctx, 1, frame);
  EXPECT_TRUE(again.err.is(errCanceled()));
}

TEST(StreamHub, ManyViewersAndPostersAtOnce) {
  StreamHub hub;
  constexpr int kViewers = 8;
  constexpr int kFrames = 200;
  auto ctx = Context::withTimeout(Context::background(), 120s);
  std::vector<std::thread> viewers;
  std::atomic<int> done{0};
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&, sub = hub.subscribe(target("abc1"))]() mutable {
      std::string frame;
      std::uint64_t last = 0;
      while (last < kFrames) {
        auto n = sub.stream().waitNext(ctx, last, frame);
        ASSERT_TRUE(n.hasFrame);
        ASSERT_GT(n.sequence, last);  // never backwards, may skip
        ASSERT_EQ(frame, std::to_string(n.sequence));
        last = n.sequence;
      }
      ++done;
      sub.unsubscribe();
    });
  }
  auto poster = hub.find(streamKey(target("abc1")));
  for (int i = 1; i <= kFrames; ++i) {
    poster->publish(std::to_string(i));
    (void)hub.targets();
  }
  for (auto& t : viewers) t.join();
  EXPECT_EQ(done.load(), kViewers);
  EXPECT_TRUE(hub.targets().empty());
}

}  // namespace
}  // namespace brimal::api

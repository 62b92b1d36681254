// Lanes: order within a lane, a stalled lane holding up no other, and the
// bound on what a lane queues.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/lane.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Fifty tasks record their index and thread; `inside` counts tasks running at once, and
// `most_inside` keeps the highest count seen, which must be 1.
TEST(Lane, RunsItsWorkOneAtATimeInOrderOffTheCallersThread) {
  Lane lane(64);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> inside{0}, most_inside{0};
  std::promise<void> all;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(lane.post([&, i, last = i == 49, guard = std::make_unique<int>(i)] {
      const int now = ++inside;
      most_inside = std::max(most_inside.load(), now);
      std::this_thread::sleep_for(100us);
      {
        std::lock_guard lock(mu);
        order.push_back(*guard);
        threads.push_back(std::this_thread::get_id());
      }
      --inside;
      if (last) all.set_value();
    }));
  // The wait is bounded at ten seconds, and the ASSERT ends the test before the shared vectors are
  // read if the lane never finishes.
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_inside.load(), 1);
  for (auto t : threads) EXPECT_NE(t, std::this_thread::get_id());
}

// The stalled task blocks on a shared future, yet the other lane must run its own task within five
// seconds.
TEST(Lane, AStalledLaneHoldsUpNoOtherLane) {
  Lane stalled(8), other(8);
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(stalled.post([released] { released.wait(); }));
  std::promise<void> ran;
  ASSERT_TRUE(other.post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  // Releasing before the lanes go out of scope lets the blocked task return.
  release.set_value();
}

TEST(Lane, RefusesWorkBeyondItsCapacityAndTakesMoreOnceItDrains) {
  Lane lane(3);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(lane.post([&, released] {
      released.wait();
      ++ran;
    }));
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  // `dropped` is moved into the task, so that task alone owns the int, and the weak pointer
  // expiring at once shows the refused task was destroyed inside post.
  EXPECT_FALSE(lane.post([&, d = std::move(dropped)] { ++ran; }));
  EXPECT_TRUE(watch.expired()) << "refused work is destroyed unrun";
  release.set_value();
  // Polls at most 500 times, 10 ms apart, for the queue to drain.
  for (int i = 0; i < 500 && lane.queued() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lane.queued(), 0u);
  std::promise<void> again;
  EXPECT_TRUE(lane.post([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
  // Only the three released tasks touch `ran`; the refused one never ran, and the last post only
  // fulfils a promise.
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace orv

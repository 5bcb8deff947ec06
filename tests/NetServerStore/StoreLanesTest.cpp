// StoreLanes: one connection's work stays in order while connections run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "NetServer/StoreLanes.h"

namespace {

TEST(StoreLanesTest, EachLaneRunsInPostingOrderAndBusyCoversQueuedWork) {
    StoreLanes lanes(4);
    constexpr int kLanes = 6;
    constexpr int kItems = 300;
    // Only the addresses serve as lane keys; the values are never set or read.
    int keys[kLanes];
    std::mutex lock;
    std::vector<int> seen[kLanes];
    for (int item = 0; item < kItems; ++item)
        for (int lane = 0; lane < kLanes; ++lane)
            lanes.Post(&keys[lane], [&, lane, item] {
                // Lanes run side by side, so the shared vectors need the lock. It does not impose
                // an order, which has to come from the lanes.
                std::lock_guard<std::mutex> guard(lock);
                seen[lane].push_back(item);
            });
    // Must come before the checks, which read the vectors without the lock.
    lanes.Drain();
    for (int lane = 0; lane < kLanes; ++lane) {
        ASSERT_EQ(seen[lane].size(), std::size_t(kItems));
        for (int item = 0; item < kItems; ++item) EXPECT_EQ(seen[lane][item], item);
        EXPECT_FALSE(lanes.Busy(&keys[lane]));
    }
}

TEST(StoreLanesTest, AWaitingLaneHoldsUpNeitherOtherLanesNorItsOwnOrder) {
    StoreLanes lanes(2);
    int slow = 0, fast = 0;
    std::mutex lock;
    std::condition_variable changed;
    bool release = false, fastDone = false;
    std::vector<int> slowOrder;
    lanes.Post(&slow, [&] {
        std::unique_lock<std::mutex> guard(lock);
        // Waits (as a lane waits for a commit) until the other lane has run.
        changed.wait(guard, [&] { return release; });
        slowOrder.push_back(1);
    });
    lanes.Post(&slow, [&] {
        std::lock_guard<std::mutex> guard(lock);
        slowOrder.push_back(2);
    });
    // Certain whatever the scheduling: the first slow item cannot finish before release is set,
    // and the work that sets it is posted below.
    EXPECT_TRUE(lanes.Busy(&slow));
    lanes.Post(&fast, [&] {
        std::lock_guard<std::mutex> guard(lock);
        fastDone = true;
        release = true;
        changed.notify_all();
    });
    // If the waiting lane held up the fast one, release would never be set and this call would
    // hang instead of a check failing.
    lanes.Drain();
    EXPECT_TRUE(fastDone);
    EXPECT_EQ(slowOrder, (std::vector<int>{1, 2}));
}

TEST(StoreLanesTest, WorkPostedAfterStopRunsAtOnce) {
    StoreLanes lanes(1);
    std::atomic<int> ran{0};
    lanes.Post(&ran, [&] { ++ran; });
    lanes.Stop();
    EXPECT_EQ(ran.load(), 1);
    lanes.Post(&ran, [&] { ++ran; });
    // Checked without a Drain, so the work must have finished by the time Post returned.
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace

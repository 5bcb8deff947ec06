// The batched hop of calls to the GUI thread: every call arrives, in the order the calls were
// made, inside the owner's brackets; a call made on the GUI thread runs at once (after what is
// pending, or with the call of the running batch that made it); dropped calls never run.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "NetUtils/EventBatcher.h"

using fhnr::EventBatcher;

namespace {

constexpr int kDeadlineMs = 10000;

// Runs the event loop until condition holds or the deadline passes.
bool ProcessUntil(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < kDeadlineMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

// What ran on the GUI thread, and whether inside a batch's brackets.
struct Record {
    std::vector<int> calls;
    int batches = 0;
    bool open = false;
    bool callOutsideBatch = false;

    void Bracket(EventBatcher& batcher) {
        batcher.SetBatchBrackets(
            [this] {
                open = true;
                ++batches;
            },
            [this] { open = false; });
    }
    EventBatcher::Call Call(int n) {
        return [this, n] {
            callOutsideBatch = callOutsideBatch || !open;
            calls.push_back(n);
        };
    }
};

std::vector<int> Range(int count) {
    std::vector<int> values;
    for (int i = 0; i < count; ++i) values.push_back(i);
    return values;
}

// Counts the timer events the application delivers while it exists.
struct TimerEvents : QObject {
    TimerEvents() { QCoreApplication::instance()->installEventFilter(this); }
    ~TimerEvents() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Timer) ++count;
        return false;
    }
    int count = 0;
};

// A batcher whose batches are recorded.
class EventBatcherTest : public ::testing::Test {
protected:
    EventBatcherTest() { record.Bracket(batcher); }
    EventBatcher batcher;
    Record record;
};

}  // namespace

TEST_F(EventBatcherTest, CallsFromManyThreadsRunInTheOrderTheyWereMadeInsideBatches) {
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 500;
    // The order of the calls is the order of posting: taken together under one lock.
    std::mutex order;
    int next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCallsEach; ++i) {
                std::lock_guard<std::mutex> lock(order);
                batcher.Post(record.Call(next++));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(ProcessUntil([&] { return int(record.calls.size()) == kThreads * kCallsEach; }));
    EXPECT_EQ(record.calls, Range(kThreads * kCallsEach));
    EXPECT_FALSE(record.callOutsideBatch);
    EXPECT_FALSE(record.open);
    EXPECT_LT(record.batches, kThreads * kCallsEach) << "calls made together share a batch";
}

TEST_F(EventBatcherTest, ACallOnTheGuiThreadRunsAtOnceAfterWhatIsPending) {
    std::thread([&] {
        batcher.Post(record.Call(0));
        batcher.Post(record.Call(1));
    }).join();
    EXPECT_TRUE(record.calls.empty()) << "calls from another thread wait for their batch";
    batcher.Post(record.Call(2));
    EXPECT_EQ(record.calls, Range(3));
    EXPECT_FALSE(record.callOutsideBatch);
    QCoreApplication::processEvents();  // the wake-up of the calls applied finds nothing
    EXPECT_EQ(record.calls, Range(3));
}

TEST_F(EventBatcherTest, ACallMadeByABatchRunsWithTheCallThatMadeIt) {
    std::thread([&] {
        batcher.Post([&] {
            record.calls.push_back(0);
            batcher.Post(record.Call(1));  // e.g. a log line written by the event
            record.calls.push_back(2);
        });
        batcher.Post(record.Call(3));
    }).join();
    batcher.ApplyPending();
    EXPECT_EQ(record.calls, Range(4));
    EXPECT_EQ(record.batches, 1);
}

TEST_F(EventBatcherTest, ACallThatRunsAnEventLoopIsNotOvertakenByLaterCalls) {
    TimerEvents timers;
    int timersInLoop = 0;
    std::thread([&] {
        batcher.Post([&] {
            // A message box's loop: the batch timer may fire meanwhile.
            std::thread([&] { batcher.Post(record.Call(2)); }).join();
            const int before = timers.count;
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 4 * EventBatcher::kBatchIntervalMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            timersInLoop = timers.count - before;
            record.calls.push_back(0);
        });
        batcher.Post(record.Call(1));
    }).join();
    ASSERT_TRUE(ProcessUntil([&] { return record.calls.size() == 3; }));
    EXPECT_EQ(record.calls, Range(3));
    // The waiting call is left for after the batch: the loop is not kept busy meanwhile.
    EXPECT_LE(timersInLoop, 2);
}

TEST_F(EventBatcherTest, DroppedCallsNeverRun) {
    std::thread([&] { batcher.Post(record.Call(0)); }).join();
    batcher.DropPending();
    std::thread([&] { batcher.Post(record.Call(1)); }).join();
    ASSERT_TRUE(ProcessUntil([&] { return !record.calls.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(record.calls, std::vector<int>{1});
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The hang watchdog on its own: levels rising with each silent interval, the reset on a
// report, a quiet stop, and the texts it writes.
#include <ace/Init_ACE.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "NodeAgent/NotificationCheckHandler.h"
#include "TestSupport.h"

using testsupport::WaitFor;

namespace {

// The watchdog's thread comes from ACE, which must be initialised around its use.
class AceLibrary : public ::testing::Environment {
public:
    void SetUp() override { ACE::init(); }
    void TearDown() override { ACE::fini(); }
};
const auto* const kAce = ::testing::AddGlobalTestEnvironment(new AceLibrary);

struct Levels {
    std::mutex mutex;
    std::vector<int> seen;
    NotificationCheckHandler::WarningSink Sink() {
        return [this](const fhnr::Uuid&, const fhnr::Uuid&, int level) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(level);
        };
    }
    std::vector<int> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

ACE_Time_Value Ms(long ms) {
    ACE_Time_Value t;
    t.msec(ms);
    return t;
}

}  // namespace

TEST(NotificationCheckHandlerTest, SilenceRaisesLevelsAndAReportClearsThem) {
    Levels levels;
    NotificationCheckHandler watchdog;
    watchdog.Start(levels.Sink(), fhnr::Uuid::createUuid(), fhnr::Uuid::createUuid(), Ms(30));
    ASSERT_TRUE(WaitFor([&] { return levels.Get().size() >= 3; }));
    watchdog.Notify();
    ASSERT_TRUE(WaitFor([&] {
        const auto seen = levels.Get();
        return std::find(seen.begin(), seen.end(), 0) != seen.end();
    }));
    watchdog.Stop();
    const std::vector<int> seen = levels.Get();
    const auto zero = std::find(seen.begin(), seen.end(), 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(zero - seen.begin()); ++i)
        EXPECT_EQ(seen[i], static_cast<int>(i) + 1) << "levels count the silent intervals";
    const std::size_t afterStop = levels.Get().size();
    EXPECT_EQ(watchdog.GetStatus(), NotificationCheckHandler::Inactive);
    EXPECT_EQ(levels.Get().size(), afterStop) << "nothing is sent after Stop";
}

TEST(NotificationCheckHandlerTest, StopWithoutSilenceSendsNothingAndRestarts) {
    Levels levels;
    NotificationCheckHandler watchdog;
    for (int round = 0; round < 3; ++round) {
        watchdog.Start(levels.Sink(), fhnr::Uuid(), fhnr::Uuid(), Ms(60000));
        EXPECT_EQ(watchdog.GetStatus(), NotificationCheckHandler::Active);
        watchdog.Notify();
        watchdog.Stop();
    }
    EXPECT_TRUE(levels.Get().empty());
}

// Reports only note their time; the silence is still measured from the latest one, so a worker
// that keeps reporting more often than the interval never raises a warning, across tasks.
TEST(NotificationCheckHandlerTest, ReportsWithinTheIntervalKeepItQuiet) {
    constexpr long kIntervalMs = 1000;
    constexpr int kReportEveryMs = 20;
    Levels levels;
    NotificationCheckHandler watchdog;
    for (int task = 0; task < 2; ++task) {
        watchdog.Start(levels.Sink(), fhnr::Uuid(), fhnr::Uuid(), Ms(kIntervalMs));
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(5 * kIntervalMs / 2);
        while (std::chrono::steady_clock::now() < end) {
            watchdog.Notify();
            std::this_thread::sleep_for(std::chrono::milliseconds(kReportEveryMs));
        }
        watchdog.Stop();
    }
    EXPECT_TRUE(levels.Get().empty());
}

// Between tasks the watchdog thread sleeps until it is needed: the next task is watched from
// its start, and a report that comes with the end of a warned task clears the warning before
// Stop returns.
TEST(NotificationCheckHandlerTest, TheTaskAfterAStopIsWatchedAtOnce) {
    // The first task's warning is held in its sink until Stop waits for it: once Stop returns,
    // the thread has seen that no task is watched.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> sending{false};
    NotificationCheckHandler watchdog;
    watchdog.Start(
        [&](const fhnr::Uuid&, const fhnr::Uuid&, int) {
            sending = true;
            released.wait();
        },
        fhnr::Uuid(), fhnr::Uuid(), Ms(30));
    ASSERT_TRUE(WaitFor([&] { return sending.load(); }));
    std::thread stopper([&] { watchdog.Stop(); });
    release.set_value();
    stopper.join();

    Levels levels;
    watchdog.Start(levels.Sink(), fhnr::Uuid(), fhnr::Uuid(), Ms(30));
    ASSERT_TRUE(WaitFor([&] { return !levels.Get().empty(); }));
    watchdog.Notify();
    watchdog.Stop();
    const std::vector<int> seen = levels.Get();
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen.back(), 0) << "the report that came with the end cleared the warning";
}

TEST(NotificationCheckHandlerTest, Texts) {
    const QString star(66, '*');
    ACE_Time_Value interval(900);
    EXPECT_EQ(NotificationCheckHandler::HangText(1, interval),
              star + "\n" + star + "\n" +
                  "  Potential hang detected - 900s without any notifications received\n");
    EXPECT_EQ(NotificationCheckHandler::HangText(2, interval),
              QString("  Potential hang detected - 1800s without any notifications received\n"));
    EXPECT_EQ(NotificationCheckHandler::ResetText(),
              "  Update notification received - resetting detection \n" + star + "\n" + star + "\n");
}

// ServiceHost: controls reach the handler on the dispatcher's calling thread, in order, also
// when they arrive before the handler exists; signals become control codes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/ServiceHost.h"

using namespace platform;

namespace {

// Runs ServiceHost's dispatcher inside the test and records what passes through it in both
// directions: statuses go out to RecordingSink, controls come in to DispatchRun. The main routine
// runs on a thread of its own while the handler runs on the thread that called RunDispatcher, so
// DispatchRun hands the stop over through a mutex and a condition variable. Tests that deliver
// controls block the control signals before they create the host. The recorded values are read
// without the lock only after RunDispatcher has returned.
class RecordingSink : public IServiceStatusSink {
public:
    bool Report(const ServiceStatus& status) override {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(status.currentState);
        return true;
    }
    std::mutex mutex;
    std::vector<uint32_t> states;
};

// Runs the dispatcher with a main routine that registers a handler and ends after a STOP.
struct DispatchRun {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> controls;
    std::thread::id handlerThread;
    // Guarded by the mutex and used as the wait condition, so a stop that arrives before the main
    // routine starts waiting is not lost.
    bool stop = false;

    void Handle(uint32_t control) {
        std::lock_guard<std::mutex> lock(mutex);
        controls.push_back(control);
        handlerThread = std::this_thread::get_id();
        // Other controls are recorded but do not end the run, which is how INTERROGATE and PAUSE
        // can come before the STOP.
        if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) stop = true;
        changed.notify_all();
    }
    void WaitForStop() {
        std::unique_lock<std::mutex> lock(mutex);
        // The time limit turns a lost control into a failure instead of a hang; the main routine
        // then returns and the dispatcher can end.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return stop; }));
    }
};

TEST(ServiceHostTest, ControlsBeforeRegistrationAreKeptAndDeliveredInOrderOnTheCallingThread) {
    ServiceHost::BlockControlSignals();
    auto sink = std::make_unique<RecordingSink>();
    // The host takes over the sink, so this pointer is good only as long as the host, which here
    // lives to the end of the test.
    RecordingSink* recorded = sink.get();
    ServiceHost host(std::move(sink));
    DispatchRun run;
    std::thread::id mainThread;
    const uint32_t result = host.RunDispatcher("svc", [&](int, char**) {
        mainThread = std::this_thread::get_id();
        host.PostControl(SERVICE_CONTROL_INTERROGATE);
        host.PostControl(SERVICE_CONTROL_PAUSE);
        host.PostControl(SERVICE_CONTROL_STOP);
        // A name other than the dispatched one is refused, and the refusal must not use up the
        // three waiting controls, which the next registration still has to receive.
        EXPECT_FALSE(host.RegisterControlHandler("other", [&](uint32_t c) { run.Handle(c); }));
        ASSERT_TRUE(host.RegisterControlHandler("svc", [&](uint32_t c) { run.Handle(c); }));
        ServiceStatus status;
        status.currentState = SERVICE_RUNNING;
        EXPECT_TRUE(host.SetServiceStatus(status));
        run.WaitForStop();
    });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(run.controls, (std::vector<uint32_t>{SERVICE_CONTROL_INTERROGATE,
                                                   SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_STOP}));
    EXPECT_EQ(run.handlerThread, std::this_thread::get_id());
    EXPECT_NE(mainThread, std::this_thread::get_id());
    // Just the one status set by the main routine: the host passes it on and adds none of its own.
    EXPECT_EQ(recorded->states, std::vector<uint32_t>{SERVICE_RUNNING});
}

TEST(ServiceHostTest, ControlSignalsBecomeStopAndShutdown) {
    ServiceHost::BlockControlSignals();
    const struct {
        int signo;
        uint32_t control;
    } cases[] = {{SIGTERM, SERVICE_CONTROL_STOP},
                 {SIGINT, SERVICE_CONTROL_STOP},
                 {SIGHUP, SERVICE_CONTROL_SHUTDOWN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signo);
        EXPECT_EQ(ServiceHost::ControlForSignal(c.signo), c.control);
        ServiceHost host(std::make_unique<RecordingSink>());
        DispatchRun run;
        host.RunDispatcher("svc", [&](int, char**) {
            ASSERT_TRUE(host.RegisterControlHandler("svc", [&](uint32_t ctl) { run.Handle(ctl); }));
            ::kill(::getpid(), c.signo);  // blocked everywhere, so it waits for the signalfd
            // The main routine has to stay until the control arrives, because its return ends the
            // dispatcher.
            run.WaitForStop();
        });
        EXPECT_EQ(run.controls, std::vector<uint32_t>{c.control});
    }
    // A signal without a meaning for services gives 0, which is none of the controls above.
    EXPECT_EQ(ServiceHost::ControlForSignal(SIGUSR1), 0u);
}

TEST(ServiceHostTest, WithoutAServiceManagerTheDispatcherRefusesToRun) {
    // A null sink stands for a program that was not started by a service manager: the main routine
    // is not called, and both setting a status and registering a handler fail.
    ServiceHost host(nullptr);
    bool ran = false;
    EXPECT_EQ(host.RunDispatcher("svc", [&](int, char**) { ran = true; }),
              kErrorFailedServiceControllerConnect);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(host.SetServiceStatus(ServiceStatus()));
    EXPECT_FALSE(host.RegisterControlHandler("svc", [](uint32_t) {}));
}

TEST(ServiceHostTest, AMainRoutineThatNeverRegistersStillEndsTheDispatcher) {
    ServiceHost::BlockControlSignals();
    ServiceHost host(std::make_unique<RecordingSink>());
    // This control finds no handler at all. It must not keep the dispatcher waiting once the main
    // routine has returned.
    host.PostControl(SERVICE_CONTROL_STOP);
    EXPECT_EQ(host.RunDispatcher("svc", [](int, char**) {}), 0u);
}

}  // namespace

// SS_Scheduler: the scheduler thread.
//
// Each pass takes the first pending job (Paused ones are passed over), finds an idle agent of
// its type, moves the job to the active queue and starts an SS_JobExecutor for it. The first
// job blocks the line while agents of its type exist but are busy or disabled; a job whose
// type has no agent connected at all fails at once. Between passes that started nothing the
// thread waits until the queue wakes it (a job queued or resumed, an agent free again) or the
// poll interval has passed.
//
// Threads: svc runs on the scheduler's own joinable thread; Stop may be called from any
// thread and is followed by wait().
#pragma once

#include <ace/Task.h>

#include <atomic>

class ServerQueue;

class SS_Scheduler : public ACE_Task_Base {
public:
    static constexpr int kPollMs = 1000;

    explicit SS_Scheduler(ServerQueue* queue);

    int svc() override;
    // Sets the stop flag and wakes the thread; the current pass finishes first.
    void Stop();
    bool Stopped() const { return m_stop.load(); }

    // One pass under the server lock. True when a job was started or failed, so that the
    // next pass follows at once.
    bool RunPass();

    // The longest wait between passes; tests shorten it. Set before activate.
    void SetPollMs(int pollMs) { m_pollMs = pollMs; }

private:
    ServerQueue* m_queue;
    std::atomic<bool> m_stop{false};
    int m_pollMs = kPollMs;
};

// NotificationCheckHandler: the hang watchdog of the task the agent is executing.
//
// While a task runs, the worker must keep reporting (status, start, progress, results). After
// every full interval without a report the watchdog tells the server and the task listener
// the number of silent intervals so far as the task's warning level (1, 2, 3 ...); the first
// report after a silence sets the level back to 0. It never stops the worker: a warning is
// information for the server and the user. The interval is 900 s unless the owner sets
// another (tests shorten it).
//
// Cost per task: a worker reports several times per task and an agent may run hundreds of
// tasks a second, so neither a report nor the start or end of a task wakes the watchdog
// thread. A report only notes its time; the thread, which sleeps until the end of the current
// silent interval, looks at it then (a silence is counted from the latest report, as if every
// report had restarted the interval). The thread is woken at once only to clear a raised
// warning, to watch a task whose interval ends before the thread would look, or to end.
//
// Threads: Start and Stop are called by the thread that executes the task; Notify by the
// worker link's reactor thread; the warnings are sent from the watchdog's own thread, which
// the first Start creates and which serves every later task until the watchdog is destroyed.
// Stop waits while that thread is sending, so after Stop returns no warning for the task is
// sent, and a following Start never meets the previous task still being watched. A report
// that comes while the watchdog thread is busy sending a warning is kept and counts as soon
// as it looks again; a report that comes together with the task's end still clears a raised
// warning before Stop returns.
#pragma once

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Task.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <QString>
#include <functional>

#include "fhnr/Uuid.h"

class NetworkAgent;

class NotificationCheckHandler : public ACE_Task_Base {
public:
    enum Status { Inactive, Active };

    // Where the warnings go. The default sends them to the agent (server notification and
    // task listener); tests may put their own receiver in its place.
    using WarningSink = std::function<void(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                           int level)>;

    NotificationCheckHandler();
    // Stops watching and ends the watchdog thread.
    ~NotificationCheckHandler() override;

    // Requires Inactive. Begins watching the task; warnings go to agent (may be null).
    void Start(NetworkAgent* agent, const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
               const ACE_Time_Value& interval);
    // Same with a sink of the caller's own in place of the agent.
    void Start(WarningSink sink, const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
               const ACE_Time_Value& interval);
    // A report arrived: resets the silence.
    void Notify();
    // Ends watching; waits while the watchdog thread sends a warning (or the clearing a report
    // that came with the end asks for).
    void Stop();

    Status GetStatus() const;

    int svc() override;

    // The text written to the debug output when a silence is detected / has ended.
    static QString HangText(int count, const ACE_Time_Value& interval);
    static QString ResetText();

private:
    void Begin(WarningSink sink, const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
               const ACE_Time_Value& interval);
    // One look of the watchdog thread (lock_ held): clears or raises a warning, or says until
    // when to sleep. True when it sent something (the lock was released meanwhile).
    bool Look(ACE_Time_Value* sleepUntil);
    void Send(int level);

    mutable ACE_Thread_Mutex lock_;  // guards every field below
    ACE_Condition_Thread_Mutex condition_;
    Status m_status = Inactive;
    bool reported_ = false;        // a report came since silenceStart_
    ACE_Time_Value lastReport_;    // when the latest report came
    ACE_Time_Value silenceStart_;  // start of the current silent interval
    int count_ = 0;
    fhnr::Uuid sessionID_;
    fhnr::Uuid taskID_;
    WarningSink sink_;
    ACE_Time_Value interval_;
    bool threadStarted_ = false;  // the watchdog thread exists
    bool sending_ = false;        // the watchdog thread is sending a warning (lock_ released)
    ACE_Time_Value wakeAt_;       // when the sleeping thread looks again (zero: it is awake)
    bool quit_ = false;           // the watchdog is being destroyed: the thread ends
};

/*
 * Watches for silence during a task: a background thread calls a sink with a level that rises by
 * one for each interval without a report, and with 0 at the first report after a warning. Start
 * arms the watch, Notify records reports and Stop disarms it, while svc repeats Look to learn what
 * is due and how long to sleep. The thread outlives a single task and ends in the destructor.
 * lock_ guards the shared state and is let go only during waits and while the sink runs.
 */
#include "NodeAgent/NotificationCheckHandler.h"

#include <ace/OS_NS_sys_time.h>

#include <QDebug>
#include <climits>

#include "NodeAgent/NetworkAgent.h"

namespace {

constexpr int kStarLineLength = 66;

QString StarLines() {
    const QString line = QString(kStarLineLength, QLatin1Char('*')) + QLatin1Char('\n');
    return line + line;
}

// from + interval, saturating instead of overflowing.
ACE_Time_Value DeadlineAfter(const ACE_Time_Value& from, const ACE_Time_Value& interval) {
    // The >= on whole seconds leaves room for a carry from the microseconds: with 10 s left before
    // max_time, an interval of 9 s is still added, while 10 s gives max_time.
    if (interval.sec() >= ACE_Time_Value::max_time.sec() - from.sec())
        return ACE_Time_Value::max_time;
    return from + interval;
}

}  // namespace

NotificationCheckHandler::NotificationCheckHandler() : condition_(lock_) {}

NotificationCheckHandler::~NotificationCheckHandler() {
    Stop();
    {
        ACE_Guard<ACE_Thread_Mutex> guard(lock_);
        quit_ = true;
        condition_.broadcast();
    }
    wait();
}

QString NotificationCheckHandler::HangText(int count, const ACE_Time_Value& interval) {
    // Widened before multiplying so a long hang cannot overflow int; the third warning at an
    // interval of 60 s reports 180 s.
    const qint64 seconds = static_cast<qint64>(count) * static_cast<qint64>(interval.sec());
    QString text;
    if (count == 1) text = StarLines();
    text += QStringLiteral("  Potential hang detected - %1s without any notifications received\n")
                .arg(seconds);
    return text;
}

QString NotificationCheckHandler::ResetText() {
    return QStringLiteral("  Update notification received - resetting detection \n") + StarLines();
}

void NotificationCheckHandler::Start(NetworkAgent* agent, const fhnr::Uuid& sessionID,
                                     const fhnr::Uuid& taskID, const ACE_Time_Value& interval) {
    WarningSink sink;
    if (agent) {
        sink = [agent](const fhnr::Uuid& session, const fhnr::Uuid& task, int level) {
            agent->WatchdogWarning(session, task, level);
        };
    }
    Begin(std::move(sink), sessionID, taskID, interval);
}

void NotificationCheckHandler::Start(WarningSink sink, const fhnr::Uuid& sessionID,
                                     const fhnr::Uuid& taskID, const ACE_Time_Value& interval) {
    Begin(std::move(sink), sessionID, taskID, interval);
}

void NotificationCheckHandler::Begin(WarningSink sink, const fhnr::Uuid& sessionID,
                                     const fhnr::Uuid& taskID, const ACE_Time_Value& interval) {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    if (m_status != Inactive) {
        qWarning("NotificationCheckHandler::Start: assertion m_status == Inactive failed");
        return;
    }
    m_status = Active;
    // A task stopped during an unanswered warning leaves count_ above 0. Without this reset the
    // next task's first report would clear a warning that task never had.
    reported_ = false;
    count_ = 0;
    sessionID_ = sessionID;
    taskID_ = taskID;
    sink_ = std::move(sink);
    interval_ = interval;
    if (interval_.sec() < 0) interval_ = ACE_Time_Value::zero;
    silenceStart_ = ACE_OS::gettimeofday();
    // wakeAt_ is zero unless the thread is waiting, so a busy thread gets no wake here; it looks
    // again before it sleeps.
    if (threadStarted_) {
        // A thread that sleeps past this task's first deadline must look again now.
        if (wakeAt_ > DeadlineAfter(silenceStart_, interval_)) condition_.broadcast();
        return;
    }
    threadStarted_ = activate(THR_NEW_LWP | THR_JOINABLE, 1) == 0;
    if (!threadStarted_) {
        qWarning("NotificationCheckHandler::Start: the watchdog thread could not be started");
        m_status = Inactive;
    }
}

// Without a raised warning the thread is left asleep and catches up at its old deadline: with 60 s
// intervals and a last report at 50 s, it wakes at 60 s, moves the start to 50 s and sleeps until
// 110 s.
void NotificationCheckHandler::Notify() {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    if (m_status != Active) return;
    reported_ = true;
    lastReport_ = ACE_OS::gettimeofday();
    if (count_ != 0) condition_.broadcast();  // a raised warning is cleared at once
}

void NotificationCheckHandler::Stop() {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    m_status = Inactive;
    // Waits for a running sink call and for an outstanding level 0, which only the watchdog thread
    // can finish. The sink must therefore not call Stop itself: sending_ would stay true for good.
    while (sending_ || (reported_ && count_ != 0 && threadStarted_)) {
        condition_.broadcast();
        condition_.wait();
    }
    sessionID_ = fhnr::Uuid();
    taskID_ = fhnr::Uuid();
    sink_ = nullptr;
}

NotificationCheckHandler::Status NotificationCheckHandler::GetStatus() const {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    return m_status;
}

void NotificationCheckHandler::Send(int level) {
    // Called with lock_ held; the sink runs without it so a report can arrive meanwhile.
    WarningSink sink = sink_;
    // Copied under the lock, because the members may change once it is released.
    const fhnr::Uuid session = sessionID_;
    const fhnr::Uuid task = taskID_;
    sending_ = true;
    lock_.release();
    if (sink) sink(session, task, level);
    lock_.acquire();
    sending_ = false;
    condition_.broadcast();  // Stop may wait for the send to end
}

int NotificationCheckHandler::svc() {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    while (!quit_) {
        ACE_Time_Value sleepUntil;
        if (Look(&sleepUntil)) continue;
        wakeAt_ = sleepUntil;
        // The deadline is absolute wall-clock time, as ACE expects. Timeout and broadcast are not
        // told apart, since Look works out afresh what is due.
        condition_.wait(sleepUntil == ACE_Time_Value::max_time ? nullptr : &sleepUntil);
        wakeAt_ = ACE_Time_Value::zero;
    }
    return 0;
}

bool NotificationCheckHandler::Look(ACE_Time_Value* sleepUntil) {
    if (reported_ && count_ != 0) {
        // The first report after a silence; also when it came together with the task's end,
        // so the server and the user are not left with a hang that is over.
        reported_ = false;
        count_ = 0;
        silenceStart_ = lastReport_;
        qDebug().noquote() << ResetText();
        Send(0);
        return true;
    }
    *sleepUntil = ACE_Time_Value::max_time;
    if (m_status != Active) return false;
    if (reported_) {
        reported_ = false;
        silenceStart_ = lastReport_;  // the silent interval starts at the latest report
    }
    const ACE_Time_Value deadline = DeadlineAfter(silenceStart_, interval_);
    const ACE_Time_Value now = ACE_OS::gettimeofday();
    if (now < deadline) {
        *sleepUntil = deadline;
        return false;
    }
    ++count_;
    // The next interval runs from the actual wake-up, so a late wake does not cause a burst of
    // catch-up warnings.
    silenceStart_ = now;
    qDebug().noquote() << HangText(count_, interval_);
    Send(count_);
    return true;
}

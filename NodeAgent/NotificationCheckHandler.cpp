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
    if (interval.sec() >= ACE_Time_Value::max_time.sec() - from.sec()) return ACE_Time_Value::max_time;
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
    if (m_status != Inactive || watching_) {
        qWarning("NotificationCheckHandler::Start: assertion m_status == Inactive failed");
        return;
    }
    m_status = Active;
    reported_ = false;
    count_ = 0;
    sessionID_ = sessionID;
    taskID_ = taskID;
    sink_ = std::move(sink);
    interval_ = interval;
    if (interval_.sec() < 0) interval_ = ACE_Time_Value::zero;
    if (threadStarted_) {
        condition_.broadcast();  // the thread waits for the next task
        return;
    }
    threadStarted_ = activate(THR_NEW_LWP | THR_JOINABLE, 1) == 0;
    if (!threadStarted_) {
        qWarning("NotificationCheckHandler::Start: the watchdog thread could not be started");
        m_status = Inactive;
    }
}

void NotificationCheckHandler::Notify() {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    if (m_status != Active) return;
    reported_ = true;
    lastReport_ = ACE_OS::gettimeofday();
    // Without a warning to clear the thread learns of the report when its interval ends.
    if (count_ != 0) condition_.broadcast();
}

void NotificationCheckHandler::Stop() {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    m_status = Inactive;
    condition_.broadcast();
    while (watching_) condition_.wait();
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
    const fhnr::Uuid session = sessionID_;
    const fhnr::Uuid task = taskID_;
    lock_.release();
    if (sink) sink(session, task, level);
    lock_.acquire();
}

int NotificationCheckHandler::svc() {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    for (;;) {
        while (m_status != Active && !quit_) condition_.wait();
        if (quit_) return 0;
        watching_ = true;
        WatchTask();
        watching_ = false;
        condition_.broadcast();  // Stop waits for the thread to leave the task
    }
}

void NotificationCheckHandler::WatchTask() {
    ACE_Time_Value silenceStart = ACE_OS::gettimeofday();
    while (m_status == Active) {
        const ACE_Time_Value deadline = DeadlineAfter(silenceStart, interval_);
        bool timedOut = false;
        while (m_status == Active && !(reported_ && count_ != 0) && !timedOut) {
            if (condition_.wait(&deadline) == -1 && errno == ETIME) timedOut = true;
        }
        if (m_status != Active) {
            // The task's last report came together with its end: still clear the warning,
            // so the server and the user are not left with a hang that is over.
            if (reported_ && count_ != 0) {
                qDebug().noquote() << ResetText();
                Send(0);
            }
            return;
        }
        if (reported_) {
            reported_ = false;
            if (count_ != 0) {
                qDebug().noquote() << ResetText();
                Send(0);
            }
            count_ = 0;
            silenceStart = lastReport_;  // the next silent interval starts at the report
            continue;
        }
        ++count_;
        qDebug().noquote() << HangText(count_, interval_);
        Send(count_);
        silenceStart = ACE_OS::gettimeofday();
    }
}

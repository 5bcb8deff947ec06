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

// now + interval, saturating instead of overflowing.
ACE_Time_Value DeadlineAfter(const ACE_Time_Value& interval) {
    const ACE_Time_Value now = ACE_OS::gettimeofday();
    if (interval.sec() >= ACE_Time_Value::max_time.sec() - now.sec()) return ACE_Time_Value::max_time;
    return now + interval;
}

}  // namespace

NotificationCheckHandler::NotificationCheckHandler() : condition_(lock_) {}

NotificationCheckHandler::~NotificationCheckHandler() { Stop(); }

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
    if (m_status != Inactive || threadRunning_) {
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
    threadRunning_ = true;
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) != 0) {
        qWarning("NotificationCheckHandler::Start: the watchdog thread could not be started");
        m_status = Inactive;
        threadRunning_ = false;
    }
}

void NotificationCheckHandler::Notify() {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    if (m_status != Active) return;
    reported_ = true;
    condition_.signal();
}

void NotificationCheckHandler::Stop() {
    {
        ACE_Guard<ACE_Thread_Mutex> guard(lock_);
        m_status = Inactive;
        condition_.broadcast();
    }
    wait();
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    threadRunning_ = false;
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
    while (m_status == Active) {
        const ACE_Time_Value deadline = DeadlineAfter(interval_);
        bool timedOut = false;
        while (!reported_ && m_status == Active && !timedOut) {
            if (condition_.wait(&deadline) == -1 && errno == ETIME) timedOut = true;
        }
        if (m_status != Active) {
            // The task's last report came together with its end: still clear the warning,
            // so the server and the user are not left with a hang that is over.
            if (reported_ && count_ != 0) {
                qDebug().noquote() << ResetText();
                Send(0);
            }
            break;
        }
        if (reported_) {
            reported_ = false;
            if (count_ != 0) {
                qDebug().noquote() << ResetText();
                Send(0);
            }
            count_ = 0;
            continue;
        }
        ++count_;
        qDebug().noquote() << HangText(count_, interval_);
        Send(count_);
    }
    return 0;
}

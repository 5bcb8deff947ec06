// NetworkServerMonitor: decoding of the server's events into NetMonitor handler calls.
//
// Every value is given its default before its getter runs and is used whether the key was
// present or not; descriptions are '|'-separated with empty fields kept. The per-event lines go
// to the debug channel of the events category (off by default, see ServerEventLog.h); a lost
// connection and failed tasks to Qt's default debug channel, malformed descriptions to its
// warning channel.
#include "NetMonitor/NetworkServerMonitor.h"

#include <QDebug>
#include <QStringList>
#include <cmath>
#include <limits>
#include <memory>

#include "NetMonitor/NetMonitor.h"
#include "NetMonitor/ServerEventLog.h"
#include "fhnr/ServerSession.h"

using fhnr::EventProperties;
using fhnr::Uuid;

namespace {

const QString kSession = QStringLiteral("Session");
const QString kDescription = QStringLiteral("Description");
const char kIndent[] = "       ";
const char kWarnIndent[] = "        ";

// Keeping empty parts holds each field at its position: "a||c" gives three fields with fields[1]
// empty. An empty description gives one empty field, so it fails the field-count checks of the
// callers below.
QStringList SplitFields(const QString& description) {
    return description.split(QLatin1Char('|'), Qt::KeepEmptyParts);
}

// The getter's return value is ignored, so a missing key can't be told from a default-constructed
// ID by the caller.
Uuid ReadUuid(const EventProperties& properties, const QString& key) {
    Uuid value;
    properties.GetUuid(key, &value);
    return value;
}

// Pass present when a missing key must be told apart from an empty text; TaskDetails does so for
// the agent. The other callers treat both as an empty string.
QString ReadText(const EventProperties& properties, const QString& key, bool* present = nullptr) {
    QString value;
    const bool found = properties.GetString(key, &value);
    if (present) *present = found;
    return value;
}

// The fallback is chosen per key: 0 for times, codes and levels, but 1 for "Paused", where a
// missing key has to count as paused.
unsigned ReadUInt(const EventProperties& properties, const QString& key, unsigned fallback) {
    unsigned value = fallback;
    properties.GetUInt(key, &value);
    return value;
}

float ReadFloat(const EventProperties& properties, const QString& key) {
    float value = 0.0f;
    properties.GetFloat(key, &value);
    return value;
}

// Truncation toward zero; a value an int cannot hold (NaN, infinities, huge numbers from a
// faulty peer) is clamped instead of being converted with undefined behaviour.
int TruncateProgress(float progress) {
    // Has to come first: comparisons with NaN are false, so it would pass both range checks below
    // and reach the cast.
    if (std::isnan(progress)) return 0;
    // The largest int, 2147483647, has no exact float and rounds up to 2147483648, which an int
    // can't hold. Hence >= and not >: that very value must be clamped too. The next smaller float,
    // 2147483520, fits.
    if (progress >= static_cast<float>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (progress <= static_cast<float>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    // 42.9 becomes 42 and -0.5 becomes 0. The range is not limited to 0..100 here, so 130.0 is
    // passed on as 130.
    return static_cast<int>(progress);
}

// The id is whichever one helps to find the sender: SessionDetails and the TaskCreated event pass
// the session's, TaskDetails the task's.
void WarnUnparsed(const char* what, const QString& id, const QString& description) {
    qWarning().noquote() << what;
    qWarning().noquote() << kWarnIndent << id;
    qWarning().noquote() << kWarnIndent << description;
}

}  // namespace

// --- connection and agents ---------------------------------------------------------------------

void NetworkServerMonitor::ConnectionLost() {
    qDebug().noquote() << "NetworkServerMonitor::ConnectionLost";
    // Destroys this receiver: nothing of it may be touched afterwards.
    if (m_monitor) m_monitor->ConnectionLost();
}

// Agent events are passed on undecoded, whatever their type; the handler reads the properties
// itself. The same goes for AgentDetails.
void NetworkServerMonitor::AgentEvent(const QString& agentAddress, unsigned eventType,
                                      EventProperties& properties) {
    if (m_monitor) m_monitor->AgentEvent(agentAddress, eventType, properties);
}

void NetworkServerMonitor::AgentDetails(const QString& agentAddress, EventProperties& properties) {
    if (m_monitor) m_monitor->AgentDetails(agentAddress, properties);
}

// --- sessions ------------------------------------------------------------------------------------

void NetworkServerMonitor::SessionEvent(const Uuid& sessionID, unsigned eventType,
                                        EventProperties& properties) {
    // Without a monitor the event is dropped before it is decoded or logged; the cases below rely
    // on this check and use m_monitor directly.
    if (!m_monitor) return;
    switch (eventType) {
        case fhnr::SessionCreated: {
            const QString description = ReadText(properties, kDescription);
            qDebug().noquote() << "NetworkServerMonitor::SessionEvent SessionCreated ";
            qDebug().noquote() << kIndent << sessionID.toWString();
            qDebug().noquote() << kIndent << description;
            // The description goes on whole. It is not split or checked here, and unlike
            // SessionDetails this path requests no results.
            m_monitor->SessionCreated(sessionID, description);
            break;
        }
        case fhnr::SessionDestroyed:
            qDebug().noquote() << "NetworkServerMonitor::SessionEvent SessionDestroyed ";
            qDebug().noquote() << kIndent << sessionID.toWString();
            m_monitor->SessionDestroyed(sessionID);
            break;
        // Other session events are dropped without a log line, whereas TaskEvent reports unknown
        // types.
        default:
            break;
    }
}

// Handles the description of a session in two steps: it is announced through the same handler as a
// newly created one, then its results are requested if it belongs to the console's user.
void NetworkServerMonitor::SessionDetails(const Uuid& sessionID, EventProperties& properties) {
    if (!m_monitor) return;
    const QString description = ReadText(properties, kDescription);
    qDebug().noquote() << "NetworkServerMonitor::SessionDetails ";
    qDebug().noquote() << kIndent << sessionID.toWString();
    qDebug().noquote() << kIndent << description;
    // Comes before the parsing on purpose of order: a session with a malformed description is
    // still announced, and only the result request below is lost.
    m_monitor->SessionCreated(sessionID, description);

    const QStringList fields = SplitFields(description);
    // Only fields[1], the user name, is needed, so two fields are enough: "x|anna" passes, "x"
    // gives the warning.
    if (fields.size() < 2) {
        WarnUnparsed("NetMonitor::SessionDetails - unable to parse session description",
                     sessionID.toWString(), description);
        return;
    }
    // Upper and lower case don't matter, so "Anna" matches "anna". Sessions of other users have
    // been announced by now but get no result request.
    if (fields[1].compare(m_monitor->UserName(), Qt::CaseInsensitive) != 0) return;
    // Only the open connection: a details answer never starts a connection of its own.
    fhnr::Connection* connection = m_monitor->GetConnection(false);
    if (!connection) return;
    // GetSession hands over ownership: the proxy lives just long enough to issue the request and
    // is freed on return.
    std::unique_ptr<fhnr::ServerSession> session(connection->GetSession(sessionID));
    if (!session) return;
    qDebug().noquote() << "Requesting results for session " << sessionID.toWString();
    session->RequestResults();
}

// --- tasks ---------------------------------------------------------------------------------------

void NetworkServerMonitor::TaskEvent(const Uuid& taskID, unsigned eventType,
                                     EventProperties& properties) {
    if (!m_monitor) return;
    switch (eventType) {
        case fhnr::TaskCreated: {
            const Uuid session = ReadUuid(properties, kSession);
            const QString description = ReadText(properties, kDescription);
            qCDebug(fhnr::lcServerEvents).noquote()
                << "NetworkServerMonitor::TaskEvent TaskCreated ";
            qCDebug(fhnr::lcServerEvents).noquote()
                << kIndent << session.toWString() << " / " << taskID.toWString();
            qCDebug(fhnr::lcServerEvents).noquote() << kIndent << description;
            const QStringList fields = SplitFields(description);
            // Exactly three fields are required, while TaskDetails accepts more. "x|Shot
            // 1|/out/a.png" passes on "Shot 1" as description and "/out/a.png" as destination;
            // fields[0] is not used. On a mismatch the handler does not learn of the task from
            // this event.
            if (fields.size() != 3) {
                WarnUnparsed("NetMonitor::TaskEvent/TaskCreated - unable to parse task description",
                             session.toWString(), description);
                return;
            }
            m_monitor->TaskCreated(taskID, session, fields[1], fields[2]);
            break;
        }
        case fhnr::TaskDestroyed:
            qCDebug(fhnr::lcServerEvents).noquote()
                << "NetworkServerMonitor::TaskEvent TaskDestroyed ";
            qCDebug(fhnr::lcServerEvents).noquote() << kIndent << taskID.toWString();
            m_monitor->TaskDestroyed(taskID);
            break;
        case fhnr::TaskAssigned: {
            const QString agent = ReadText(properties, QStringLiteral("Agent"));
            const QString startTime = ReadText(properties, QStringLiteral("StartTime"));
            qCDebug(fhnr::lcServerEvents).noquote()
                << "NetworkServerMonitor::TaskEvent TaskAssigned ";
            qCDebug(fhnr::lcServerEvents).noquote() << kIndent << agent;
            // Forwarded even when a key was missing; the handler then gets an empty agent or start
            // time.
            m_monitor->TaskAssigned(taskID, agent, startTime);
            break;
        }
        case fhnr::TaskStarted:
            m_monitor->TaskActive(taskID);
            break;
        case fhnr::TaskProgress:
            m_monitor->TaskProgress(
                taskID, TruncateProgress(ReadFloat(properties, QStringLiteral("Progress"))));
            break;
        // The case must stay although it does nothing: without it each ready result would be
        // logged as an unknown event by the default branch.
        case fhnr::TaskResultReady:
            // Results are fetched by the session's own collector (SessionOutput).
            break;
        case fhnr::TaskComplete:
            m_monitor->TaskComplete(taskID, ReadUInt(properties, QStringLiteral("RenderTime"), 0));
            break;
        case fhnr::TaskWarning:
            m_monitor->TaskWarning(
                taskID, static_cast<int>(ReadUInt(properties, QStringLiteral("WarningLevel"), 0)));
            break;
        case fhnr::TaskFailed: {
            // The session is read for the log line only; the handler identifies the task by taskID
            // alone.
            const Uuid session = ReadUuid(properties, kSession);
            const unsigned code = ReadUInt(properties, QStringLiteral("ErrorCode"), 0);
            const QString message = ReadText(properties, QStringLiteral("ErrorMessage"));
            qDebug().noquote() << "NetworkServerMonitor::TaskEvent TaskFailed ";
            qDebug().noquote() << kIndent << session.toWString() << " / " << taskID.toWString();
            // The code is shown as eight upper-case hex digits, so 48879 appears as 0000BEEF.
            // FinishedTaskDetails writes the same kind of code in decimal.
            qDebug().noquote() << kIndent
                               << QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0')).toUpper()
                               << " : " << message;
            m_monitor->TaskFailed(taskID, code, message);
            break;
        }
        case fhnr::TaskCancelled:
            qCDebug(fhnr::lcServerEvents).noquote()
                << "NetworkServerMonitor::TaskEvent TaskCancelled ";
            qCDebug(fhnr::lcServerEvents).noquote() << kIndent << taskID.toWString();
            m_monitor->TaskCancelled(taskID);
            break;
        case fhnr::TaskPaused:
            // One event covers both directions. A missing key or 1 means paused; any other value,
            // such as 0, means resumed. A resumed task is reported as queuing, not active, until a
            // TaskStarted event arrives.
            if (ReadUInt(properties, QStringLiteral("Paused"), 1) == 1)
                m_monitor->TaskStopped(taskID);
            else
                m_monitor->TaskQueuing(taskID);
            break;
        case fhnr::TaskOrderSwapped: {
            // taskID is the first task of the swap and "Task2" the second; the handler gets them
            // in that order.
            const Uuid second = ReadUuid(properties, QStringLiteral("Task2"));
            qCDebug(fhnr::lcServerEvents).noquote()
                << "NetworkServerMonitor::TaskEvent TaskOrderSwapped ";
            qCDebug(fhnr::lcServerEvents).noquote()
                << kIndent << taskID.toWString() << " / " << second.toWString();
            m_monitor->TaskOrderSwapped(taskID, second);
            break;
        }
        default:
            qDebug().noquote() << "NetworkServerMonitor::TaskEvent unknown event " << eventType;
            break;
    }
}

// Turns a snapshot of a task into the handler calls that live events would have made. Pending,
// running and paused tasks are created and then moved to their state; finished ones are restored
// from a single details text.
void NetworkServerMonitor::TaskDetails(const Uuid& taskID, EventProperties& properties) {
    if (!m_monitor) return;
    const Uuid session = ReadUuid(properties, kSession);
    const QString description = ReadText(properties, kDescription);
    qCDebug(fhnr::lcServerEvents).noquote() << "NetworkServerMonitor::TaskDetails ";
    qCDebug(fhnr::lcServerEvents).noquote()
        << kIndent << session.toWString() << " / " << taskID.toWString();
    qCDebug(fhnr::lcServerEvents).noquote() << kIndent << description;
    const QStringList fields = SplitFields(description);
    // Returns before the status is read, so a malformed description suppresses the state and
    // warning calls as well. Fields after the third are ignored.
    if (fields.size() < 3) {
        WarnUnparsed("NetworkServerMonitor::TaskDetails - unable to parse task description",
                     taskID.toWString(), description);
        return;
    }

    const QString status = ReadText(properties, QStringLiteral("Status"));
    qCDebug(fhnr::lcServerEvents).noquote() << "       Status " << status;
    const float progress = ReadFloat(properties, QStringLiteral("Progress"));
    qCDebug(fhnr::lcServerEvents).noquote() << "       Progress " << progress << "%";
    const unsigned warningLevel = ReadUInt(properties, QStringLiteral("WarningLevel"), 0);
    qCDebug(fhnr::lcServerEvents).noquote() << "       warning level : " << warningLevel;
    // Needed because FinishedTaskDetails writes an agent entry for an empty name but none for a
    // missing key.
    bool hasAgent = false;
    const QString agent = ReadText(properties, QStringLiteral("Agent"), &hasAgent);
    qCDebug(fhnr::lcServerEvents).noquote() << "       Agent : " << agent;
    const QString startTime = ReadText(properties, QStringLiteral("StartTime"));
    qCDebug(fhnr::lcServerEvents).noquote() << "       start time : " << startTime;
    const unsigned renderTime = ReadUInt(properties, QStringLiteral("RenderTime"), 0);
    qCDebug(fhnr::lcServerEvents).noquote() << "       render time : " << renderTime;

    // The comparisons are exact, including case: "running" matches none of the three and ends in
    // the finished branch.
    const bool pending = status == QLatin1String("Pending");
    const bool running = status == QLatin1String("Running");
    const bool paused = status == QLatin1String("Paused");
    // Has to precede the state calls below, which name the task only by its ID. Finished tasks are
    // left out, since CompletedTaskRestored introduces them instead.
    if (pending || running || paused) m_monitor->TaskCreated(taskID, session, fields[1], fields[2]);

    if (pending) {
        m_monitor->TaskQueuing(taskID);
    } else if (running) {
        // Same order as the live events. A running task at 37.8 percent gives TaskCreated,
        // TaskAssigned, TaskActive and TaskProgress with 37.
        m_monitor->TaskAssigned(taskID, agent, startTime);
        m_monitor->TaskActive(taskID);
        m_monitor->TaskProgress(taskID, TruncateProgress(progress));
    } else if (paused) {
        m_monitor->TaskStopped(taskID);
    } else {
        const QString details =
            FinishedTaskDetails(status, fields[1], fields[2], hasAgent, agent,
                                ReadText(properties, QStringLiteral("ErrorMessage")),
                                ReadUInt(properties, QStringLiteral("ErrorCode"), 0), renderTime);
        // Empty details mean that the status is not a finished one either; such a task is not
        // restored.
        if (!details.isEmpty()) m_monitor->CompletedTaskRestored(taskID, session, details);
    }
    // Sent for every description that could be parsed, level 0 and unrecognised statuses included.
    // It stays last so that it follows the creation or restoration call where there was one.
    m_monitor->TaskWarning(taskID, static_cast<int>(warningLevel));
}

// --- details text ----------------------------------------------------------------------------

QString NetworkServerMonitor::FinishedTaskDetails(const QString& status, const QString& description,
                                                  const QString& destination, bool hasAgent,
                                                  const QString& agent, const QString& errorMessage,
                                                  unsigned errorCode, unsigned renderTime) {
    // The status part is built first because it decides whether there is a text at all, but it is
    // appended last. A completed task "Shot#1" for "/out/a.png" on agent "pc7" with render time 90
    // gives
    // "#Description@Shot%231#Destination@/out/a.png#Agent@pc7#Status@Completed#RenderTime@90".
    QString tail;
    if (status == QLatin1String("Failed")) {
        // The free text of the message is escaped; numbers consist of digits only and need no
        // escaping.
        tail = QStringLiteral("#Status@Failed#ErrorMessage@") + EscapeDetailValue(errorMessage) +
               QStringLiteral("#ErrorCode@") + QString::number(errorCode);
    } else if (status == QLatin1String("Completed")) {
        tail = QStringLiteral("#Status@Completed#RenderTime@") + QString::number(renderTime);
    } else if (status == QLatin1String("Cancelled")) {
        tail = QStringLiteral("#Status@Cancelled");
    } else {
        // The empty string is the signal for a status that is not a finished one. It can't be
        // confused with a result, as every other return starts with "#Description@".
        return QString();
    }
    QString text = QStringLiteral("#Description@") + EscapeDetailValue(description) +
                   QStringLiteral("#Destination@") + EscapeDetailValue(destination);
    if (hasAgent) text += QStringLiteral("#Agent@") + EscapeDetailValue(agent);
    return text + tail;
}

// Keeps '#' and '@' free to act as separators in the details text. '%' is escaped too, or a value
// that already holds "%23" would come back as "#". For example, "50%#2" becomes "50%25%232".
QString NetworkServerMonitor::EscapeDetailValue(const QString& value) {
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
        if (c == QLatin1Char('%'))
            escaped += QStringLiteral("%25");
        else if (c == QLatin1Char('#'))
            escaped += QStringLiteral("%23");
        else if (c == QLatin1Char('@'))
            escaped += QStringLiteral("%40");
        else
            escaped += c;
    }
    return escaped;
}

// Reverses EscapeDetailValue in one pass. Decoded characters are not looked at again, so "%2523"
// yields "%23" and not "#". Apply it to single values after the text was split at its separators,
// since it brings '#' and '@' back.
QString NetworkServerMonitor::UnescapeDetailValue(const QString& value) {
    QString plain;
    plain.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        // Two characters must follow the '%'. At the end of the value, as in "5%" or "5%2", it is
        // kept as plain text.
        if (value[i] == QLatin1Char('%') && i + 2 < value.size()) {
            const QStringView code = QStringView(value).mid(i + 1, 2);
            // Only the three codes that EscapeDetailValue writes are decoded; others, such as
            // "%41", stay as they are.
            if (code == u"25" || code == u"23" || code == u"40") {
                plain += code == u"25"   ? QLatin1Char('%')
                         : code == u"23" ? QLatin1Char('#')
                                         : QLatin1Char('@');
                // Skips the two digits; the loop's own increment then steps over the '%'.
                i += 2;
                continue;
            }
        }
        plain += value[i];
    }
    return plain;
}

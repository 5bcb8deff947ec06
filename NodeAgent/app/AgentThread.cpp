#include "NodeAgentApp/AgentThread.h"

#include <QDebug>
#include <QDir>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMetaObject>
#include <exception>

#include "NetWidgets/AgentWindow.h"
#include "NodeAgent/AgentLog.h"
#include "fhnr/Agent.h"
#include "fhnr/Connection.h"

AgentThread::AgentThread(fhnr::Agent* agent, fhnr::AgentWindow* window)
    : m_agent(agent), m_window(window), m_traceFile(QDir::tempPath() + QStringLiteral("/NodeAgent.txt")) {}

AgentThread::~AgentThread() {
    StopAgent();
    wait();
}

void AgentThread::SetServer(const QString& host, unsigned short port) {
    {
        QMutexLocker lock(&m_mutex);
        m_host = host;
        m_port = port;
    }
    if (m_window) m_window->SetServer(host, port);
}

QString AgentThread::GetServerString() const {
    QMutexLocker lock(&m_mutex);
    return m_host + QLatin1Char(':') + QString::number(m_port);
}

QString AgentThread::Host() const {
    QMutexLocker lock(&m_mutex);
    return m_host;
}

unsigned short AgentThread::Port() const {
    QMutexLocker lock(&m_mutex);
    return m_port;
}

fhnr::Connection* AgentThread::GetConnection() const {
    QMutexLocker lock(&m_mutex);
    return m_connection.get();
}

void AgentThread::StopAgent() {
    QMutexLocker lock(&m_mutex);
    m_stopRequested = true;
    if (m_connection) m_connection->StopAgent();
    m_stopped.wakeAll();
}

bool AgentThread::WaitUnlessStopped(qint64 milliseconds) {
    QMutexLocker lock(&m_mutex);
    if (!m_stopRequested && milliseconds > 0) m_stopped.wait(&m_mutex, QDeadlineTimer(milliseconds));
    return m_stopRequested;
}

void AgentThread::Log(const QColor& colour, const QString& text) {
    AgentLog* log = AgentLog::Instance();
    log->SetColour(colour);
    log->PrintText(text);
    log->SetColour(LOG_COLOUR_NORMAL);
}

void AgentThread::Start() {
    {
        QMutexLocker lock(&m_mutex);
        m_stopRequested = false;
    }
    start(QThread::InheritPriority);
}

void AgentThread::run() {
    int exitCode = 0;
    try {
        exitCode = RunCycle();
    } catch (...) {
        const QString text = QStringLiteral(
            "A problem occurred whilst trying to establish a connection to the requested server - "
            "unable to continue");
        qWarning().noquote() << text;
        Log(LOG_COLOUR_ERROR, text);
        {
            QMutexLocker lock(&m_mutex);
            m_connection.reset();
        }
        exitCode = -2;
        emit AgentStatusChanged(Failed);
    }
    m_agent->Terminate();
    m_exitCode = exitCode;
}

// Steps of one run; the caller turns an exception into the failed status.
int AgentThread::RunCycle() {
    const QString host = Host();
    const unsigned short port = Port();
    const QString where = host + QLatin1Char(':') + QString::number(port);
    QElapsedTimer clock;
    clock.start();
    bool announce = true;

    for (;;) {
        // A cycle that starts after the budget (a link lost late) ends quietly.
        if (clock.elapsed() >= m_budgetMs) return 0;
        fhnr::Connection* connection = nullptr;
        fhnr::Connection::ConnectionError error = fhnr::Connection::NoError;
        while (!connection && clock.elapsed() < m_budgetMs && !host.isEmpty()) {
            qDebug().noquote() << "Attempting to connect to server on " + where;
            if (announce) {
                AgentLog::Instance()->Print("Attempting to connect to server on %s:%d",
                                            host.toUtf8().constData(), int(port));
                announce = false;
            }
            QElapsedTimer attempt;
            attempt.start();
            connection = fhnr::Connection::GetConnection(host, port, &error, m_connectTimeoutMs);
            if (!connection && error == fhnr::Connection::IncompatibleVersion) break;
            if (!connection && WaitUnlessStopped(kRetryPauseMs - attempt.elapsed())) return 0;
        }

        if (connection) {
            bool stopped;
            {
                QMutexLocker lock(&m_mutex);
                m_connection.reset(connection);
                stopped = m_stopRequested;
            }
            qDebug() << "Connection established - agent running";
            Log(LOG_COLOUR_SUCCESS, QStringLiteral("Successfully connected to server : %1").arg(where));
            m_firstTimeoutPending = false;
            emit AgentStatusChanged(Connected);
            const int result = stopped ? 0 : connection->RunAgent(m_agent, m_traceFile);
            {
                QMutexLocker lock(&m_mutex);
                m_connection.reset();
            }
            emit AgentStatusChanged(Disconnected);
            if (result == 0) {
                qWarning().noquote() << "Agent disconnected from " + where;
                AgentLog::Instance()->PrintText(QStringLiteral("Agent disconnected from %1").arg(host));
                return 0;
            }
            qWarning().noquote() << "Lost server connection: " + where;
            Log(LOG_COLOUR_WARNING, QStringLiteral("Connection to server %1 lost").arg(where));
            continue;
        }

        if (error == fhnr::Connection::IncompatibleVersion) {
            const QString text =
                QStringLiteral("Server reports incompatible Network Rendering versions and refused connection.");
            qWarning().noquote() << text;
            Log(LOG_COLOUR_ERROR, text);
            emit AgentStatusChanged(Refused);
            return -1;
        }
        if (host.isEmpty()) {
            // Nothing to try: wait out the budget, then time out as an unreachable server does.
            if (WaitUnlessStopped(m_budgetMs - clock.elapsed())) return 0;
            break;
        }
        if (clock.elapsed() >= m_budgetMs) break;
    }

    if (m_firstTimeoutPending) {
        m_firstTimeoutPending = false;
        if (m_window) {
            qWarning().noquote() << "Unable to connect to server on " + where;
            qDebug() << "Attempting to find a server automatically";
            Log(LOG_COLOUR_WARNING, QStringLiteral("Unable to connect to server on %1").arg(where));
            AgentLog::Instance()->PrintText(QStringLiteral("Attempting to find a server automatically"));
            QMetaObject::invokeMethod(m_window, "AutoServerSelect", Qt::AutoConnection);
        }
        return 0;
    }
    qWarning().noquote() << "Unable to connect to server on " + where + " - please try to connect to another server";
    Log(LOG_COLOUR_ERROR,
        QStringLiteral("Failed to connect to server on %1 - connection timed-out. Check server details are correct.")
            .arg(where));
    emit AgentStatusChanged(Failed);
    return -2;
}

// fhnr::SessionOutput: collects the results of one session owned by the console's user.
//
// Registered as the session's Monitor, it learns each task's output file (from the task
// description's field 2), asks for every result the server announces, writes the bytes to
// that file, and once every expected result has arrived it asks the server to destroy the
// session. Destroying the collector only detaches it: the session stays on the server.
//
// Result files are written only to absolute destinations inside the home folder or the
// configured output folder; a destination with a "." or ".." component, a control or
// bidirectional control character, a symbolic link on the way, or one outside those folders
// is refused (the result still counts as received).
// Files are replaced atomically (temporary file, then rename).
//
// Threads. The Monitor callbacks run on the connection library's callback thread;
// SetTaskResultOutput also runs there, from NetMonitor::TaskCreated with NetMonitor's locks
// held. It may be destroyed on the GUI thread while a callback runs: the destructor detaches
// synchronously (no callback runs once it has returned), and the session proxy, which the
// completion check may give up on the callback thread meanwhile, is handed over under a
// small lock of its own.
#pragma once

#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "fhnr/Monitor.h"
#include "fhnr/Uuid.h"

namespace fhnr {

class Connection;
class ServerSession;
class ServerTask;

class SessionOutput : public Monitor {
public:
    // connection must not be null. outputFolder: a further allowed root besides the home
    // folder (empty: none).
    SessionOutput(Connection* connection, const Uuid& sessionID,
                  const QString& outputFolder = QString());
    ~SessionOutput() override;
    SessionOutput(const SessionOutput&) = delete;
    SessionOutput& operator=(const SessionOutput&) = delete;

    void SetTaskResultOutput(const Uuid& taskID, const QString& fileName);

    int TaskResultReady(ServerSession& session, ServerTask& task, unsigned resultNumber) override;
    void TaskResult(ServerSession& session, ServerTask& task, unsigned resultNumber,
                    const void* data, unsigned size) override;
    void TaskCompleted(ServerSession& session, ServerTask& task) override;
    void TaskCancelled(ServerSession& session, ServerTask& task) override;
    void TaskDescription(const Uuid& taskID, const QString& description) override;

    // State, for the owner's diagnostics and tests (callback thread or with callbacks idle).
    bool IsCollecting() const;
    int ResultsReceived() const { return m_resultsReceived; }
    int ResultsExpected() const { return m_resultsExpected; }
    int ResultsRequested() const { return static_cast<int>(m_requestedTasks.size()); }
    QString OutputFileOf(const Uuid& taskID) const;

    // Whether a result may be written to path: absolute, inside the home folder or
    // outputFolder, no "." / ".." component, no control or bidirectional control character,
    // no symbolic link below the allowed root, the folder existing and the target not a
    // folder. On refusal *why says what is wrong (such characters shown as "<U+XXXX>").
    static bool IsAllowedDestination(const QString& path, const QString& outputFolder,
                                     QString* why);

private:
    void CheckCompletion();
    Uuid SessionID() const;
    std::unique_ptr<ServerSession> TakeSession();

    std::unique_ptr<ServerSession> m_session;
    Uuid m_sessionID;                  // of m_session, kept for the log once the proxy is gone
    mutable std::mutex m_sessionLock;  // guards m_session only
    int m_resultsReceived = 0;
    int m_resultsExpected = 0;
    std::set<Uuid> m_requestedTasks;
    std::map<Uuid, QString> m_outputFiles;
    QString m_outputFolder;
};

}  // namespace fhnr

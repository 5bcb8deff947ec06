// Submitter: one run of FarmSubmit. Connects, creates the session and its tasks, follows the
// tasks through the connection's monitor callbacks, fetches each completed task's results into
// the output folder and destroys the session.
//
// Threads: Run blocks on the calling thread; the connection's callback thread only records
// what happened (under mutex_) and wakes Run, which prints and fetches.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTextStream>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "fhnr/Client.h"
#include "tools/SceneFolder.h"
#include "tools/SubmitOptions.h"

namespace farmsubmit {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,
    kExitNoConnection = 2,
    kExitVersionRefused = 3,
    kExitSceneOrOutput = 4,
    kExitTaskFailed = 5,
    kExitConnectionLost = 6,
    kExitTimeout = 7,
    kExitInterrupted = 8,
};

// Words for a connection error code (fhnr::Connection::ConnectionError) and for a task's
// error code, as FarmSubmit prints them next to the number.
QString ConnectionErrorText(int error);
QString TaskErrorText(unsigned code);

class Submitter : private fhnr::Monitor, private fhnr::Connection::ServerMonitor {
public:
    // How long a completed task may wait for the announcement of a result it said it would
    // deliver before the results announced so far are fetched.
    static constexpr int kResultGraceMs = 5000;
    static constexpr int kFetchTimeoutMs = 60000;

    Submitter(const SubmitOptions& options, QTextStream& out);
    ~Submitter() override;

    int Run();
    // Ends a running Run from any thread (a signal thread): the unfinished tasks are
    // cancelled and Run returns kExitInterrupted.
    void Interrupt();
    // Why the run did not end with kExitOk (empty when it did).
    const QString& Reason() const { return reason_; }
    // The result files written, in task order.
    QStringList ResultFiles() const;
    void SetResultGraceMs(int ms) { resultGraceMs_ = ms; }

private:
    enum class State { Queued, Assigned, Rendering, Completed, Failed, Cancelled, Destroyed };
    struct TaskInfo {
        QString name;  // base name of the snapshot document
        fhnr::ServerTask task;
        State state = State::Queued;
        QString agent;
        int progressBucket = -1;
        unsigned resultsExpected = 0;
        std::set<unsigned> resultsAnnounced;
        unsigned renderTimeMs = 0;
        unsigned errorCode = 0;
        QString errorMessage;
        bool reported = false;  // final state printed and handled
        bool changed = false;
        QStringList notices;  // "assigned to ..." / "queued" lines not printed yet, in order
        QStringList files;
    };

    int Submit(const SceneFolder& scene);
    int Follow();
    bool FetchResults(TaskInfo* info);
    void Print(const QString& line);
    int Fail(int code, const QString& reason);
    TaskInfo* Find(const fhnr::Uuid& task);  // mutex_ held
    void MarkChanged(TaskInfo* info);         // mutex_ held

    // fhnr::Monitor (callback thread)
    void TaskAssigned(fhnr::ServerSession&, fhnr::ServerTask&, const QString&, const QString&) override;
    void TaskStarted(fhnr::ServerSession&, fhnr::ServerTask&, unsigned) override;
    void TaskProgress(fhnr::ServerSession&, fhnr::ServerTask&, float) override;
    int TaskResultReady(fhnr::ServerSession&, fhnr::ServerTask&, unsigned) override;
    void TaskRenderTime(fhnr::ServerSession&, fhnr::ServerTask&, unsigned) override;
    void TaskCompleted(fhnr::ServerSession&, fhnr::ServerTask&) override;
    void TaskCancelled(fhnr::ServerSession&, fhnr::ServerTask&) override;
    void TaskDestroyed(fhnr::ServerSession&, fhnr::ServerTask&) override;
    void TaskFailed(fhnr::ServerSession&, fhnr::ServerTask&, unsigned, const QString&) override;
    // fhnr::Connection::ServerMonitor (callback thread)
    void ConnectionLost() override;
    void LogMessage(const QString&) override {}

    SubmitOptions options_;
    QTextStream& out_;
    QString reason_;
    QString outputFolder_;
    int resultGraceMs_ = kResultGraceMs;
    std::unique_ptr<fhnr::Connection> connection_;
    std::unique_ptr<fhnr::ServerSession> session_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<TaskInfo> tasks_;
    std::map<fhnr::Uuid, std::size_t> index_;
    std::deque<std::size_t> changedTasks_;  // tasks with news for Run, each once
    bool lost_ = false;
    bool interrupted_ = false;
};

}  // namespace farmsubmit

// NetworkAgent: the node agent's task logic.
//
// To its server it is an fhnr::Agent: the connection library calls the operations below
// while the connection thread runs the agent. It renders nothing itself. It keeps one render
// worker process, started on demand (StartWorker) and linked over a TCP connection on
// 127.0.0.1 (ClientHandler / ClientService); it forwards the server's session, resource and
// task commands to the worker, relays the worker's reports to the server through the
// fhnr::Agent notifications, tells the GUI through an ITaskListener and keeps the hang
// watchdog informed. A resource the worker asks for is written by the connection library into
// an unnamed file of the agent's staging folder as it arrives, and sent on to the worker from
// that file (StagedResource): the agent never holds a resource in memory. The data type
// (GetDataType) is left to the subclass (NodeAgent).
//
// Results of the operations: 0 success, 5 the worker link failed while sending, 9 wrong
// session or task, 0x80000001 no worker. ExecuteTask returns the task's status: 0 completed,
// 1 failed (the error is set with SetError), 2 not done (terminated, or the worker could not
// be started), 3 cancelled.
//
// Worker start: the link's acceptor is opened first (loopback, a port the system chooses),
// the program is checked (missing or not executable: error 5), the worker is started with
// fork/exec and an argument list, given a fresh token in JOBHUB_WORKER_TOKEN (WorkerToken.h),
// and waited for until it registers on the link, exits (errors 1-4 by its exit code) or the
// registration time-out passes (30 s; the worker is killed: error 3). A registered worker's
// priority is lowered; workers die with their agent.
//
// A worker that cannot start fails the task it was started for, with the launcher's error
// code and the line the agent logged for it; the agent then backs off: the next start waits
// kFirstStartBackOffMs, doubling up to kMaxStartBackOffMs while starts keep failing, until a
// worker registers. ExecuteTask waits out the pause (a cancel or terminate ends the wait);
// SetSessionData does not wait and leaves the start to the task. The listener hears of every
// failed start (WorkerStartFailed, with the pause) and of the first success after failures.
//
// Threads and locks. The fhnr::Agent operations run on the connection library's threads;
// ExecuteTask blocks for the whole task, and CancelTask, SetResourceData and Terminate may
// arrive meanwhile and never wait for it (killing the worker does wait for a start in progress,
// at most the registration time-out). The worker's reports arrive on the link's reactor
// thread (the On* relays), warnings on the watchdog's thread. Locks, never two at once except
// the process lock taken first: the process lock (recursive; worker process and its start),
// the link lock (worker link, expected token, registration), the state lock (ids, status, the
// end-of-task flag). The listener and the fhnr::Agent notifications are called without the
// link and state locks (a failed start reports to the listener under the process lock).
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "NodeAgent/BackOff.h"
#include "NodeAgent/ITaskListener.h"
#include "NodeAgent/NotificationCheckHandler.h"
#include "NodeAgent/StagedResource.h"
#include "fhnr/Agent.h"
#include "fhnr/Uuid.h"

class ClientHandler;
class ClientService;

namespace fhnr {
class ProcessLauncher;
}

class NetworkAgent : public QObject, public fhnr::Agent {
    Q_OBJECT
public:
    static constexpr unsigned kResultOk = 0;
    static constexpr unsigned kResultLinkFailed = 5;
    static constexpr unsigned kResultWrongSessionOrTask = 9;
    static constexpr unsigned kResultNoWorker = 0x80000001;

    static constexpr int kDefaultWatchdogIntervalMs = 900 * 1000;
    static constexpr int kDefaultRegistrationTimeoutMs = 30 * 1000;
    static constexpr int kDefaultExitPollMs = 20;
    static constexpr int kFirstStartBackOffMs = 1000;
    static constexpr int kMaxStartBackOffMs = 60 * 1000;

    // workerExecutable: the worker's file name, looked for in the worker folder (the
    // program's own folder unless SetWorkerFolder says otherwise). passThrough: the options
    // for the worker; only the worker's own are kept (WorkerOptions.h), the rest is logged.
    NetworkAgent(const QString& workerExecutable, const QStringList& passThrough,
                 QObject* parent = nullptr);
    // Stops the watchdog, kills the worker, ends the link's reactor thread.
    ~NetworkAgent() override;

    // --- fhnr::Agent operations (connection library threads) ------------------------------
    unsigned Initialise() override;
    unsigned Terminate() override;
    unsigned SetSessionData(const fhnr::Uuid& sessionID, const void* data, std::uint32_t size,
                            const QString& sessionInfo) override;
    unsigned SetResourceData(const fhnr::Uuid& sessionID, const QString& name, const void* data,
                             std::uint32_t size) override;
    unsigned ExecuteTask(const fhnr::Uuid& taskID, const void* data, std::uint32_t size,
                         const QString& taskInfo) override;
    unsigned CancelTask(const fhnr::Uuid& taskID) override;

    // --- worker process ---------------------------------------------------------------------
    // 0 when the started worker has registered on the link, 0x80000001 on any failure (the
    // error is set with SetError: 1-4 by the worker's exit code, 3 registration time-out,
    // 5 program missing or not startable).
    unsigned StartWorker();
    // Kills the worker (when there is one) and drops its link.
    void KillWorker();

    // --- settings (set before use; tests shorten the times) --------------------------------
    void SetTaskListener(ITaskListener* listener);
    void SetWorkerFolder(const QString& folder);
    void SetWatchdogInterval(int milliseconds);
    void SetRegistrationTimeout(int milliseconds);
    void SetLinkStallTimeout(int milliseconds);
    // Output held in memory for a worker that does not read, beyond which its link is closed
    // (a resource sent from its staging file counts only the piece being sent).
    void SetLinkQueueLimit(std::size_t bytes);
    // Where resources for the worker are staged (AgentStagingFolder() unless set).
    void SetStagingFolder(const QString& folder);
    // The pauses between failing worker starts (first, doubling up to maximum).
    void SetStartBackOff(int firstMs, int maximumMs);

    // --- observation --------------------------------------------------------------------------
    pid_t WorkerPid() const;
    unsigned short WorkerLinkPort() const;
    QStringList WorkerArguments() const;  // the arguments the next start passes
    // The pass-through options the worker gets (the others were dropped and logged).
    QStringList WorkerOptions() const { return passThrough_; }
    // Worker starts tried since the agent was made (spawned or not).
    int WorkerStartCount() const { return startCount_.load(); }
    // Milliseconds until the next worker start may be tried; 0 when it may be tried now.
    int StartBackOffRemainingMs() const;
    fhnr::Uuid CurrentSessionID() const;
    fhnr::Uuid CurrentTaskID() const;
    QString Owner() const;
    QString Description() const;

    // --- worker link callbacks (reactor thread) ---------------------------------------------
    int OnWorkerStatus(std::uint32_t messageID);
    void OnTaskStarting(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                        unsigned resultsExpected);
    void OnTaskProgress(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, float progress);
    void OnTaskCompleted(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID);
    void OnTaskError(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, unsigned errorCode,
                     const QString& message);
    void OnResultData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, unsigned index,
                      const QByteArray& data);
    // Asks the server for a resource the worker needs; the library writes it into an unnamed
    // file of the staging folder as it arrives. Size 0 (or an invalid object) when the server
    // has none or it could not be staged (logged).
    StagedResource FetchResource(const fhnr::Uuid& sessionID, const QString& name);
    void SetTaskStatus(int status);
    void WakeExecuteTask();
    void WorkerConnectionLost();

    // True (with the start it belongs to) when token is the one given to the worker being
    // started or running.
    bool AcceptWorkerToken(const QString& token, quint64* generation);
    // The connection registered (AGENT_REGISTER): it becomes the worker link when it belongs
    // to the current worker.
    void WorkerRegistered(ClientService* service);
    // The connection closed: when it was the worker link, the link is lost.
    void WorkerLinkClosed(ClientService* service);
    bool IsWorkerLink(const ClientService* service) const;

    // The watchdog's warning: to the server and the listener (watchdog thread).
    void WatchdogWarning(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, int level);

private:
    ClientService* AcquireLink() const;  // adds a reference; release with ReleaseLink
    static void ReleaseLink(ClientService* link);
    void DetachLink();
    bool EnsureLinkTask();
    // Kills the worker only when it is still the one of that start (a link closing late must
    // not take a newer worker with it).
    void KillWorkerOf(quint64 generation);
    // The link of the worker of that start is gone: fails the running task, wakes it, kills
    // that worker.
    void LinkLost(quint64 generation);
    // Why a worker start failed: in English for the task's error and the warning output, and
    // in the agent's language for its History.
    struct StartFailureText {
        QString english;
        QString shown;
        StartFailureText Arg(int value) const { return {english.arg(value), shown.arg(value)}; }
    };
    // source: a text marked with QT_TR_NOOP in this class.
    static StartFailureText FailureText(const char* source);
    // Sets the error, starts the pause before the next start and logs one line. warningText
    // (default: the English reason) also goes to the warning output when it is not the line
    // the History already shows.
    unsigned LaunchFailure(unsigned code, const StartFailureText& reason,
                           const QString& warningText = QString());
    // Back-off bookkeeping of StartWorker's outcome.
    // Returns the pause before the next start, in milliseconds.
    int RecordStartFailure(unsigned code, const QString& reason);
    void RecordStartSuccess();
    // Waits until a worker start is allowed; false when a cancel or terminate (an interrupt
    // after `baseline`) ended the wait.
    bool WaitOutStartBackOff(quint64 baseline);
    // The failed start of this session's worker that no task has reported yet, if any.
    bool TakeStartFailure(const fhnr::Uuid& sessionID, unsigned* code, QString* reason);
    // Ends any back-off wait (stateMutex_ held).
    void InterruptLocked();
    // The task could not get a worker: it fails with the start's error.
    unsigned FailTaskWithoutWorker(const fhnr::Uuid& taskID, const fhnr::Uuid& sessionID,
                                   const QString& description, const QString& owner,
                                   unsigned code, const QString& reason);
    void ReportEarlyExit(int exitCode);
    bool WorkerRunning() const;
    // True while taskID is being executed and no outcome has been reported for it: the first
    // completion or error of a task decides it, later ones are ignored.
    bool TaskOpen(const fhnr::Uuid& taskID) const;
    ITaskListener* Listener() const { return listener_.load(); }

    // Keeps the ACE library initialised for the agent's whole life: first member, so it is
    // set up before the members that use ACE and torn down after them.
    struct AceLibrary {
        AceLibrary();
        ~AceLibrary();
    } aceLibrary_;

    const QString workerExecutable_;
    const QStringList passThrough_;
    QString workerFolder_;
    QString stagingFolder_;  // empty: AgentStagingFolder()
    int watchdogIntervalMs_ = kDefaultWatchdogIntervalMs;
    int registrationTimeoutMs_ = kDefaultRegistrationTimeoutMs;
    int stallTimeoutMs_;
    std::size_t linkQueueLimit_ = 256u << 20;
    std::atomic<ITaskListener*> listener_{nullptr};

    mutable std::recursive_mutex processMutex_;  // guards workerPid_, processGeneration_, linkTask_
    pid_t workerPid_ = 0;
    quint64 processGeneration_ = 0;  // the start that workerPid_ belongs to
    std::unique_ptr<ClientHandler> linkTask_;
    std::unique_ptr<fhnr::ProcessLauncher> launcher_;

    mutable std::mutex linkMutex_;  // guards the fields below up to registered_
    std::condition_variable registered_;
    ClientService* workerLink_ = nullptr;  // holds a reference
    QString expectedToken_;
    quint64 generation_ = 0;
    bool destroying_ = false;

    mutable std::mutex stateMutex_;  // guards the fields below up to taskEnded_
    std::condition_variable taskEnded_;
    fhnr::Uuid sessionID_;
    fhnr::Uuid taskID_;
    QString owner_;
    QString description_;
    int status_ = 2;
    bool executing_ = false;  // ExecuteTask is between sending the task and returning
    bool ended_ = false;      // the executing task has ended (completion, error, loss, cancel)
    // Worker start back-off, also under stateMutex_.
    BackOff startBackOff_{kFirstStartBackOffMs, kMaxStartBackOffMs};
    std::chrono::steady_clock::time_point startAllowedAt_{};
    std::condition_variable backOffWake_;
    quint64 interrupts_ = 0;  // counts cancels and terminates; each ends a back-off wait
    bool startFailurePending_ = false;
    fhnr::Uuid startFailureSession_;
    unsigned startFailureCode_ = 0;
    QString startFailureReason_;
    std::atomic<int> startCount_{0};

    NotificationCheckHandler watchdog_;
};

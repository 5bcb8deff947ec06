/*
 * Keeps at most one worker process and passes it sessions, resources and tasks over a link that
 * the worker opens back to the agent. StartWorker launches the process with a fresh token and
 * waits until WorkerRegistered stores the link; ExecuteTask then sends the task and blocks until a
 * report, a cancel, Terminate or a lost link sets ended_. processMutex_ covers the process and the
 * link task, linkMutex_ the link, its token and generation, and stateMutex_ the session, task,
 * status and back-off. processMutex_ is taken before either of the other two, and listeners are
 * called with stateMutex_ released.
 */
#include "NodeAgent/NetworkAgent.h"

#include <ace/Init_ACE.h>

#include <QDebug>
#include <chrono>
#include <cstdio>
#include <thread>

#include "NodeAgent/AgentFolders.h"
#include "NodeAgent/AgentLog.h"
#include "NodeAgent/ClientHandler.h"
#include "NodeAgent/ClientService.h"
#include "NodeAgent/WorkerOptions.h"
#include "NodeAgent/WorkerProcess.h"
#include "NodeAgent/WorkerToken.h"
#include "fhnr/MessageCodes.h"

using fhnr::Uuid;

namespace {

// These values go into status_, which ExecuteTask returns as its result. A task ended by Terminate
// before any report keeps kStatusNotDone.
constexpr int kStatusCompleted = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusNotDone = 2;
constexpr int kStatusCancelled = 3;

// Worker exit codes read when a worker ends before it registers.
constexpr int kWorkerExitIncompatible = -1;
constexpr int kWorkerExitNoRootData = -2;
constexpr int kWorkerExitConnectionFailed = -3;

constexpr unsigned kErrorStartIncompatible = 1;
constexpr unsigned kErrorStartNoRootData = 2;
constexpr unsigned kErrorStartConnection = 3;
constexpr unsigned kErrorStartOther = 4;
constexpr unsigned kErrorStartMissing = 5;
// Has the same number as kErrorStartIncompatible, so the code alone does not tell a lost link from
// a failed start; the message does.
constexpr unsigned kErrorTaskLink = 1;

const char kLaunchFailedMessage[] = "Agent was unable to launch NodeRenderer process";
const char kLinkLostMessage[] = "Connection to render process lost";
// Marked for translation here because FailureText receives it through a variable. The context must
// stay the class name for tr() to find the translation.
const char* const kNoConnectionText = QT_TRANSLATE_NOOP(
    "NetworkAgent",
    "Failure trying to start NodeRenderer process - unable to establish connection");

// Whole seconds, rounded up: a pause of 1500 ms reads "2".
QString SecondsText(int milliseconds) {
    // Adding 999 before the integer division does the rounding: 1000 gives 1, 1001 gives 2 and 0
    // stays 0.
    return QString::number((milliseconds + 999) / 1000);
}

// Runs once, from the constructor, so passThrough_ holds just the options that were kept and each
// dropped one is logged a single time, not at every start.
QStringList FilteredPassThrough(const QStringList& passThrough) {
    QStringList dropped;
    const QStringList kept = fhnr::FilterWorkerOptions(passThrough, &dropped);
    for (const QString& argument : dropped)
        qWarning().noquote() << "Not passed to the worker:" << fhnr::WhyNotPassedToWorker(argument);
    return kept;
}

}  // namespace

// Starts nothing: the link is opened and the worker launched by the first StartWorker.
NetworkAgent::NetworkAgent(const QString& workerExecutable, const QStringList& passThrough,
                           QObject* parent)
    : QObject(parent),
      workerExecutable_(workerExecutable),
      passThrough_(FilteredPassThrough(passThrough)),
      workerFolder_(fhnr::AgentProgramFolder()),
      stallTimeoutMs_(ClientHandler::kDefaultStallTimeoutMs),
      launcher_(new fhnr::ProcessLauncher) {}

// Ties ACE's set-up and shut-down to the lifetime of this object, so it has to outlive whatever
// uses ACE.
NetworkAgent::AceLibrary::AceLibrary() { ACE::init(); }
NetworkAgent::AceLibrary::~AceLibrary() { ACE::fini(); }

NetworkAgent::~NetworkAgent() {
    // Stopped first, so that no watchdog warning is raised for an agent that is being taken apart.
    watchdog_.Stop();
    {
        // Ends a pause in WaitOutStartBackOff, so a task waiting there gives up instead of
        // starting a worker.
        std::lock_guard<std::mutex> lock(stateMutex_);
        InterruptLocked();
    }
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        // From here on tokens and registrations are refused, and the closing of a link is no
        // longer handled as a loss.
        destroying_ = true;
    }
    KillWorker();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Releases an ExecuteTask that still waits for its task to end.
        ended_ = true;
        taskEnded_.notify_all();
    }
    std::unique_ptr<ClientHandler> linkTask;
    {
        std::lock_guard<std::recursive_mutex> lock(processMutex_);
        // Moved out under the lock but stopped after it is released: a link callback may need
        // processMutex_ to finish, and a Stop that waits for it would deadlock if the mutex were
        // held here.
        linkTask = std::move(linkTask_);
    }
    if (linkTask) linkTask->Stop();
    linkTask.reset();
    launcher_.reset();
}

// --- settings and observation ---------------------------------------------------------------

void NetworkAgent::SetTaskListener(ITaskListener* listener) { listener_.store(listener); }

// Takes effect at the next StartWorker; a worker that is already running is left alone.
void NetworkAgent::SetWorkerFolder(const QString& folder) {
    std::lock_guard<std::recursive_mutex> lock(processMutex_);
    workerFolder_ = folder;
}

// Read when ExecuteTask starts the watchdog, so a change applies to the next task, not to the one
// in progress.
void NetworkAgent::SetWatchdogInterval(int milliseconds) { watchdogIntervalMs_ = milliseconds; }
void NetworkAgent::SetRegistrationTimeout(int milliseconds) { registrationTimeoutMs_ = milliseconds; }
// This and the queue limit are read when EnsureLinkTask creates the link task. That task is kept
// for later workers, so both must be set before the first successful opening.
void NetworkAgent::SetLinkStallTimeout(int milliseconds) { stallTimeoutMs_ = milliseconds; }
void NetworkAgent::SetLinkQueueLimit(std::size_t bytes) { linkQueueLimit_ = bytes; }
// An empty folder makes FetchResource use AgentStagingFolder().
void NetworkAgent::SetStagingFolder(const QString& folder) { stagingFolder_ = folder; }

void NetworkAgent::SetStartBackOff(int firstMs, int maximumMs) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A pause already running keeps its end time, as startAllowedAt_ is not touched.
    startBackOff_.SetLimits(firstMs, maximumMs);
}

int NetworkAgent::StartBackOffRemainingMs() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        startAllowedAt_ - std::chrono::steady_clock::now());
    // A pause that is over gives a negative count and reads as 0, as does a rest of less than one
    // millisecond.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Keeps the pid of a worker that ended by itself until KillWorker clears it. WorkerRunning also
// asks whether the process is alive.
pid_t NetworkAgent::WorkerPid() const {
    std::lock_guard<std::recursive_mutex> lock(processMutex_);
    return workerPid_;
}

// Reads 0 until the link task has been opened.
unsigned short NetworkAgent::WorkerLinkPort() const {
    std::lock_guard<std::recursive_mutex> lock(processMutex_);
    return linkTask_ ? linkTask_->Port() : 0;
}

// The token is not among the arguments: StartWorker hands it to the launcher as a NAME=value
// entry, so the printed command line does not show it.
QStringList NetworkAgent::WorkerArguments() const {
    return fhnr::BuildWorkerArguments(WorkerLinkPort(), passThrough_);
}

// Null when no session is set, which is also the state after Terminate or a successful CancelTask.
Uuid NetworkAgent::CurrentSessionID() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return sessionID_;
}

Uuid NetworkAgent::CurrentTaskID() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return taskID_;
}

// Set from the third field of the session info. It outlasts a cancel and is emptied by a null
// session or by session info with fewer than three fields.
QString NetworkAgent::Owner() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return owner_;
}

// Comes from the task info, not the session info, and keeps its last value when a new task's info
// has too few fields.
QString NetworkAgent::Description() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return description_;
}

// --- the worker link --------------------------------------------------------------------------

ClientService* NetworkAgent::AcquireLink() const {
    std::lock_guard<std::mutex> lock(linkMutex_);
    // The reference is counted under the lock, so the link cannot be released between reading the
    // pointer and counting it. The caller must hand a non-null result to ReleaseLink.
    if (workerLink_) workerLink_->add_reference();
    return workerLink_;
}

void NetworkAgent::ReleaseLink(ClientService* link) {
    if (link) link->remove_reference();
}

// On success the caller gets the generation of the launch that the token belongs to, which
// WorkerRegistered compares later. On refusal *generation is left unwritten.
bool NetworkAgent::AcceptWorkerToken(const QString& token, quint64* generation) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (destroying_ || !fhnr::WorkerTokensMatch(expectedToken_, token)) return false;
    *generation = generation_;
    return true;
}

void NetworkAgent::WorkerRegistered(ClientService* service) {
    ClientService* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        // Only the worker being started or running may register; a killed worker's token
        // has been cleared.
        if (destroying_ || expectedToken_.isEmpty() || service->Generation() != generation_)
            return;
        // A repeated registration of the same service must not add a second reference, because
        // workerLink_ gives back just one.
        if (workerLink_ == service) return;
        previous = workerLink_;
        // workerLink_ owns this reference until the link is replaced, closed or detached.
        service->add_reference();
        workerLink_ = service;
    }
    // Wakes StartWorker, which waits for a link of its own generation.
    registered_.notify_all();
    // Released outside linkMutex_, so anything set off by the last release can call back into the
    // agent without deadlocking.
    ReleaseLink(previous);
}

bool NetworkAgent::IsWorkerLink(const ClientService* service) const {
    std::lock_guard<std::mutex> lock(linkMutex_);
    return workerLink_ == service;
}

void NetworkAgent::WorkerLinkClosed(ClientService* service) {
    bool wasLink = false;
    bool destroying = false;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        // A link that was detached or replaced no longer matches, so closing it is not reported as
        // a loss.
        if (workerLink_ == service) {
            workerLink_ = nullptr;
            wasLink = true;
        }
        destroying = destroying_;
    }
    if (!wasLink) return;
    // The reference that workerLink_ held now belongs to this call. It is released last, so that
    // service is still valid when its generation is read here.
    if (!destroying) LinkLost(service->Generation());
    ReleaseLink(service);
}

void NetworkAgent::DetachLink() {
    ClientService* link = nullptr;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        link = workerLink_;
        workerLink_ = nullptr;
        // A worker that was killed may still be connecting: its token is no longer good.
        expectedToken_.clear();
    }
    if (!link) return;
    // Done with linkMutex_ released, since closing the link can lead to WorkerLinkClosed, which
    // takes that mutex. By then workerLink_ is null, so that call returns early.
    link->Shutdown();
    ReleaseLink(link);
}

// --- worker process ---------------------------------------------------------------------------

bool NetworkAgent::WorkerRunning() const {
    std::lock_guard<std::recursive_mutex> lock(processMutex_);
    return workerPid_ > 0 && fhnr::ProcessRunning(workerPid_);
}

// May be called with no worker running; it then still drops the link and clears the token. The
// mutex is recursive because StartWorker and KillWorkerOf already hold it when they come here.
void NetworkAgent::KillWorker() {
    std::lock_guard<std::recursive_mutex> lock(processMutex_);
    // The link goes first, so its closing (which the kill causes) is not taken for the loss
    // of a live worker's link.
    DetachLink();
    if (workerPid_ > 0) {
        fhnr::KillAndReap(workerPid_);
        workerPid_ = 0;
    }
}

void NetworkAgent::KillWorkerOf(quint64 generation) {
    std::lock_guard<std::recursive_mutex> lock(processMutex_);
    // A loss can be reported late. If the link of generation 3 closes when worker 4 is already
    // running, the numbers differ and worker 4 is left alone.
    if (generation == processGeneration_) KillWorker();
}

bool NetworkAgent::EnsureLinkTask() {
    std::lock_guard<std::recursive_mutex> lock(processMutex_);
    if (linkTask_) return true;
    auto task = std::make_unique<ClientHandler>(this, stallTimeoutMs_, linkQueueLimit_);
    // linkTask_ is set after both steps succeed, so a failed attempt leaves it null and the next
    // start tries again.
    if (task->Open() == -1 || task->Start() == -1) return false;
    linkTask_ = std::move(task);
    return true;
}

NetworkAgent::StartFailureText NetworkAgent::FailureText(const char* source) {
    // The English text goes to the listener and the task's error, the translated one to the
    // coloured log line.
    return {QString::fromLatin1(source), tr(source)};
}

// Call this once per failed start: each call draws a new delay from the back-off and notifies the
// listener. It returns kResultNoWorker so that a caller can return it directly.
unsigned NetworkAgent::LaunchFailure(unsigned code, const StartFailureText& reason,
                                     const QString& warningText) {
    // The History line reaches the debug output (and the log file) as well: the warning output
    // only adds a text that differs from it, so each failed start is logged once in English.
    const QString warning = warningText.isEmpty() ? reason.english : warningText;
    if (warning != reason.shown) qWarning().noquote() << warning;
    SetError(code, QString::fromLatin1(kLaunchFailedMessage));
    const int delayMs = RecordStartFailure(code, reason.english);
    // One line per failed start: what failed and how long the agent now waits.
    AgentLog::Instance()->PrintColoured(
        LOG_COLOUR_ERROR,
        tr("%1 - next worker start in %2 s").arg(reason.shown, SecondsText(delayMs)));
    return kResultNoWorker;
}

int NetworkAgent::RecordStartFailure(unsigned code, const QString& reason) {
    int delayMs;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        delayMs = startBackOff_.NextDelayMs();
        startAllowedAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        startFailurePending_ = true;
        // The failure is filed under the session current at this moment, so that ExecuteTask can
        // report it as the error of that session's next task.
        startFailureSession_ = sessionID_;
        startFailureCode_ = code;
        startFailureReason_ = reason;
    }
    // Called after the lock is released, because a listener that asks for the session, task or
    // remaining pause needs stateMutex_, which is not recursive.
    if (ITaskListener* listener = Listener()) listener->WorkerStartFailed(code, reason, delayMs);
    return delayMs;
}

void NetworkAgent::RecordStartSuccess() {
    bool recovered;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Has to be read before Reset clears the count. A start with no failure before it is not
        // reported as a recovery.
        recovered = startBackOff_.Failures() > 0;
        startBackOff_.Reset();
        startAllowedAt_ = std::chrono::steady_clock::now();
        // A failure that no task has taken yet is void once a worker runs.
        startFailurePending_ = false;
    }
    if (!recovered) return;
    if (ITaskListener* listener = Listener()) listener->WorkerStartRecovered();
}

bool NetworkAgent::WaitOutStartBackOff(quint64 baseline) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    // Compares counts instead of waiting for a flag. With a baseline of 5, a cancel raises
    // interrupts_ to 6 and the wait ends with false; if that happened before the wait began, it
    // returns at once. True means the pause ran out undisturbed.
    backOffWake_.wait_until(lock, startAllowedAt_, [&] { return interrupts_ != baseline; });
    return interrupts_ == baseline;
}

bool NetworkAgent::TakeStartFailure(const Uuid& sessionID, unsigned* code, QString* reason) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A failure is handed out once, and just to the session it was filed under. The out parameters
    // are written only when the result is true.
    if (!startFailurePending_ || startFailureSession_ != sessionID) return false;
    startFailurePending_ = false;
    *code = startFailureCode_;
    *reason = startFailureReason_;
    return true;
}

void NetworkAgent::InterruptLocked() {
    // The caller must hold stateMutex_. The count only grows, so there is nothing to reset and
    // each waiter compares it with its own baseline.
    ++interrupts_;
    backOffWake_.notify_all();
}

void NetworkAgent::ReportEarlyExit(int exitCode) {
    switch (exitCode) {
        // This case passes its own warning text, so the debug output names the comms version while
        // the log line speaks of an out of date program.
        case kWorkerExitIncompatible:
            LaunchFailure(
                kErrorStartIncompatible,
                FailureText(QT_TR_NOOP("Failure trying to start NodeRenderer process - out of "
                                       "date version of NodeRenderer.exe found")),
                QStringLiteral("Failure trying to start NodeRenderer process - "
                               "incompatible comms version"));
            return;
        case kWorkerExitNoRootData:
            LaunchFailure(
                kErrorStartNoRootData,
                FailureText(QT_TR_NOOP("Failure trying to start NodeRenderer process - unable to "
                                       "locate 'tesdata' root directory")));
            return;
        case kWorkerExitConnectionFailed:
            LaunchFailure(kErrorStartConnection, FailureText(kNoConnectionText));
            return;
        // Takes every other code, 0 included: a worker that ends before registering has failed to
        // start, however it ended. Exit code 7 gives "error code 7".
        default:
            LaunchFailure(
                kErrorStartOther,
                FailureText(
                    QT_TR_NOOP("Failure trying to start NodeRenderer process - error code %1"))
                    .Arg(exitCode));
            return;
    }
}

unsigned NetworkAgent::StartWorker() {
    ++startCount_;
    if (!EnsureLinkTask()) {
        return LaunchFailure(
            kErrorStartConnection,
            FailureText(QT_TR_NOOP("Failure trying to start NodeRenderer process - "
                                   "unable to open the worker link")));
    }

    // Held until the start has succeeded or failed, so a KillWorker from CancelTask or Terminate
    // waits and then ends the new worker. The registration callbacks must do without this mutex,
    // or the wait below could not be satisfied.
    std::lock_guard<std::recursive_mutex> processLock(processMutex_);
    const QString program = workerFolder_ + QLatin1Char('/') + workerExecutable_;
    const QStringList arguments = fhnr::BuildWorkerArguments(linkTask_->Port(), passThrough_);
    std::printf("%s\n", fhnr::WorkerCommandLineText(program, arguments).toLocal8Bit().constData());
    std::fflush(stdout);

    // Has to come before the new token is stored, because KillWorker clears expectedToken_.
    KillWorker();

    const QString token = fhnr::NewWorkerToken();
    quint64 generation = 0;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        // Token and generation are in place before the launch, since the new process may connect
        // before Launch returns.
        expectedToken_ = token;
        generation = ++generation_;
    }

    int error = 0;
    pid_t pid = -1;
    // If the file is not executable, pid stays -1 and the case is handled like a failed launch.
    if (fhnr::IsExecutableFile(program)) {
        pid = launcher_->Launch(
            program, arguments,
            {QLatin1String(fhnr::kWorkerTokenVariable) + QLatin1Char('=') + token}, workerFolder_,
            &error);
    }
    if (pid <= 0) {
        LaunchFailure(kErrorStartMissing,
                      FailureText(QT_TR_NOOP(
                          "Failure trying to start NodeRenderer process - missing exe/dll files")));
        // There is no process to end here; the call withdraws the token stored for this launch.
        KillWorker();
        return kResultNoWorker;
    }
    workerPid_ = pid;
    processGeneration_ = generation;

    // Wait for the registration, the worker's exit or the time-out, whichever comes first.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(registrationTimeoutMs_);
    bool registered = false;
    std::optional<int> exitCode;
    {
        std::unique_lock<std::mutex> lock(linkMutex_);
        for (;;) {
            // The generation is compared so that just the worker launched above counts as
            // registered.
            registered = workerLink_ && workerLink_->Generation() == generation;
            if (registered) break;
            // The lock is dropped during the process check so that a registration can get in
            // meanwhile.
            lock.unlock();
            exitCode = fhnr::PeekExitCode(pid);
            lock.lock();
            if (exitCode || std::chrono::steady_clock::now() >= deadline) break;
            // WorkerRegistered cuts this wait short, but a worker's exit does not, so the wait is
            // limited and the exit code polled. A spurious wake costs one more round.
            registered_.wait_for(lock, std::chrono::milliseconds(kDefaultExitPollMs));
        }
    }

    if (!registered) {
        // With an exit code the worker ended by itself and the code gives the reason; without one
        // the time-out passed.
        if (exitCode) {
            ReportEarlyExit(*exitCode);
        } else {
            const StartFailureText reason = FailureText(kNoConnectionText);
            LaunchFailure(
                kErrorStartConnection, reason,
                reason.english +
                    QStringLiteral(" (no registration within %1 ms)").arg(registrationTimeoutMs_));
        }
        qWarning("Failure trying to start NodeRenderer process - Terminating worker process");
        // Needed after an early exit too, as it resets workerPid_ and withdraws the token.
        // Otherwise the next call would take the dead worker for a usable one.
        KillWorker();
        return kResultNoWorker;
    }

    // Failing to lower the priority is only logged; the start still succeeds.
    if (!fhnr::LowerPriority(pid)) {
        qWarning("Unable to lower the priority of the NodeRenderer process %d", static_cast<int>(pid));
    }
    RecordStartSuccess();
    return kResultOk;
}

// --- fhnr::Agent operations ------------------------------------------------------------------

unsigned NetworkAgent::Initialise() {
    {
        std::lock_guard<std::recursive_mutex> lock(processMutex_);
        // Tests that a worker was started, not that it is still alive. A start made from here does
        // not wait out a back-off pause.
        if (workerPid_ > 0) return kResultOk;
    }
    return StartWorker();
}

unsigned NetworkAgent::Terminate() {
    Uuid task;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        task = taskID_;
        // Task and session are cleared before the worker is killed, so an ExecuteTask still busy
        // with its start sees another id and sends nothing. status_ is not changed.
        taskID_ = Uuid();
        sessionID_ = Uuid();
        InterruptLocked();
        if (executing_) {
            ended_ = true;
            taskEnded_.notify_all();
        }
    }
    if (!task.isNull()) {
        if (ITaskListener* listener = Listener()) listener->TaskCancelled(task);
    }
    KillWorker();
    return fhnr::Agent::Terminate();
}

unsigned NetworkAgent::SetSessionData(const Uuid& sessionID, const void* data, std::uint32_t size,
                                      const QString& sessionInfo) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Stored before any start below, because RecordStartFailure files a failure under this id.
        sessionID_ = sessionID;
        if (sessionID.isNull()) {
            owner_.clear();
            description_.clear();
        }
    }
    if (sessionID.isNull()) {
        qWarning("Session ID Null - Terminating worker process");
        KillWorker();
        return kResultOk;
    }
    qDebug().noquote() << "Setting data for session: " + sessionID.toString();
    const QStringList fields = sessionInfo.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // "x|y|z" gives the owner "z"; "x|y" has two fields and gives an empty owner.
        owner_ = fields.size() >= 3 ? fields[2] : QString();
    }

    bool haveWorker;
    {
        std::lock_guard<std::recursive_mutex> lock(processMutex_);
        haveWorker = workerPid_ > 0;
    }
    if (!haveWorker) {
        // While starts are backing off, the task that follows waits and starts the worker:
        // waiting here would hold up the end of the connection for the whole pause.
        if (StartBackOffRemainingMs() > 0) return kResultNoWorker;
        if (StartWorker() != kResultOk) return kResultNoWorker;
    }

    ClientService* link = AcquireLink();
    if (!link) return kResultNoWorker;
    fhnr::PacketHeader header(fhnr::AGENT_CMD_SETSESSIONDATA);
    header.sessionID = sessionID;
    // A null data pointer is sent as an empty payload, whatever size says.
    const int sent = link->send_packet(
        header, sessionInfo,
        QByteArray(static_cast<const char*>(data), data ? static_cast<qsizetype>(size) : 0));
    ReleaseLink(link);
    if (sent == -1) {
        WorkerConnectionLost();
        return kResultLinkFailed;
    }
    return kResultOk;
}

unsigned NetworkAgent::SetResourceData(const Uuid& sessionID, const QString& name,
                                       const void* data, std::uint32_t size) {
    const Uuid current = CurrentSessionID();
    if (sessionID != current) {
        qWarning().noquote() << "Setting data for wrong session: " + sessionID.toString() +
                                    " instead of " + current.toString();
        return kResultWrongSessionOrTask;
    }
    // Unlike SetSessionData this does not start a worker: a new one would not have the session's
    // data.
    ClientService* link = WorkerRunning() ? AcquireLink() : nullptr;
    if (!link) {
        qWarning("Worker process doesn't exists or is not running");
        return kResultNoWorker;
    }
    const int sent = link->send_resource_data(
        sessionID, name,
        QByteArray(static_cast<const char*>(data), data ? static_cast<qsizetype>(size) : 0));
    ReleaseLink(link);
    if (sent == -1) {
        WorkerConnectionLost();
        return kResultLinkFailed;
    }
    return kResultOk;
}

unsigned NetworkAgent::ExecuteTask(const Uuid& taskID, const void* data, std::uint32_t size,
                                   const QString& taskInfo) {
    // With "a|description:b|c|d" the split begins at "description:b" and the description becomes
    // "c". Without the marker the whole text is split, and with fewer than three parts the
    // previous description stays.
    const qsizetype at = taskInfo.lastIndexOf(QStringLiteral("description:"));
    const QStringList parts =
        (at < 0 ? taskInfo : taskInfo.mid(at)).split(QLatin1Char('|'), Qt::KeepEmptyParts);
    Uuid session;
    QString description;
    QString owner;
    quint64 interrupts;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        status_ = kStatusNotDone;
        taskID_ = taskID;
        if (parts.size() > 2) description_ = parts[1];
        session = sessionID_;
        description = description_;
        owner = owner_;
        // Read in the same locked step that stores the task id, so a cancel from here on changes
        // the count and ends the wait below.
        interrupts = interrupts_;
    }
    qDebug().noquote() << "Executing task: " + description + ". ID: " + taskID.toString();

    bool haveWorker;
    {
        std::lock_guard<std::recursive_mutex> lock(processMutex_);
        haveWorker = workerPid_ > 0;
    }
    if (!haveWorker) {
        unsigned code = 0;
        QString reason;
        // The start made for this session's data failed: that is this task's error.
        bool failed = TakeStartFailure(session, &code, &reason);
        // If a start for this session has just failed, the task fails with that reason at once,
        // with no further pause or attempt.
        if (!failed) {
            if (!WaitOutStartBackOff(interrupts)) {
                // Cancelled or terminated while waiting: they decided the status.
                std::lock_guard<std::mutex> lock(stateMutex_);
                // CancelTask and Terminate have already cleared the id; it can still be this
                // task's when the destructor ended the wait.
                if (taskID_ == taskID) taskID_ = Uuid();
                return static_cast<unsigned>(status_);
            }
            // The failure is taken at once so that it is not left for a later task. If a cancel
            // cleared the session before it was filed, the ids differ, failed stays false and the
            // taskID_ check below ends the call.
            failed = StartWorker() != kResultOk && TakeStartFailure(session, &code, &reason);
        }
        if (failed)
            return FailTaskWithoutWorker(taskID, session, description, owner, code, reason);
    }

    if (ITaskListener* listener = Listener())
        listener->TaskCreated(taskID, session, description, QString(), owner);

    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A cancel or terminate that came while the worker was being started has already
        // ended this task (and killed the worker): report it as they decided.
        if (taskID_ != taskID) return static_cast<unsigned>(status_);
        // Set in the same locked step as the id check, so a cancel either came earlier and changed
        // the id, or sees executing_ and sets ended_. It also precedes the send, because reports
        // are ignored until the task is open.
        executing_ = true;
        ended_ = false;
    }
    ClientService* link = AcquireLink();
    int sent = -1;
    if (link) {
        fhnr::PacketHeader header(fhnr::AGENT_CMD_EXECUTETASK);
        header.sessionID = session;
        header.taskID = taskID;
        sent = link->send_packet(
            header, taskInfo,
            QByteArray(static_cast<const char*>(data), data ? static_cast<qsizetype>(size) : 0));
        ReleaseLink(link);
    }

    // No link and a failed send are treated alike. The worker is killed, so the next task finds
    // none and starts a new one.
    if (sent == -1) {
        WorkerConnectionLost();
        SetError(kErrorTaskLink, QString::fromLatin1(kLinkLostMessage));
        std::lock_guard<std::mutex> lock(stateMutex_);
        status_ = kStatusFailed;
    } else {
        ACE_Time_Value interval;
        interval.msec(static_cast<long>(watchdogIntervalMs_));
        watchdog_.Start(this, session, taskID, interval);
        int status;
        {
            std::unique_lock<std::mutex> lock(stateMutex_);
            // The test of ended_ covers an end that came before the wait began, as well as
            // spurious wakes.
            taskEnded_.wait(lock, [this] { return ended_; });
            status = status_;
        }
        qDebug() << "Task finished with status: " << status;
        // Stopped with stateMutex_ released, since a warning in progress needs that mutex to read
        // the current task.
        watchdog_.Stop();
    }

    std::lock_guard<std::mutex> lock(stateMutex_);
    executing_ = false;
    const int result = status_;
    // With the id cleared, late reports for this task no longer pass TaskOpen.
    taskID_ = Uuid();
    return static_cast<unsigned>(result);
}

unsigned NetworkAgent::FailTaskWithoutWorker(const Uuid& taskID, const Uuid& sessionID,
                                             const QString& description, const QString& owner,
                                             unsigned code, const QString& reason) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A cancel or terminate during the start has already ended this task.
        if (taskID_ != taskID) return static_cast<unsigned>(status_);
    }
    // The listener is told of the task first, so that the failure that follows concerns a task it
    // knows.
    if (ITaskListener* listener = Listener())
        listener->TaskCreated(taskID, sessionID, description, QString(), owner);
    // The error comes before the status, because SetTaskStatus reads it back for TaskFailed.
    SetError(code, reason);
    SetTaskStatus(kStatusFailed);
    std::lock_guard<std::mutex> lock(stateMutex_);
    taskID_ = Uuid();
    return static_cast<unsigned>(status_);
}

unsigned NetworkAgent::CancelTask(const Uuid& taskID) {
    Uuid current;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A null taskID means whatever task is current, and the worker is then killed even if
        // there is none.
        if (!taskID.isNull() && taskID != taskID_) return kResultWrongSessionOrTask;
        current = taskID_;
    }
    if (ITaskListener* listener = Listener()) listener->TaskCancelled(current);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        status_ = kStatusCancelled;
        taskID_ = Uuid();
        // The session ends with the task, as its data was sent to the worker killed below.
        // SetSessionData has to be called again.
        sessionID_ = Uuid();
        InterruptLocked();
        if (executing_) {
            ended_ = true;
            taskEnded_.notify_all();
        }
    }
    // Called after stateMutex_ is released: StartWorker takes that mutex while holding
    // processMutex_, so the opposite order here could deadlock.
    KillWorker();
    return kResultOk;
}

// --- relays of the worker's reports (reactor thread) -----------------------------------------

int NetworkAgent::OnWorkerStatus(std::uint32_t messageID) {
    // Any status message counts as a sign of life, even one reported as unexpected.
    watchdog_.Notify();
    if (messageID != fhnr::AGENT_STATUS_AVAILABLE && messageID != fhnr::AGENT_STATUS_WORKING) {
        qWarning("NetworkAgent::OnWorkerStatus: unexpected message 0x%08x", messageID);
    }
    return 0;
}

void NetworkAgent::OnTaskStarting(const Uuid& sessionID, const Uuid& taskID,
                                  unsigned resultsExpected) {
    watchdog_.Notify();
    NotifyTaskStarting(sessionID, taskID, resultsExpected);
    if (ITaskListener* listener = Listener()) listener->TaskActive(taskID);
}

void NetworkAgent::OnTaskProgress(const Uuid& sessionID, const Uuid& taskID, float progress) {
    watchdog_.Notify();
    NotifyTaskProgress(sessionID, taskID, progress);
    // The listener gets whole numbers with the fraction cut off: 42.9 arrives as 42.
    if (ITaskListener* listener = Listener())
        listener->TaskProgressUpdate(taskID, static_cast<int>(progress));
}

void NetworkAgent::OnTaskCompleted(const Uuid& sessionID, const Uuid& taskID) {
    watchdog_.Notify();
    // Keeps a late report of a cancelled or finished task from ending the task that runs now.
    if (!TaskOpen(taskID)) {
        qWarning().noquote() << "Completion of task " + taskID.toString() +
                                    ", which is not the running task - ignored";
        return;
    }
    if (ITaskListener* listener = Listener()) listener->TaskComplete(taskID);
    // The status is set before the wake-up, as ExecuteTask reads it as soon as it runs again.
    SetTaskStatus(kStatusCompleted);
    WakeExecuteTask();
}

void NetworkAgent::OnTaskError(const Uuid& sessionID, const Uuid& taskID, unsigned errorCode,
                               const QString& message) {
    if (!TaskOpen(taskID)) {
        qWarning().noquote() << "Error report for task " + taskID.toString() +
                                    ", which is not the running task - ignored";
        return;
    }
    // Error, status, wake-up: TaskFailed needs the error, and ExecuteTask needs the status.
    SetError(errorCode, message);
    SetTaskStatus(kStatusFailed);
    WakeExecuteTask();
}

void NetworkAgent::OnResultData(const Uuid& sessionID, const Uuid& taskID, unsigned index,
                                const QByteArray& data) {
    watchdog_.Notify();
    // The pointer refers to the buffer of data, so a receiver that needs the bytes after this call
    // must copy them.
    NotifyResultAvailable(sessionID, taskID, index, data.constData(),
                          static_cast<std::uint32_t>(data.size()), false);
}

StagedResource NetworkAgent::FetchResource(const Uuid& sessionID, const QString& name) {
    QString error;
    StagedResource staged = StagedResource::Create(
        stagingFolder_.isEmpty() ? AgentStagingFolder() : stagingFolder_, &error);
    // Both failures are logged here and not thrown, so the caller has to check the returned
    // object.
    if (!staged.IsValid()) {
        qWarning().noquote() << QStringLiteral("Resource %1 of session %2 not fetched: %3")
                                    .arg(name, sessionID.toString(), error);
        return staged;
    }
    std::uint64_t size = 0;
    const unsigned result = RequestResource(sessionID, name, staged.Descriptor(), &size);
    if (result != 0) {
        qWarning().noquote() << QStringLiteral("Resource %1 of session %2 not available (%3)")
                                    .arg(name, sessionID.toString())
                                    .arg(result);
        return StagedResource();
    }
    // The size is set after the request has succeeded; a failed request returns a fresh object
    // instead of the one it may have partly filled.
    staged.SetSize(size);
    return staged;
}

bool NetworkAgent::TaskOpen(const Uuid& taskID) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A task is open from just before its packet is sent until something ends it, so the first end
    // wins and later reports are ignored.
    return executing_ && !ended_ && taskID == taskID_;
}

void NetworkAgent::SetTaskStatus(int status) {
    Uuid task;
    bool failedNow = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Just the change to failed is reported. An error report followed by the loss of the link
        // thus calls TaskFailed once.
        failedNow = status == kStatusFailed && status_ != kStatusFailed;
        task = taskID_;
        status_ = status;
    }
    if (failedNow) {
        if (ITaskListener* listener = Listener())
            listener->TaskFailed(task, GetErrorCode(), GetErrorMessage());
    }
}

void NetworkAgent::WakeExecuteTask() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Outside ExecuteTask's run there is nothing to wake, for instance when an idle worker's link
    // closes.
    if (!executing_) return;
    ended_ = true;
    taskEnded_.notify_all();
}

void NetworkAgent::WorkerConnectionLost() {
    quint64 generation;
    {
        std::lock_guard<std::recursive_mutex> lock(processMutex_);
        // A failed send has no closing service to ask, so the generation of the current process is
        // used.
        generation = processGeneration_;
    }
    LinkLost(generation);
}

void NetworkAgent::LinkLost(quint64 generation) {
    qWarning("Connection to render process lost");
    Uuid task;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        task = taskID_;
    }
    // Without a task no error or status is set, but the worker is still killed, because it cannot
    // be reached any more.
    if (!task.isNull()) {
        qWarning().noquote() << "Active task when connection was lost: " + task.toString();
        SetError(kErrorTaskLink, QString::fromLatin1(kLinkLostMessage));
        SetTaskStatus(kStatusFailed);
    }
    WakeExecuteTask();
    KillWorkerOf(generation);
}

void NetworkAgent::WatchdogWarning(const Uuid& sessionID, const Uuid& taskID, int level) {
    // A warning only informs: nothing here ends the task or the worker. The listener gets the id
    // that is current at the time of the call.
    NotifyTaskWarning(sessionID, taskID, static_cast<unsigned>(level));
    if (ITaskListener* listener = Listener()) listener->TaskWarning(CurrentTaskID(), level);
}

// NetServerImpl: construction, the launch and exit handshake, shutdown and the task
// outcome notifications.
//
// The handshake keeps two facts under m_launchMutex, "the launch was reported" and "the
// server was told to terminate", so a launch report never ends WaitForExit and a Terminate
// that comes before WaitForExit is not lost.
//
// Shutdown order: stop the scheduler; return the running tasks to the pending queue while
// the reactor still runs (so the cancel packets reach their agents); wait a bounded time
// for their executors; save both queue documents; only then stop the reactor and close
// every connection.
#include "NetServer/NetServerImpl.h"

#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <QMutexLocker>

#include "NetServer/RenderBin.h"
#include "NetServer/SS_ClientHandler.h"
#include "NetServer/SS_Scheduler.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/ServerSettings.h"
#include "NetServer/SessionsManager.h"
#include "NetServer/StoreLanes.h"
#include "NetServerJobHost.h"
#include "NetUtils/Folders.h"
#include "NetUtils/GroupCommit.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

const QString kServerSource = QStringLiteral("Server");
// Store threads: a lane mostly waits for a commit, so enough of them that the results and
// flushes of many connections share each group commit.
constexpr int kStoreThreads = 16;

// What a thread reserves for its stack unless it asks for a size: the server's deepest call
// chains (the reactor's 64 KiB read buffer, XML documents) use a small part of it, and with
// dozens of threads the default 8 MiB each reserved hundreds of MiB of address space.
constexpr std::size_t kThreadStackBytes = std::size_t(1) << 20;
// Malloc arenas: glibc gives busy threads arenas of their own, each reserving 64 MiB of
// address space; a few are enough for the server's threads, which mostly wait.
constexpr int kMallocArenas = 4;

// The reactor sizes itself by the descriptor limit, so raise the soft limit first.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void RemoveLogCallbackFromThisThread() {
    ACE_LOG_MSG->msg_callback(nullptr);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
}

}  // namespace

void LimitRestingAddressSpace() {
    mallopt(M_ARENA_MAX, kMallocArenas);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0)
        pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
}

namespace {

template <typename Folder>
fhnr::NetServer* NewServer(unsigned short port, const Folder& workingFolder, bool local,
                           bool testing) {
    LimitRestingAddressSpace();
    NetServerImpl* server = new (std::nothrow) NetServerImpl(port, workingFolder, local, testing);
    if (!server) return nullptr;
    if (!server->Start()) {
        delete server;
        return nullptr;
    }
    return server;
}

// The working folder given by its path, opened as the shells open theirs.
FolderHandle OpenWorkingFolder(const QString& path) {
    FolderHandle folder;
    QString narrowed;
    const FileResult opened = PrepareServerWorkingFolder(path, &narrowed, &folder);
    if (!opened) {
        LogMessage(LM_ERROR, kServerSource,
                   QStringLiteral("Unable to use the working folder: ") + opened.error);
    } else if (!narrowed.isEmpty()) {
        LogMessage(LM_WARNING, kServerSource, narrowed);
    }
    return folder;
}

}  // namespace

fhnr::NetServer* CreateNetServer(unsigned short port, const QString& workingFolder, bool local,
                                 bool testing) {
    return NewServer(port, workingFolder, local, testing);
}

fhnr::NetServer* CreateNetServer(unsigned short port, const FolderHandle& workingFolder, bool local,
                                 bool testing) {
    return NewServer(port, workingFolder, local, testing);
}

NetServerImpl::NetServerImpl(unsigned short port, const FolderHandle& workingFolder, bool local,
                             bool testing)
    : NetServerImpl(port, workingFolder, workingFolder.Path(), local, testing) {}

NetServerImpl::NetServerImpl(unsigned short port, const QString& workingFolder, bool local,
                             bool testing)
    : NetServerImpl(port, OpenWorkingFolder(workingFolder), workingFolder, local, testing) {}

NetServerImpl::NetServerImpl(unsigned short port, const FolderHandle& workingFolder,
                             const QString& path, bool local, bool testing)
    : m_port(port),
      m_local(local),
      m_testing(testing),
      m_saveQueues(!testing),
      m_workingFolder(workingFolder),
      m_workingFolderPath(path),
      m_flushes([this] { return !m_serverQueue || m_serverQueue->FlushSaves(); }) {
    m_registries.SetAgentEnabledHook([this] { WakeScheduler(); });
    m_sessionsManager = new SessionsManager(this);
    m_jobHost.reset(new NetServerJobHost(this));
    m_serverQueue = new ServerQueue(m_jobHost.get());
    ACE::init();
    m_logCallback.reset(new ServerMessageCallback);
    m_storeLanes.reset(new StoreLanes(
        kStoreThreads, [this] { InstallServerMessageCallback(m_logCallback.get()); }));
    InstallServerMessageCallback(m_logCallback.get());
    // The shells load the settings document before they create the server.
    m_adminPeers.SetHosts(ServerSettings::Instance()->AdminHostList());
    if (!m_workingFolder.IsOpen()) {
        // Start fails; the stop that follows writes nothing.
        m_saveQueues.store(false);
        return;
    }
    m_sessionsManager->Open(m_workingFolder);
    // A bin refused now is named in the log at once, not only at the first result.
    m_sessionsManager->GetRenderBin()->CheckPath();
    if (!m_testing) m_serverQueue->Load();
}

NetServerImpl::~NetServerImpl() {
    if (!m_shutdownDone) Shutdown();
}

bool NetServerImpl::Start() {
    if (!m_workingFolder.IsOpen()) return false;
    RaiseDescriptorLimit();
    m_reactor.reset(new ACE_Reactor(new ACE_Dev_Poll_Reactor, true));
    // A signal that interrupts the wait (SIGSTOP/SIGCONT, a debugger attaching) must not end
    // the event loop: every connection would go unanswered while the process keeps running.
    m_reactor->restart(true);
    m_clientHandler = new SS_ClientHandler(this);
    if (m_clientHandler->activate(THR_NEW_LWP | THR_JOINABLE, 1) == -1) {
        LogMessage(LM_ERROR, kServerSource, QStringLiteral("Unable to start the reactor thread"));
        delete m_clientHandler;
        m_clientHandler = nullptr;
        return false;
    }
    m_scheduler = new SS_Scheduler(m_serverQueue);
    m_scheduler->SetPollMs(m_schedulerPollMs);
    if (m_scheduler->activate(THR_NEW_LWP | THR_JOINABLE, 1) == -1) {
        LogMessage(LM_ERROR, kServerSource, QStringLiteral("Unable to start the scheduler thread"));
        delete m_scheduler;
        m_scheduler = nullptr;
        return false;
    }
    return true;
}

// --- handshake ---------------------------------------------------------------------------

fhnr::LaunchStatus NetServerImpl::LaunchStatus() {
    std::lock_guard<std::mutex> locker(m_launchMutex);
    return m_launchStatus;
}

void NetServerImpl::WaitForLaunch() {
    {
        std::unique_lock<std::mutex> locker(m_launchMutex);
        m_launchCondition.wait(locker, [this] { return m_launchReported; });
    }
    LogMessage(LM_DEBUG, kServerSource,
               QStringLiteral("NetServer::WaitForLaunch - end-wait signalled"));
}

void NetServerImpl::ServerLaunchCompleted(fhnr::LaunchStatus status) {
    LogMessage(LM_DEBUG, kServerSource,
               QStringLiteral("NetServer::ServerLaunchCompleted - signal the server launching "
                              "process has been completed"));
    std::lock_guard<std::mutex> locker(m_launchMutex);
    m_launchStatus = status;
    m_launchReported = true;
    m_launchCondition.notify_all();
}

void NetServerImpl::WaitForExit() {
    {
        std::unique_lock<std::mutex> locker(m_launchMutex);
        m_launchCondition.wait(locker, [this] { return m_terminated; });
    }
    LogMessage(LM_DEBUG, kServerSource,
               QStringLiteral("NetServer::WaitForExit - end-wait signalled"));
}

void NetServerImpl::Terminate() {
    LogMessage(LM_DEBUG, kServerSource,
               QStringLiteral("NetServer::Terminate - signal shut-down to main thread"));
    std::lock_guard<std::mutex> locker(m_launchMutex);
    m_terminated = true;
    m_launchCondition.notify_all();
}

void NetServerImpl::SetTaskObserver(fhnr::ITaskObserver* observer) {
    m_taskObserver = observer;
}

// --- the host application's connection ---------------------------------------------------

void NetServerImpl::SetHostAppConnection(ClientService* connection) {
    m_hostAppConnection = connection;
}

bool NetServerImpl::ClearHostAppConnection(ClientService* connection) {
    ClientService* expected = connection;
    return connection && m_hostAppConnection.compare_exchange_strong(expected, nullptr);
}

// --- limits ------------------------------------------------------------------------------

ConnectionLimits NetServerImpl::Limits() const {
    QMutexLocker locker(&m_limitsMutex);
    return m_limits;
}

std::size_t NetServerImpl::IncomingHeld() const {
    return m_clientHandler ? m_clientHandler->Acceptor().Incoming()->Held() : 0;
}

std::size_t NetServerImpl::IncomingPeak() const {
    return m_clientHandler ? m_clientHandler->Acceptor().Incoming()->Peak() : 0;
}

std::size_t NetServerImpl::IncomingWaiting() const {
    return m_clientHandler ? m_clientHandler->Acceptor().Incoming()->Waiting() : 0;
}

void NetServerImpl::SetLimits(const ConnectionLimits& limits) {
    QMutexLocker locker(&m_limitsMutex);
    m_limits = limits;
}

// --- shutdown ----------------------------------------------------------------------------

void NetServerImpl::StopReactor() {
    if (!m_clientHandler) return;
    LogMessage(LM_DEBUG, kServerSource, QStringLiteral("Waiting for client handler to stop"));
    m_reactor->end_reactor_event_loop();
    m_clientHandler->wait();
    // The loop has ended: nothing reads from any connection any more.
    m_clientHandler->Acceptor().CloseAll();
    m_clientHandler->Acceptor().handle_close(ACE_INVALID_HANDLE, 0);
    delete m_clientHandler;
    m_clientHandler = nullptr;
    LogMessage(LM_DEBUG, kServerSource, QStringLiteral("Client handler to stopped"));
}

void NetServerImpl::StopScheduler() {
    if (!m_scheduler) return;
    LogMessage(LM_DEBUG, kServerSource, QStringLiteral("Waiting for scheduler to stop"));
    m_scheduler->Stop();
    m_scheduler->wait();
    delete m_scheduler;
    m_scheduler = nullptr;
    LogMessage(LM_DEBUG, kServerSource, QStringLiteral("Scheduler stopped"));
}

// Every running task goes back to the pending queue; its agent gets AGENT_CMD_CANCELTASK
// while the reactor still runs. True when every executor ended in time.
bool NetServerImpl::ReturnActiveJobs() {
    if (!m_serverQueue) return true;
    std::vector<TaskDetails> active;
    {
        ServerLockGuard guard(m_serverLock);
        m_serverQueue->CollectActiveTasks(active);
    }
    for (const TaskDetails& details : active)
        m_serverQueue->ReturnActiveJob(details.sessionID, details.taskID);
    LogMessage(LM_DEBUG, kServerSource,
               QStringLiteral("Wait for all the active jobs to shutdown."));
    if (!m_serverQueue->WaitForExecutors(m_shutdownWaitMs)) {
        LogMessage(LM_WARNING, kServerSource,
                   QStringLiteral("Active jobs did not end within %1 ms - they stay queued")
                       .arg(m_shutdownWaitMs));
        return false;
    }
    LogMessage(LM_DEBUG, kServerSource, QStringLiteral("All active jobs shutdown."));
    return true;
}

void NetServerImpl::Shutdown() {
    if (m_shutdownDone) return;
    LogMessage(LM_DEBUG, kServerSource, QStringLiteral("Shutting down server"));

    StopScheduler();
    const bool executorsEnded = ReturnActiveJobs();
    m_registries.ClearAgents();
    // Storage work the connections asked for before the stop is finished first.
    m_storeLanes->Drain();
    if (m_serverQueue) {
        m_serverQueue->Save(ServerQueue::ActiveDocument);
        m_serverQueue->Save(ServerQueue::CompletedDocument);
    }

    StopReactor();
    m_storeLanes->Stop();
    // Staged writes nobody waited for (task data) are on disk before the process ends.
    GroupCommit::Instance().Wait(GroupCommit::Instance().LastStaged());
    m_registries.ClearMonitors();

    // An executor still inside its job would use the queues and the store: rather than
    // free them under it, they are left to the process's end (both documents are saved).
    if (executorsEnded) {
        delete m_serverQueue;
        delete m_sessionsManager;
    } else {
        m_jobHost.release();
    }
    m_serverQueue = nullptr;
    m_sessionsManager = nullptr;
    if (!m_testing && m_workingFolder.IsOpen() && !ServerSettings::Instance()->Save())
        LogMessage(LM_ERROR, kServerSource, QStringLiteral("Unable to save the server settings"));

    RemoveLogCallbackFromThisThread();
    // A thread still running (an executor that did not end) keeps its callback.
    if (!executorsEnded) m_logCallback.release();
    LogMessage(LM_DEBUG, kServerSource, QStringLiteral("Server stopped."));
    StopServerLog();
    if (executorsEnded)
        m_reactor.reset();
    else
        m_reactor.release();
    ACE::fini();
    m_shutdownDone = true;
}

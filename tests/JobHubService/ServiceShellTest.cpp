// The service shell against a fake server and a recording status sink: the control-code
// table, the order of shutdown and status reports, and the failure paths.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <thread>

#include "FakeNetServer.h"
#include "JobHubService/ServiceShell.h"
#include "NetServer/ServerSettings.h"
#include "Platform/ServiceHost.h"

using namespace platform;

namespace {

// Qt's message handler is a plain function and can capture nothing, so the current run's log is
// reached through this global. While it is null, messages are dropped.
std::shared_ptr<EventLog> g_debugLog;

void RecordDebug(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (g_debugLog) g_debugLog->Add("debug:" + message.toStdString());
}

// Writes status reports into the same log that receives the debug, server and guard events, so one
// list shows the order between them. An entry is state, then exit code: "status:4:0" is state 4
// with exit code 0.
class LogSink : public IServiceStatusSink {
public:
    explicit LogSink(std::shared_ptr<EventLog> log) : m_log(std::move(log)) {}
    bool Report(const ServiceStatus& status) override {
        m_log->Add("status:" + std::to_string(status.currentState) + ":" +
                   std::to_string(status.win32ExitCode));
        return true;
    }

private:
    std::shared_ptr<EventLog> m_log;
};

// One service run: the dispatcher on its own thread (as the process's main thread would be),
// ServiceMain on the dispatcher's service thread, a fake server from the factory.
struct ServiceRun {
    // The order of these members matters: the host's sink is built from the log and the shell
    // takes the host's address, so each must exist before the next. Destruction runs the other way
    // round.
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    ServiceHost host{std::make_unique<LogSink>(log)};
    ServiceShell shell{&host};
    std::thread dispatcher;

    // Destroying a joinable std::thread ends the process. A test that an ASSERT cut short can
    // leave the dispatcher running, so a stop is posted to let it return before the join. After
    // WaitForEnd the thread is already joined and nothing is left to do.
    ~ServiceRun() {
        if (!dispatcher.joinable()) return;
        host.PostControl(SERVICE_CONTROL_STOP);
        dispatcher.join();
    }
};

class ServiceShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_workDir.isValid());
        qputenv("JOBHUB_WORKDIR", QFile::encodeName(m_workDir.path()));
        ServiceHost::BlockControlSignals();
        qInstallMessageHandler(RecordDebug);
        // The settings are process-wide; every run starts from the default port.
        ServerSettings::Instance()->SetPort(ServerSettings::kDefaultPort);
        NewRun();
    }
    void TearDown() override {
        // The run goes first: its destructor joins the dispatcher, which may still be logging
        // through RecordDebug, before the handler is removed and g_debugLog is cleared.
        m_run.reset();
        qInstallMessageHandler(nullptr);
        g_debugLog.reset();
        qunsetenv("JOBHUB_WORKDIR");
    }
    // Starts over with a fresh host, shell and log.
    void NewRun() {
        // Assigning the new run alone would build it while the old one still existed. The explicit
        // reset joins the old dispatcher first, before g_debugLog is switched to the new log.
        m_run.reset();
        m_run = std::make_unique<ServiceRun>();
        m_log = m_run->log;
        g_debugLog = m_log;
        m_run->shell.SetStartLogger([] {});
        // The lambda holds its own reference to the log, so later entries still go to this run's
        // log even after m_log has been replaced. The entry lets tests place the guard's release
        // relative to STOPPED.
        m_run->shell.SetReleaseGuard([log = m_log] { log->Add("guard-released"); });
        SetLaunch(fhnr::Launched);
    }
    // Replaces the whole factory, so call it before StartService. The entry joins port, the local
    // and testing flags as two digits, and the folder: "create:6123:00:" plus the path means both
    // flags are false.
    void SetLaunch(fhnr::LaunchStatus launch) {
        m_run->shell.SetServerFactory([log = m_log, launch](unsigned short port,
                                                            const FolderHandle& folder, bool local,
                                                            bool testing) -> fhnr::NetServer* {
            log->Add("create:" + std::to_string(port) + ":" + std::to_string(local) +
                     std::to_string(testing) + ":" + folder.Path().toStdString());
            return new FakeNetServer(log, launch);
        });
    }
    void StartService() {
        // The thread works with the plain pointer instead of reading m_run. The pointer stays
        // valid because ~ServiceRun joins the thread before the members go.
        ServiceRun* run = m_run.get();
        run->dispatcher = std::thread([run] {
            run->host.RunDispatcher(
                QLatin1String(ServiceShell::kServiceName),
                [run](int argc, char** argv) { run->shell.ServiceMain(argc, argv); });
            run->log->Add("dispatcher-returned");
        });
    }
    void WaitForEnd() {
        // If the wait times out, ASSERT leaves just this helper and the thread stays joinable; the
        // run's destructor then posts the stop and joins.
        ASSERT_TRUE(m_log->WaitFor("dispatcher-returned"));
        m_run->dispatcher.join();
    }
    // Position of event in the log, -1 when absent.
    int IndexOf(const std::string& event) {
        // Compares whole entries and gives the first match, so a repeated event is judged by its
        // earliest position.
        const auto events = m_log->Events();
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i] == event) return int(i);
        return -1;
    }
    ServiceHost& Host() { return m_run->host; }
    ServiceShell& Shell() { return m_run->shell; }

    QTemporaryDir m_workDir;
    std::unique_ptr<ServiceRun> m_run;
    std::shared_ptr<EventLog> m_log;
};

const std::string kRunning = "status:4:0";
const std::string kStopPending = "status:3:0";
const std::string kStopped = "status:1:0";
// 4294967295 is 0xFFFFFFFF, the exit code as an unsigned 32-bit number.
const std::string kStoppedFailed = "status:1:4294967295";

TEST_F(ServiceShellTest, ControlCodesOtherThanStopAreLoggedAndAnsweredWithTheUnchangedStatus) {
    StartService();
    ASSERT_TRUE(m_log->WaitFor("wait-for-exit"));
    const struct {
        uint32_t code;
        const char* debug;
    } cases[] = {
        {SERVICE_CONTROL_PAUSE, "debug:ControlHandler SERVICE_CONTROL_PAUSE"},
        {SERVICE_CONTROL_CONTINUE, "debug:ControlHandler SERVICE_CONTROL_CONTINUE"},
        {SERVICE_CONTROL_INTERROGATE, "debug:ControlHandler 4"},
        {200, "debug:ControlHandler 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Host().PostControl(c.code);
        // Waiting for each code's own line before posting the next ties every control to its
        // message.
        ASSERT_TRUE(m_log->WaitFor(c.debug));
    }
    // One RUNNING report from the start plus one answer for each of the four codes makes five. The
    // debug line may appear before its status report, hence the separate wait.
    ASSERT_TRUE(m_log->WaitForCount("status:", 5));
    EXPECT_EQ(m_log->Matching("status:"), std::vector<std::string>(5, kRunning));
    EXPECT_FALSE(m_log->Contains("terminate"));
    EXPECT_EQ(Shell().Status().currentState, SERVICE_RUNNING);
}

TEST_F(ServiceShellTest, StopAndShutdownEndTheServerBeforeStoppedIsReported) {
    const struct {
        uint32_t code;
        const char* debug;
    } cases[] = {
        {SERVICE_CONTROL_STOP,
         "debug:ControlHandler SERVICE_CONTROL_STOP - setting ServiceStatus = "
         "SERVICE_STOP_PENDING"},
        {SERVICE_CONTROL_SHUTDOWN,
         "debug:ControlHandler SERVICE_CONTROL_SHUTDOWN - setting ServiceStatus = "
         "SERVICE_STOP_PENDING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A stopped run cannot serve the next case, and a fresh log keeps the first case's entries
        // out of the second's checks.
        NewRun();
        StartService();
        ASSERT_TRUE(m_log->WaitFor("wait-for-exit"));
        Host().PostControl(c.code);
        WaitForEnd();
        EXPECT_TRUE(m_log->Contains(c.debug));
        EXPECT_EQ(m_log->Matching("status:"),
                  (std::vector<std::string>{kRunning, kStopPending, kStopped}));
        // terminate -> shutdown -> delete -> guard released -> STOPPED, in this order.
        const int order[] = {IndexOf(kStopPending), IndexOf("terminate"),      IndexOf("shutdown"),
                             IndexOf("delete"),     IndexOf("guard-released"), IndexOf(kStopped)};
        for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) {
            // A missing event has index -1 and would pass as "earlier" than anything, so the left
            // side must be found. The last entry needs no such check: at -1 it fails the
            // comparison below.
            EXPECT_GE(order[i - 1], 0);
            EXPECT_LT(order[i - 1], order[i]) << "step " << i;
        }
        EXPECT_TRUE(m_log->Contains("debug:ServiceMain - ServiceStatus = SERVICE_START_PENDING"));
        EXPECT_TRUE(m_log->Contains("debug:Server running - ServiceStatus = SERVICE_RUNNING"));
        EXPECT_TRUE(m_log->Contains("debug:Server stopped"));
        EXPECT_TRUE(m_log->Contains("debug:ServiceStatus = SERVICE_STOPPED"));
    }
}

TEST_F(ServiceShellTest, ServerIsCreatedFromTheSettingsPortInTheWorkingFolder) {
    {
        // A separate settings object writes the port to disk. SetUp put the process-wide instance
        // back to the default, so 6123 in the create entry shows that the service loaded the file.
        ServerSettings stored;
        stored.Load(m_workDir.path());
        ASSERT_TRUE(stored.SetPort(6123));
        ASSERT_TRUE(stored.Save());
    }
    StartService();
    ASSERT_TRUE(m_log->WaitFor("wait-for-exit"));
    EXPECT_EQ(m_log->Matching("create:"),
              std::vector<std::string>{"create:6123:00:" + m_workDir.path().toStdString()});
    EXPECT_TRUE(m_log->Contains("debug:Creating server : port number   = 6123"));
    EXPECT_TRUE(QFile::exists(m_workDir.path() + QStringLiteral("/logs")));
}

TEST_F(ServiceShellTest, AStopBeforeTheServerExistsIsRememberedAndNoServerIsCreated) {
    // Called directly on the test's thread, before a dispatcher or server exists, so the stop is
    // certain to come first.
    Shell().ControlHandler(SERVICE_CONTROL_STOP);
    EXPECT_EQ(m_log->Matching("status:"), std::vector<std::string>{"status:3:0"});
    StartService();
    WaitForEnd();
    EXPECT_TRUE(m_log->Matching("create:").empty());
    EXPECT_EQ(m_log->Matching("status:"), (std::vector<std::string>{kStopPending, kStopped}));
    EXPECT_LT(IndexOf("guard-released"), IndexOf(kStopped));
}

TEST_F(ServiceShellTest, AStopWhileLaunchingNeverReportsRunning) {
    // The stop comes between the server's creation and its launch report.
    Shell().SetServerFactory([this](unsigned short, const FolderHandle&, bool, bool) {
        // The factory runs during the start itself, which places the stop at a fixed point without
        // depending on thread timing.
        Shell().ControlHandler(SERVICE_CONTROL_STOP);
        return new FakeNetServer(m_log, fhnr::Launched);
    });
    StartService();
    WaitForEnd();
    EXPECT_EQ(m_log->Matching("status:"), (std::vector<std::string>{kStopPending, kStopped}));
    // Unlike a stop before creation, a server object exists here and has to be shut down.
    EXPECT_TRUE(m_log->Contains("shutdown"));
}

TEST_F(ServiceShellTest, FailedStartsReportStoppedWithTheirExitCode) {
    // Server object not created: STOPPED with 0xFFFFFFFF, never RUNNING.
    Shell().SetServerFactory(
        [](unsigned short, const FolderHandle&, bool, bool) { return nullptr; });
    StartService();
    WaitForEnd();
    EXPECT_TRUE(m_log->Contains("debug:Unable to create server - ServiceStatus = SERVICE_STOPPED"));
    EXPECT_EQ(m_log->Matching("status:"), std::vector<std::string>{kStoppedFailed});
}

TEST_F(ServiceShellTest, PortInUseLogsTheErrorShutsDownAndStopsNormally) {
    SetLaunch(fhnr::LaunchFailed);
    StartService();
    WaitForEnd();
    // The failed launch ends with exit code 0, unlike a server that could not be created, and with
    // neither RUNNING nor STOP_PENDING before it.
    EXPECT_EQ(m_log->Matching("status:"), std::vector<std::string>{kStopped});
    EXPECT_TRUE(m_log->Contains("shutdown"));
    EXPECT_FALSE(m_log->Contains("wait-for-exit"));
    QDir logs(m_workDir.path() + QStringLiteral("/logs"));
    // The working folder is new for each test, so exactly one log file can be expected although
    // part of its name varies.
    const QStringList files = logs.entryList({QStringLiteral("log_*.txt")});
    ASSERT_EQ(files.size(), 1);
    QFile log(logs.filePath(files.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains(
        "Failed to start a new server - possibly another server is running or the port '5125' "
        "is used by another application on this machine."));
}

TEST(ServiceShellRegistration, WithoutADispatcherTheHandlerCannotRegisterAndTheServiceStops) {
    auto log = std::make_shared<EventLog>();
    ServiceHost host(std::make_unique<LogSink>(log));
    ServiceShell shell(&host);
    bool created = false;
    shell.SetServerFactory([&](unsigned short, const FolderHandle&, bool, bool) {
        created = true;
        return nullptr;
    });
    // ServiceMain runs on this thread with no RunDispatcher call before it, so the result can be
    // checked as soon as it returns and a plain bool is enough.
    shell.ServiceMain(0, nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(log->Matching("status:"), std::vector<std::string>{kStoppedFailed});
}

}  // namespace

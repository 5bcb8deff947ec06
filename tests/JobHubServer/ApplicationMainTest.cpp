// The desktop server's main routine against a fake server: options reach the server, the
// settings and the banner, every way of ending gives its exit code, and a stop request is
// never lost whenever it comes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <thread>

#include "FakeNetServer.h"
#include "JobHubServer/ApplicationMain.h"
#include "JobHubServer/PrintMessage.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerSettings.h"

namespace {

// Runs ApplicationMain::runMain on a worker thread with a FakeNetServer in place of the real
// server, and judges each run by its exit code, an event log, the printed text and the files it
// leaves. A test calls Start, usually waits for "wait-for-exit" so that the server is known to be
// blocking, calls RequestStop, and gets the exit code from Finish. The factory, the fake server,
// the worker and the finished handler all report to the same EventLog, which shows their order
// across threads. A test that runs twice needs a fresh m_log first and then a new factory, because
// SetLaunch copies the pointer.
class ApplicationMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_workDir = m_dir.filePath(QStringLiteral("work"));
        m_logFile = m_dir.filePath(QStringLiteral("print.log"));
        // The settings are process-wide; every run starts from the default port.
        ServerSettings::Instance()->SetPort(ServerSettings::kDefaultPort);
        qputenv("JOBHUB_WORKDIR", QFile::encodeName(m_workDir));
        // QSettings on Unix takes its user folder from XDG_CONFIG_HOME, so this has to be set
        // before user settings are opened.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
        // The discovery port test opens QSettings with this same pair of names; change them
        // together.
        QCoreApplication::setOrganizationName(QStringLiteral("Fernhollows"));
        QCoreApplication::setApplicationName(QStringLiteral("Tessaril Network Rendering Server"));
        SetLaunch(fhnr::Launched);
        // Without a receiver object the lambda runs directly in the emitting thread, so no event
        // loop is needed. It reads m_log when called, so a replaced log gets the event.
        QObject::connect(&m_main, &ApplicationMain::serverFinished,
                         [this] { m_log->Add("finished"); });
    }
    void TearDown() override {
        // Still joinable only when a test left before Finish, for example through a failed ASSERT.
        // Destroying a joinable std::thread ends the whole process, so the run is stopped and
        // joined here.
        if (m_thread.joinable()) {
            m_main.RequestStop();
            m_thread.join();
        }
        // The print log outlives the fixture, so it is detached before m_dir removes the folder it
        // lies in.
        SetPrintLogFile(QString());
        qunsetenv("JOBHUB_WORKDIR");
        qunsetenv("XDG_CONFIG_HOME");
    }
    void SetLaunch(fhnr::LaunchStatus launch) {
        // The log is captured by value: the factory keeps that EventLog alive and goes on using it
        // even after m_log is replaced.
        m_main.SetServerFactory([log = m_log, launch](unsigned short port,
                                                      const FolderHandle& folder, bool local,
                                                      bool testing) -> fhnr::NetServer* {
            // The two flags are written as digits, local first: port 6000 with --local alone gives
            // "create:6000:10:" and the folder.
            log->Add("create:" + std::to_string(port) + ":" + std::to_string(local) +
                     std::to_string(testing) + ":" + folder.Path().toStdString());
            return new FakeNetServer(log, launch);
        });
    }
    // Runs runMain on a worker thread with the program name, --log and the given arguments.
    void Start(QStringList arguments) {
        // Prepending runs backwards, so the list ends up as JobHubServer, --log, the file, then
        // the test's own arguments.
        arguments.prepend(m_logFile);
        arguments.prepend(QStringLiteral("--log"));
        arguments.prepend(QStringLiteral("JobHubServer"));
        // The arguments are copied into the thread because Start returns while runMain is still
        // using them.
        m_thread = std::thread([this, arguments] {
            m_result = m_main.runMain(arguments);
            m_log->Add("returned");
        });
    }
    int Finish() {
        EXPECT_TRUE(m_log->WaitFor("returned"));
        // The join also makes the worker's write to m_result visible before it is read.
        m_thread.join();
        return m_result;
    }
    QString PrintedText() {
        QFile file(m_logFile);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir m_dir;
    QString m_workDir;
    QString m_logFile;
    std::shared_ptr<EventLog> m_log = std::make_shared<EventLog>();
    ApplicationMain m_main;
    std::thread m_thread;
    int m_result = -1;
};

TEST_F(ApplicationMainTest, RunsTheServerUntilStoppedAndShutsItDown) {
    Start({QStringLiteral("--port"), QStringLiteral("6000"), QStringLiteral("--local")});
    ASSERT_TRUE(m_log->WaitFor("wait-for-exit"));
    EXPECT_EQ(m_log->Matching("create:"),
              std::vector<std::string>{"create:6000:10:" + m_workDir.toStdString()});
    m_main.RequestStop();
    EXPECT_EQ(Finish(), ApplicationMain::kExitOk);
    // An empty prefix matches every event, so this fixes the whole sequence: the server is deleted
    // before serverFinished is emitted, and both come before runMain returns.
    EXPECT_EQ(m_log->Matching(""), (std::vector<std::string>{
                                       "create:6000:10:" + m_workDir.toStdString(), "wait-for-exit",
                                       "terminate", "shutdown", "delete", "finished", "returned"}));
    EXPECT_FALSE(HasServerLog());

    const QString printed = PrintedText();
    EXPECT_TRUE(printed.contains(QStringLiteral("    port number      : 6000 ")));
    EXPECT_TRUE(printed.contains(QStringLiteral("    working dir      : ") + m_workDir + " "));
    EXPECT_FALSE(printed.contains(QStringLiteral("Server running"))) << "printed without the log";
    // The port option is stored in the settings document (not a test run).
    QFile settings(m_workDir + QStringLiteral("/Server_Settings.fhx"));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_TRUE(settings.readAll().contains("6000"));
    // The server log was started before the server and stopped after it.
    const QStringList logs = QDir(m_workDir + QStringLiteral("/logs")).entryList({"log_*.txt"});
    ASSERT_EQ(logs.size(), 1);
    // Both folders are made for the server's user alone, whatever the umask lets through.
    for (const QString& folder : {m_workDir, m_workDir + QStringLiteral("/logs")}) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
        // exactly 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder.toStdString();
    }
}

TEST_F(ApplicationMainTest, TestRunWritesNoSettingsDocument) {
    Start({QStringLiteral("--testing"), QStringLiteral("--local")});
    ASSERT_TRUE(m_log->WaitFor("wait-for-exit"));
    m_main.RequestStop();
    EXPECT_EQ(Finish(), ApplicationMain::kExitOk);
    // No --port is given, so the port is the default that SetUp restored; both flags are set,
    // hence "11".
    EXPECT_EQ(m_log->Matching("create:"),
              std::vector<std::string>{"create:5125:11:" + m_workDir.toStdString()});
    EXPECT_FALSE(QFile::exists(m_workDir + QStringLiteral("/Server_Settings.fhx")));
}

TEST_F(ApplicationMainTest, DiscoveryPortComesFromTheOptionThenTheUserSettingThenTheDefault) {
    const struct {
        const char* label;
        const char* option;   // --discoveryport value, or nullptr
        const char* setting;  // "DiscoveryPort" user setting, or nullptr
        const char* expected;
    } cases[] = {
        {"default", nullptr, nullptr, "    discovery port   : 5125 "},
        {"setting", nullptr, "7100", "    discovery port   : 7100 "},
        {"option wins", "7000", "7100", "    discovery port   : 7000 "},
        {"bad setting is refused", nullptr, "99999", "    discovery port   : 5125 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            // The inner block destroys this QSettings before the run, which writes its values out.
            // clear() removes the previous row's value.
            QSettings user(QStringLiteral("Fernhollows"),
                           QStringLiteral("Tessaril Network Rendering Server"));
            user.clear();
            if (c.setting) user.setValue(QStringLiteral("DiscoveryPort"), QString(c.setting));
        }
        // Messages are appended to the print log, so an earlier row's discovery port line could
        // otherwise satisfy this row's check.
        QFile::remove(m_logFile);
        // With the old log, "wait-for-exit" and "returned" from the previous row would end the
        // waits at once.
        m_log = std::make_shared<EventLog>();
        SetLaunch(fhnr::Launched);
        QStringList arguments{QStringLiteral("--local"), QStringLiteral("--testing")};
        if (c.option) arguments << QStringLiteral("--discoveryport") << QString(c.option);
        Start(arguments);
        ASSERT_TRUE(m_log->WaitFor("wait-for-exit"));
        m_main.RequestStop();
        EXPECT_EQ(Finish(), ApplicationMain::kExitOk);
        EXPECT_TRUE(PrintedText().contains(QString::fromUtf8(c.expected)))
            << PrintedText().toStdString();
    }
}

TEST_F(ApplicationMainTest, EndingsGiveTheirExitCodes) {
    // --help: usage, no server, exit 0.
    Start({QStringLiteral("--help")});
    EXPECT_EQ(Finish(), ApplicationMain::kExitOk);
    EXPECT_TRUE(m_log->Matching("create:").empty());
    EXPECT_TRUE(m_log->Contains("finished"));

    // Port in use: the error in the server log, the server shut down, exit non-zero.
    m_log = std::make_shared<EventLog>();
    SetLaunch(fhnr::LaunchFailed);
    Start({QStringLiteral("--local"), QStringLiteral("--testing")});
    // No RequestStop here: a failed launch has to end runMain by itself, without entering
    // WaitForExit.
    EXPECT_EQ(Finish(), ApplicationMain::kExitFailure);
    EXPECT_TRUE(m_log->Contains("shutdown"));
    EXPECT_FALSE(m_log->Contains("wait-for-exit"));
    const QStringList logs = QDir(m_workDir + QStringLiteral("/logs")).entryList({"log_*.txt"});
    ASSERT_EQ(logs.size(), 1);
    QFile log(m_workDir + QStringLiteral("/logs/") + logs.first());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        log.readAll().contains("Failed to start a new server - possibly another server is "
                               "running or the port '5125' is used by another application "
                               "on this machine."));

    // The server object cannot be created: exit non-zero, the program still ends.
    m_log = std::make_shared<EventLog>();
    // This factory records nothing, so the fresh log can only get "finished" and "returned".
    m_main.SetServerFactory(
        [](unsigned short, const FolderHandle&, bool, bool) { return nullptr; });
    Start({QStringLiteral("--local"), QStringLiteral("--testing")});
    EXPECT_EQ(Finish(), ApplicationMain::kExitFailure);
    EXPECT_TRUE(m_log->Contains("finished"));
}

TEST_F(ApplicationMainTest, AStopRequestedBeforeTheServerExistsIsNotLost) {
    // The request has to be kept until a server exists and then reach it as Terminate. If it were
    // dropped, WaitForExit would block and Finish would miss "returned" within its 30 seconds.
    m_main.RequestStop();
    Start({QStringLiteral("--local"), QStringLiteral("--testing")});
    EXPECT_EQ(Finish(), ApplicationMain::kExitOk);
    // No order against "wait-for-exit" is checked: the fake remembers Terminate, so a later
    // WaitForExit returns at once.
    EXPECT_TRUE(m_log->Contains("terminate"));
    EXPECT_TRUE(m_log->Contains("delete"));
}

}  // namespace

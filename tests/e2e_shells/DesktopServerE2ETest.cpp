// The desktop server as a real process: it accepts connections, is found by discovery,
// refuses a second instance, ends with exit code 0 on SERVER_TERMINATE from loopback and on
// SIGTERM, writes its daily log and its --log file, and reports a busy port with a non-zero exit.
// Its stop keeps what other programs (the console's Preferences) wrote into the settings
// document while it ran, and writes only what it changed itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetServer/ServerSettings.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerBrowser.h"

using farmtest::IsolatedEnvironment;
using farmtest::ProgramRun;
using farmtest::RunProgram;

namespace {

// Both helpers that start a lasting server wait for these bytes in its output before they connect,
// signal or change anything.
const QByteArray kRunning = " Server running ... ";

// A file that cannot be opened gives a null string, so a contains() or endsWith() on it is simply
// false. A check that some text is absent would therefore pass on a missing file and needs a
// positive check beside it.
QString ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The name ends in the current local day as eight digits, worked out anew at each call.
QString TodaysLog(const QString& workDir) {
    return workDir + QStringLiteral("/logs/log_") +
           QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".txt");
}

// gtest builds a new fixture for each test, so each has its own root folder, environment and pair
// of ports, and no log or settings document is carried from one test to the next.
class DesktopServerE2E : public ::testing::Test {
protected:
    // A failed ASSERT in here keeps gtest from running the test body, so the tests can rely on the
    // root folder being valid. The work folder is read back from the environment, so the test
    // looks for files where the server is told to put them.
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_env = IsolatedEnvironment(m_root.path());
        m_workDir = m_env.value(QStringLiteral("JOBHUB_WORKDIR"));
        m_port = farmtest::FreePort();
        m_discoveryPort = farmtest::FreePort();
    }
    bool StartServer(const QStringList& extra = {}) { return StartServer(m_server, extra); }
    // True only when the process started and also printed kRunning within 20 seconds; if the start
    // fails, the wait is skipped. The ports and the --log file are the fixture's, so two servers
    // started this way must run one after the other.
    bool StartServer(ProgramRun& server, const QStringList& extra) {
        QStringList arguments{
            QStringLiteral("--port"),          QString::number(m_port),
            QStringLiteral("--discoveryport"), QString::number(m_discoveryPort),
            QStringLiteral("--log"),           m_root.filePath(QStringLiteral("print.log"))};
        arguments += extra;
        return server.Start(QStringLiteral("JobHubServer"), arguments, m_env) &&
               server.WaitForOutput(kRunning, 20000);
    }

    // Members are destroyed in reverse order: m_server, declared last, goes before the folder it
    // works in.
    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    QString m_workDir;
    quint16 m_port = 0;
    quint16 m_discoveryPort = 0;
    ProgramRun m_server;
};

// The port is atomic so that the callback may store it from another thread while the test polls
// it. 0 means that no server has been reported yet.
struct Found {
    std::atomic<int> port{0};
};

// The context is the Found given to ServerBrowser::Start. Reports with any other status are
// dropped, so they cannot overwrite a port already found.
void OnServerFound(const char*, const char*, unsigned short port, int status, void* context) {
    if (status == fhnr::ServerBrowser::ServerFound) static_cast<Found*>(context)->port = port;
}

// The steps share one running server. The connection opened first stays open through discovery and
// the refused second instance, because it is the one that ends the server afterwards.
TEST_F(DesktopServerE2E, ServesUntilTerminatedFromLoopbackAndLogsItsLife) {
    ASSERT_TRUE(StartServer()) << m_server.Output().toStdString();

    // A client connects.
    fhnr::Connection::ConnectionError error = fhnr::Connection::NoError;
    std::unique_ptr<fhnr::Connection> connection(
        fhnr::Connection::GetConnection(QStringLiteral("127.0.0.1"), m_port, &error, 5000));
    ASSERT_TRUE(connection) << "error " << error;

    // Discovery finds it on the discovery port.
    Found found;
    // The browser is handed a pointer to found, which is declared before it and so outlives it
    // even when an ASSERT leaves the test early.
    std::unique_ptr<fhnr::ServerBrowser> browser(fhnr::ServerBrowser::Create());
    browser->SetDiscoveryPort(m_discoveryPort);
    browser->SetQueryInterval(100);
    ASSERT_EQ(browser->Start(OnServerFound, &found), 0);
    // The wait compares with m_port, not m_discoveryPort: the query goes to one port and the
    // answer must name the other, where clients connect.
    EXPECT_TRUE(farmtest::WaitUntil([&] { return found.port == m_port; }));
    browser->Stop();

    // A second instance refuses to start; the option it was given with a typo is named first.
    const farmtest::RunResult second =
        RunProgram(QStringLiteral("JobHubServer"),
                   {QStringLiteral("--prot"), QStringLiteral("25140"), QStringLiteral("--port"),
                    QString::number(farmtest::FreePort())},
                   m_env, 20000);
    // This instance asked for a port of its own, so the refusal does not come from a port conflict
    // with the first; what the two share is m_env. Checking finished separately tells a refusal
    // from a program that had to be given up after 20 seconds.
    EXPECT_TRUE(second.finished);
    EXPECT_NE(second.exitCode, 0);
    EXPECT_TRUE(second.standardError.contains("Server already running."));
    // startsWith, not contains: the warning about the option has to be the very first output on
    // standard error, ahead of the refusal.
    EXPECT_TRUE(second.standardError.startsWith(
        "JobHubServer: ignoring unknown option --prot (see --help)\n"))
        << second.standardError.toStdString();

    // SERVER_TERMINATE from loopback ends the process with exit code 0.
    ASSERT_TRUE(connection->TerminateServer());
    // Starts at -1 so that a code that was never filled in cannot pass for the expected 0.
    int exitCode = -1;
    ASSERT_TRUE(m_server.WaitForExit(&exitCode, 30000));
    EXPECT_EQ(exitCode, 0) << m_server.Output().toStdString();

    // Read only after the process has ended, since the stop record is among the last things it
    // writes.
    const QString log = ReadFile(TodaysLog(m_workDir));
    EXPECT_TRUE(
        log.contains(QStringLiteral("LM_STARTUP, ServerLog, , , Tessaril Network Rendering "
                                    "Server - start log")));
    EXPECT_TRUE(log.contains(QStringLiteral("LM_STARTUP, ServerLog, , , stop log")));
    // indexOf gives -1 for a missing text, which would count as "before"; the two checks above
    // rule that out.
    EXPECT_LT(log.indexOf(QStringLiteral("start log")),
              log.lastIndexOf(QStringLiteral("stop log")));

    const QString printed = ReadFile(m_root.filePath(QStringLiteral("print.log")));
    EXPECT_TRUE(printed.contains(QStringLiteral("] :     port number      : %1 ").arg(m_port)));
    // StartServer has already seen this text in the process output, so this shows that the --log
    // file does not receive it. The port line found just above proves that the file exists and was
    // read.
    EXPECT_FALSE(printed.contains(QStringLiteral("Server running")));
    EXPECT_TRUE(QFile::exists(m_workDir + QStringLiteral("/Server_Settings.fhx")));
}

// Each round has its own ProgramRun but the same ports and work folder, which works because the
// first server has exited before the second starts.
TEST_F(DesktopServerE2E, TerminationSignalsActAsQuit) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        ProgramRun server;
        ASSERT_TRUE(StartServer(server, {QStringLiteral("--local")}))
            << server.Output().toStdString();
        ASSERT_EQ(::kill(pid_t(server.Pid()), signo), 0);
        int exitCode = -1;
        ASSERT_TRUE(server.WaitForExit(&exitCode, 30000));
        EXPECT_EQ(exitCode, 0);
        // Stricter than contains: the stop record with its CR LF must be the last thing in the
        // log.
        EXPECT_TRUE(ReadFile(TodaysLog(m_workDir)).endsWith(QStringLiteral("stop log\r\n")));
    }
}

// The test itself occupies the port before the server starts and holds it until the run is over,
// so the server's attempt to listen there has to fail.
TEST_F(DesktopServerE2E, ABusyPortEndsTheProgramWithAnErrorAndExitCode) {
    // SOCK_CLOEXEC keeps the started server from inheriting this socket; otherwise the child would
    // itself hold the port it is meant to find taken.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    const farmtest::RunResult run =
        RunProgram(QStringLiteral("JobHubServer"),
                   {QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--local")},
                   m_env, 30000);
    ::close(blocker);
    EXPECT_TRUE(run.finished);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(
        ReadFile(TodaysLog(m_workDir))
            .contains(QStringLiteral("Failed to start a new server - possibly another server "
                                     "is running or the port '%1' is used")
                          .arg(m_port)));
}

TEST_F(DesktopServerE2E, HelpPrintsTheUsageAndExitsWithZero) {
    for (const char* option : {"--help", "-?"}) {
        SCOPED_TRACE(option);
        const farmtest::RunResult run =
            RunProgram(QStringLiteral("JobHubServer"), {QString::fromLatin1(option)}, m_env, 20000);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.standardOutput.startsWith("Usage: JobHubServer "))
            << run.standardOutput.toStdString();
        EXPECT_TRUE(run.standardOutput.contains("--discoveryport"));
        // The work folder is new for this test and neither option may create a log, so this holds
        // after both rounds.
        EXPECT_FALSE(QFile::exists(TodaysLog(m_workDir))) << "no server was created";
    }
}

// --- the settings document across a run ----------------------------------------------------

// Another program changing the settings document while the server runs, as the console's
// Preferences do: load it, set values, save it.
void WriteAsConsole(const QString& workDir, const std::function<void(ServerSettings&)>& change) {
    // Loading first means the change is applied on top of what the document holds at that moment,
    // including anything the server wrote meanwhile.
    ServerSettings console;
    console.Load(workDir);
    change(console);
    // ASSERT leaves only this function, which is why it returns void. The steps of a settings case
    // reach the test through ASSERT_NO_FATAL_FAILURE, which stops it there.
    ASSERT_TRUE(console.Save()) << console.LastError().toStdString();
}

QString SettingsPath(const QString& workDir) {
    return workDir + QStringLiteral("/Server_Settings.fhx");
}

// The values the document holds (the defaults when it is missing).
struct Stored {
    quint16 port = 0;
    QString bin;
    QString language;
};

// Each call loads into a new ServerSettings, so CommandSetsBin can call it repeatedly to watch for
// a change.
Stored StoredSettings(const QString& workDir) {
    ServerSettings stored;
    stored.Load(workDir);
    return {stored.Port(), stored.RenderBinFolder(), stored.Language()};
}

// Each settings case is run once with each of these, so both ways out must leave the same
// document.
enum class StopBy { Sigterm, ServerTerminate };

// One server run of the table below: the values each side uses, and the server.
struct SettingsRun {
    QProcessEnvironment env;
    QString workDir;
    quint16 filePort = 0;     // in the document before the start
    quint16 givenPort = 0;    // --port, where the case gives one
    quint16 consolePort = 0;  // what the other program writes
    quint16 listening = 0;    // the port the server listens on
    // Three different folders, one per writer: the document before the start, the text command,
    // and the other program. The one found at the end tells whose write survived.
    QString startBin, commandBin, consoleBin;
    ProgramRun server;

    void ConsoleSetsLanguage() {
        WriteAsConsole(workDir, [](ServerSettings& s) { s.SetLanguage(QStringLiteral("german")); });
    }
    void ConsoleSetsPort() {
        // This changes the document only. The running server is still reached on listening, which
        // Stop uses afterwards.
        WriteAsConsole(workDir, [this](ServerSettings& s) { s.SetPort(consolePort); });
    }
    void ConsoleSetsBin() {
        WriteAsConsole(workDir, [this](ServerSettings& s) { s.SetRenderBinFolder(consoleBin); });
    }
    // The text command from a loopback administrator; it is done when the document shows it.
    void CommandSetsBin() {
        farmtest::TestPeer admin;
        ASSERT_TRUE(admin.Connect(listening));
        ASSERT_TRUE(admin.Handshake(QStringLiteral("admin")));
        ASSERT_TRUE(admin.SendCommand(QStringLiteral("SetRenderBinPath ") + commandBin));
        // Sending the command does not mean it has been carried out. Waiting for the document
        // fixes the order of writes: without it, a ConsoleSetsBin that follows could be
        // overwritten by the server's late write, and "later" would mean nothing.
        ASSERT_TRUE(farmtest::WaitUntil([&] { return StoredSettings(workDir).bin == commandBin; }));
    }
    void Stop(StopBy stop) {
        // The server asks who holds the other end of a loopback administrator's socket: the
        // stopper stays connected until the server closes it.
        farmtest::TestPeer stopper;
        if (stop == StopBy::Sigterm) {
            ASSERT_EQ(::kill(pid_t(server.Pid()), SIGTERM), 0);
        } else {
            // Connects to the port the server was started with, whatever port the document names
            // by now.
            ASSERT_TRUE(stopper.Connect(listening));
            ASSERT_TRUE(stopper.Handshake(QStringLiteral("stopper")));
            ASSERT_TRUE(stopper.Send(fhnr::SERVER_TERMINATE));
        }
        int exitCode = -1;
        ASSERT_TRUE(server.WaitForExit(&exitCode, 30000))
            << ReadFile(TodaysLog(workDir)).toStdString();
        EXPECT_EQ(exitCode, 0) << server.Output().toStdString();
    }
};

// The order of the values matters: the test uses them as indexes into its ports and bins arrays,
// so a new value needs its place in the array as well.
enum class PortFrom { File, Given, Console };
enum class BinFrom { Start, Command, Console };

// One row of the table: how the server is started, what happens while it runs, and what must be
// left after the stop. With documentKept false, the port, language and bin of the row are not
// compared.
struct SettingsCase {
    const char* name;
    bool givePort;
    std::function<void(SettingsRun&)> duringRun;
    bool documentKept;  // the document exists after the stop
    PortFrom port;
    const char* language;
    BinFrom bin;
    const char* logLine;  // a line the server log must hold, or nullptr
};

// Measured before: the stop wrote back the port, language and render bin the server had
// loaded (or set), so every change made in the document during the run was lost, and a
// removed or damaged document was replaced without a word.
TEST(DesktopServerSettings, TheStopKeepsWhatOthersWroteAndWritesOnlyItsOwnChanges) {
    const SettingsCase cases[] = {
        {"the console changed the language", false, [](SettingsRun& r) { r.ConsoleSetsLanguage(); },
         true, PortFrom::File, "german", BinFrom::Start, nullptr},
        {"the console changed the port", false, [](SettingsRun& r) { r.ConsoleSetsPort(); }, true,
         PortFrom::Console, "system", BinFrom::Start, nullptr},
        {"the server was given --port", true, [](SettingsRun& r) { r.ConsoleSetsLanguage(); }, true,
         PortFrom::Given, "german", BinFrom::Start, nullptr},
        {"SetRenderBinPath during the run", false,
         [](SettingsRun& r) {
             // Two writers change different values here, and both must survive: the language from
             // the console and the render bin from the server.
             r.ConsoleSetsLanguage();
             r.CommandSetsBin();
         },
         true, PortFrom::File, "german", BinFrom::Command, nullptr},
        {"the document was removed during the run", false,
         [](SettingsRun& r) { ASSERT_TRUE(QFile::remove(SettingsPath(r.workDir))); }, false,
         PortFrom::File, "system", BinFrom::Start,
         "was removed while in use; not writing it again with the values read before"},
        {"the document was damaged during the run", false,
         [](SettingsRun& r) {
             // Truncating discards the valid document. The row still expects the port and bin from
             // before the start, so a readable document with those values must be back after the
             // stop.
             QFile file(SettingsPath(r.workDir));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             // The QFile's destructor flushes and closes it at the end of the lambda, before the
             // stop begins.
             file.write("not a settings document");
         },
         true, PortFrom::File, "system", BinFrom::Start, "Server settings damaged"},
        {"both changed the port: the console's later change wins", true,
         [](SettingsRun& r) { r.ConsoleSetsPort(); }, true, PortFrom::Console, "system",
         BinFrom::Start, nullptr},
        {"both changed the render bin: the server's later command wins", false,
         [](SettingsRun& r) {
             r.ConsoleSetsBin();
             r.CommandSetsBin();
         },
         true, PortFrom::File, "system", BinFrom::Command, nullptr},
        {"both changed the render bin: the console's later change wins", false,
         [](SettingsRun& r) {
             // The same two steps as in the row above, in reverse order; only the order decides
             // which bin is expected.
             r.CommandSetsBin();
             r.ConsoleSetsBin();
         },
         true, PortFrom::File, "system", BinFrom::Console, nullptr},
    };
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Numbers the environment folders below the shared root, so no run sees another's log or
    // document. Nine cases with two stops each give folders 1 to 18; the damaged document, sixth
    // in the table, uses 11 and 12.
    int runNumber = 0;
    for (const SettingsCase& c : cases) {
        for (StopBy stop : {StopBy::Sigterm, StopBy::ServerTerminate}) {
            SCOPED_TRACE(std::string(c.name) + (stop == StopBy::Sigterm
                                                    ? ", stopped by SIGTERM"
                                                    : ", stopped by SERVER_TERMINATE"));
            SettingsRun run;
            run.env = IsolatedEnvironment(root.filePath(QString::number(++runNumber)));
            run.workDir = run.env.value(QStringLiteral("JOBHUB_WORKDIR"));
            run.filePort = farmtest::FreePort();
            run.givenPort = farmtest::FreePort();
            run.consolePort = farmtest::FreePort();
            run.startBin = root.filePath(QStringLiteral("start-bin"));
            run.commandBin = root.filePath(QStringLiteral("command-bin"));
            run.consoleBin = root.filePath(QStringLiteral("console-bin"));
            // Written before the start, so the server loads these values. The language is left
            // alone, which is why rows where nobody changes it expect "system".
            WriteAsConsole(run.workDir, [&run](ServerSettings& s) {
                s.SetPort(run.filePort);
                s.SetRenderBinFolder(run.startBin);
            });

            QStringList arguments{QStringLiteral("--discoveryport"),
                                  QString::number(farmtest::FreePort()), QStringLiteral("--local")};
            if (c.givePort) arguments << QStringLiteral("--port") << QString::number(run.givenPort);
            // With --port the server listens there although the document names filePort; the peers
            // in CommandSetsBin and Stop depend on this value.
            run.listening = c.givePort ? run.givenPort : run.filePort;
            ASSERT_TRUE(run.server.Start(QStringLiteral("JobHubServer"), arguments, run.env));
            ASSERT_TRUE(run.server.WaitForOutput(kRunning, 20000))
                << run.server.Output().toStdString();
            // A failed ASSERT inside the step would only end that step; this wrapper ends the
            // whole test instead of going on to judge a half-made change.
            ASSERT_NO_FATAL_FAILURE(c.duringRun(run));
            ASSERT_NO_FATAL_FAILURE(run.Stop(stop));

            const QString log = ReadFile(TodaysLog(run.workDir));
            if (c.logLine) {
                EXPECT_TRUE(log.contains(QLatin1String(c.logLine))) << log.toStdString();
            }
            const bool exists = QFile::exists(SettingsPath(run.workDir));
            EXPECT_EQ(exists, c.documentKept);
            // Loading a missing document would yield defaults, and comparing those would only add
            // misleading failures after the check above.
            if (!exists || !c.documentKept) continue;
            const Stored stored = StoredSettings(run.workDir);
            // Same order as PortFrom, and bins as BinFrom. For the row "the server was given
            // --port", PortFrom::Given is 1 and picks givenPort, while BinFrom::Start is 0 and
            // picks startBin.
            const quint16 ports[] = {run.filePort, run.givenPort, run.consolePort};
            const QString bins[] = {run.startBin, run.commandBin, run.consoleBin};
            EXPECT_EQ(stored.port, ports[int(c.port)]);
            EXPECT_EQ(stored.language.toStdString(), c.language);
            EXPECT_EQ(stored.bin.toStdString(), bins[int(c.bin)].toStdString());
        }
    }
}

}  // namespace

// The worker's command line, its print routine and its connect loop's exits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>

#include "FarmTestSupport/LogFileRows.h"
#include "FarmTestSupport/OtherUser.h"
#include "NodeRenderer/PrintMessage.h"
#include "NodeRenderer/RunWorker.h"
#include "ScriptedAgent.h"

using namespace noderenderer;

namespace {

WorkerSettings Parse(const QStringList& args) {
    WorkerSettings s;
    s.workspaceFolder = QStringLiteral("/default/");
    ParseWorkerOptions(QStringList{"/bin/NodeRenderer"} + args, &s);
    return s;
}

}  // namespace

TEST(WorkerOptions, PortOptionNamesAndValues) {
    const struct {
        QStringList args;
        unsigned short port;
    } cases[] = {
        {{"-port", "5000"}, 5000},
        {{"--port", "5000"}, 5000},
        {{"---port", "5000"}, 5000},
        {{"--PORT", "5000"}, 5000},
        {{"/port", "5000"}, 0},       // a slash never starts an option
        {{"port", "5000"}, 0},        // nor does a letter
        {{"--port", "70000"}, 4464},  // low 16 bits
        {{"--port", "abc"}, 0},
        {{"--port", "12ab"}, 12},
        {{"--port", "1", "--port", "2"}, 2},  // the last one wins
        {{"--host", "otherhost", "--local", "--port", "7"}, 7},
        {{}, 0},
        {{"--port"}, 0},  // no value: ignored
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.args).port, c.port) << c.args.join(' ').toStdString();
}

TEST(WorkerOptions, FoldersLocaleFlagsAndHelp) {
    const WorkerSettings s = Parse({"--root", "/Data/Tes", "--workspace", "/w", "--LOG",
                                    "/tmp/L.txt", "--locale", "de_DE", "-hangtest"});
    EXPECT_EQ(s.rootFolder, "/Data/Tes");  // values keep their case
    EXPECT_EQ(s.workspaceFolder, "/w/agent_data/");
    EXPECT_EQ(s.logFile, "/tmp/L.txt");
    EXPECT_EQ(s.locale, "de_DE");
    EXPECT_TRUE(s.hangTest);
    EXPECT_FALSE(s.help);
    EXPECT_EQ(s.host, "localhost");

    const WorkerSettings d = Parse({});
    EXPECT_EQ(d.rootFolder, "./");
    EXPECT_EQ(d.workspaceFolder, "/default/");
    EXPECT_FALSE(d.hangTest);

    EXPECT_EQ(Parse({"--locale", QString(40, 'x')}).locale.size(), kLocaleBufferSize - 1);
    EXPECT_TRUE(Parse({"--port", "1", "--help"}).help);
    EXPECT_TRUE(Parse({"-?"}).help);
    EXPECT_TRUE(DefaultWorkspaceFolder().endsWith("/Tessaril NodeRenderer/"));
    EXPECT_FALSE(DefaultWorkspaceFolder().contains("agent_data"));
}

TEST(PrintMessage, LogLineIsYearDayMonthAndKeepsPercentSigns) {
    const QDateTime t(QDate(2012, 4, 25), QTime(14, 3, 7, 125), Qt::UTC);
    EXPECT_EQ(FormatLogLine("hello", t), "[2012/25/04:14:03:07.125] : hello\n");

    QTemporaryDir dir;
    const QString log = dir.filePath("worker.log");
    SetPrintLogFile(log);
    EXPECT_EQ(PrintMessage("folder %s\r", "C:/100%done/%s"), 0);
    SetPrintLogFile(dir.filePath("missing/folder/worker.log"));
    EXPECT_EQ(PrintMessage("unlogged\n"), -1);
    SetPrintLogFile(QString());
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString line = QString::fromLocal8Bit(f.readAll());
    EXPECT_TRUE(line.endsWith("] : folder C:/100%done/%s\r\n")) << line.toStdString();
    EXPECT_TRUE(line.startsWith("[")) << line.toStdString();
}

// Measured before: the worker opened its --log by name with fopen "a+", so the agent's user
// (root) appended every message to whatever a link in a folder others may write led to, wrote
// into another user's file there, and wrote into a FIFO put in the log's place (which holds the
// worker for ever once the pipe's buffer is full and nobody reads it).
TEST(PrintMessage, TheLogIsNeverWrittenThroughALinkOrIntoAnotherUsersFile) {
    farmtest::CheckLogFileRows([](const QString& log) { SetPrintLogFile(log); },
                               [](const char* text) { return PrintMessage("%s", text); },
                               "NodeRenderer: The --log file is not written: ");
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "the rows of another user need root";
}

TEST(RunWorker, ExitCodesForEachWayItEnds) {
    QTemporaryDir dir;
    const QString root = QStringLiteral(TESRENDER_DATA_DIR);
    WorkerTimings fast;
    fast.connectPauseMs = 10;
    fast.connectGiveUpMs = 300;
    fast.connectTimeoutMs = 200;

    WorkerSettings s;
    s.workspaceFolder = dir.path() + "/";

    // Root data missing: -2 before any connection attempt.
    s.rootFolder = dir.filePath("no-root");
    EXPECT_EQ(RunWorker(s, fast), WORKER_EXIT_NO_ROOT_DATA);

    // Nobody listening: gives up with -3.
    s.rootFolder = root;
    {
        ScriptedAgent closed;  // its port is known free; nobody accepts on a closed listener
        s.port = closed.Port();
    }
    EXPECT_EQ(RunWorker(s, fast), WORKER_EXIT_CONNECTION_FAILED);
}

// Measured before: the worker made and swept its workspace by name wherever it was, so with the
// workspace below a folder another user may write (--workspace in /tmp, or the agent's user
// started with another user's home), that user's link in the place of agent_data had root's
// folders swept and the clients' scene and texture bytes written where the link led.
TEST(RunWorker, AWorkspaceWhoseWayAnotherUserMayChangeIsRefusedBeforeAnythingIsWritten) {
    const QString session = QStringLiteral("6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f");
    const struct {
        const char* name;
        bool needsRoot;
        // Makes the folder that is to hold agent_data (at above), with victim a folder of this
        // user's holding a session folder.
        std::function<void(const QString& above, const QString& victim)> plant;
        const char* said;
    } cases[] = {
        {"a folder of this user that others may write", false,
         [](const QString& above, const QString&) {
             ASSERT_TRUE(farmtest::MakeFolderOf(::geteuid(), above, 0777));
         },
         "mode 0777"},
        {"a folder of another user", true,
         [](const QString& above, const QString&) {
             ASSERT_TRUE(farmtest::MakeFolderOf(farmtest::kOtherUid, above, 0755));
         },
         "uid 65534"},
        {"another user's link in a sticky folder where agent_data belongs", true,
         [](const QString& above, const QString& victim) {
             ASSERT_TRUE(farmtest::MakeFolderOf(::geteuid(), above, 01777));
             const QByteArray link = QFile::encodeName(above + "/agent_data");
             ASSERT_TRUE(farmtest::RunAs(farmtest::kOtherUid, farmtest::kOtherGid, [&] {
                 return ::symlink(QFile::encodeName(victim).constData(), link.constData()) == 0;
             }));
         },
         "agent_data"},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !farmtest::RunningAsRoot()) continue;
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString victim = dir.filePath("victim");
        ASSERT_TRUE(farmtest::MakeFolderOf(::geteuid(), victim + "/" + session, 0700));
        ASSERT_TRUE(
            farmtest::MakeFileOf(::geteuid(), victim + "/" + session + "/kept", "kept", 0600));
        const QString above = dir.filePath("shared");
        c.plant(above, victim);
        if (::testing::Test::HasFatalFailure()) return;

        WorkerSettings s;
        s.rootFolder = QStringLiteral(TESRENDER_DATA_DIR);
        s.workspaceFolder = above + "/agent_data/";
        WorkerTimings fast;  // a worker that goes on gives up on connecting at once
        fast.connectPauseMs = 10;
        fast.connectGiveUpMs = 100;
        fast.connectTimeoutMs = 50;
        ::testing::internal::CaptureStdout();
        const int code = RunWorker(s, fast);
        const std::string said = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(code, WORKER_EXIT_WORKSPACE_REFUSED);
        EXPECT_NE(said.find("Unable to use the workspace"), std::string::npos) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(farmtest::FileBytes(victim + "/" + session + "/kept"), "kept");
        EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{session});
    }
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "the rows of another user need root";
}

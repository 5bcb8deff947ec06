// The worker's command line, its print routine and its connect loop's exits.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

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

// The real desktop server whose standard output is a pipe nobody reads (a parent that stopped
// reading it, a terminal on hold): it still starts, writes every record to its log file and
// stops when told to, whether the pipe filled while it ran or was full before it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"

namespace {

using farmtest::TestPeer;

// Far more log lines than the pipe holds.
constexpr int kCommands = 20000;
constexpr int kPipeBytes = 4096;
constexpr int kHandledWaitMs = 120000;
// Generous for a loaded machine; a server that waits for the pipe's reader never exits.
constexpr int kExitWaitMs = 60000;

struct Case {
    const char* name;
    bool fullAtStart;  // the pipe is full before the server prints its banner
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class UnreadOutputE2E : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_EQ(::pipe2(m_pipe, O_CLOEXEC), 0);
        ::fcntl(m_pipe[1], F_SETPIPE_SZ, kPipeBytes);
    }
    void TearDown() override {
        m_server.Kill();  // a server still waiting for the reader
        for (int fd : m_pipe)
            if (fd >= 0) ::close(fd);
    }
    QTemporaryDir m_root;
    int m_pipe[2] = {-1, -1};
    farmtest::ProgramRun m_server;
};

TEST_P(UnreadOutputE2E, TheServerLogsEveryCommandAndStopsWhileNobodyReadsItsOutput) {
    if (GetParam().fullAtStart) {
        const QByteArray fill(::fcntl(m_pipe[1], F_GETPIPE_SZ), 'f');
        ASSERT_EQ(::write(m_pipe[1], fill.constData(), size_t(fill.size())), fill.size());
    }
    const QProcessEnvironment env = farmtest::IsolatedEnvironment(m_root.path());
    const int output = m_pipe[1];
    m_server.SetChildSetup([output] { ::dup2(output, STDOUT_FILENO); });
    const std::uint16_t port = farmtest::FreePort();
    ASSERT_TRUE(m_server.Start(
        QStringLiteral("JobHubServer"),
        {QStringLiteral("--port"), QString::number(port), QStringLiteral("--discoveryport"),
         QString::number(farmtest::FreePort()), QStringLiteral("--local")},
        env));
    ASSERT_TRUE(farmtest::WaitUntil(
        [&] {
            TestPeer probe;
            return probe.Connect(port, 200) && probe.Handshake(QStringLiteral("probe"));
        },
        30000, 20))
        << "the server did not start: " << m_server.Output().toStdString();

    // Commands that each log a record of their own, then a barrier: all are handled.
    TestPeer client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Handshake(QStringLiteral("flooder")));
    ASSERT_TRUE(client.SendRaw(farmtest::LoggedCommands(kCommands)));
    ASSERT_TRUE(client.Sync(kHandledWaitMs));

    TestPeer stopper;
    ASSERT_TRUE(stopper.Connect(port));
    ASSERT_TRUE(stopper.Handshake(QStringLiteral("stopper")));
    ASSERT_TRUE(stopper.Send(fhnr::SERVER_TERMINATE));
    int exitCode = -1;
    ASSERT_TRUE(m_server.WaitForExit(&exitCode, kExitWaitMs))
        << "the stop waited for the reader of standard output";
    EXPECT_EQ(exitCode, 0) << m_server.Output().toStdString();

    const QStringList records = farmtest::ServerLogRecords(m_root.path() + QStringLiteral("/work"));
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records.last().endsWith(QStringLiteral(", LM_STARTUP, ServerLog, , , stop log")))
        << records.last().toStdString();
    EXPECT_EQ(records.filter(QStringLiteral(", CLIENT_MONITOR: Clear flags ")).size(), kCommands);
    EXPECT_TRUE(records.filter(QStringLiteral("log records were lost")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Pipes, UnreadOutputE2E,
                         ::testing::Values(Case{"FilledWhileRunning", false},
                                           Case{"FullBeforeTheStart", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

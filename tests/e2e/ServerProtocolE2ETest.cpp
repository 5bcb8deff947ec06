// The real desktop server speaking its protocol: handshakes, faulty peers, and one task from
// submission through a test agent to its result in the render bin, or to its failure when the
// agent goes away mid-render.
#include <gtest/gtest.h>

#include <QDate>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>

#include "LocalServerE2E.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

// GoogleTest builds a new fixture for every test, so SetUp gives each one a server of its own, and
// TaskRoad inherits that. The port, the environment and the server process come from the base
// class.
class ServerProtocolE2E : public LocalServerE2E {
protected:
    void SetUp() override { StartServer(); }
    // Files named name anywhere under the isolated home.
    QStringList FindUnderHome(const QString& name) {
        QStringList found;
        // The name is used as a wildcard filter. Since the whole home is searched, a second copy
        // of a picture would show up as a second entry; no match gives an empty list.
        QDirIterator it(m_env.value(QStringLiteral("HOME")), {name}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) found << it.next();
        return found;
    }
};

TEST_F(ServerProtocolE2E, HandshakesAndFaultyPeers) {
    // Connected before the faulty peers, so that its Sync at the end shows that their errors did
    // not disturb an accepted connection.
    auto bystander = Peer(QStringLiteral("bystander"));

    TestPeer old;
    ASSERT_TRUE(old.Connect(m_port));
    // The refused version and the second attempt share one socket: there is no new Connect between
    // them, so the second handshake succeeds only if the server kept the connection after refusing
    // it.
    EXPECT_TRUE(old.Handshake(QStringLiteral("old"), 0x01000000, fhnr::CLIENT_CONNECT_REFUSED));
    EXPECT_TRUE(old.Handshake(QStringLiteral("old, retrying")));
    EXPECT_TRUE(old.Sync()) << "a refused connection stays open";

    TestPeer eager;
    ASSERT_TRUE(eager.Connect(m_port));
    // The command is the very first packet on this connection; the log check below expects it as
    // CLIENT_CMD_STRING.
    ASSERT_TRUE(eager.SendCommand(QStringLiteral("ConnectionFlush")));
    EXPECT_TRUE(eager.WaitClosed()) << "nothing before CLIENT_CONNECT";

    TestPeer noisy;
    ASSERT_TRUE(noisy.Connect(m_port));
    // The handshake comes first so that the close that follows is due to the announced length and
    // not to a missing CLIENT_CONNECT.
    ASSERT_TRUE(noisy.Handshake(QStringLiteral("noisy")));
    fhnr::PacketHeader huge(fhnr::CLIENT_CMD_SETRESOURCEDATA);
    // 0xFFFFFFFF is 4294967295 bytes, one short of 4 GiB. Only the header is sent, so the server
    // has to close on the length alone; if it waited for the payload, WaitClosed would fail.
    huge.dataLength = 0xFFFFFFFFu;
    ASSERT_TRUE(noisy.SendRaw(huge.ToBytes()));
    EXPECT_TRUE(noisy.WaitClosed()) << "a 4 GiB announcement";

    EXPECT_TRUE(bystander->Sync());

    // The daily log has the records of these connections.
    const QString log = CaughtUpLog();
    // The client's port follows the colon and differs from run to run, so the match ends there.
    EXPECT_TRUE(log.contains(QStringLiteral(", LM_TRACE, bystander (127.0.0.1:")))
        << log.toStdString();
    EXPECT_TRUE(
        log.contains(QStringLiteral("Refused connection - invalid packet version (0x01000000)")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        ", , CLIENT_CMD_STRING before an accepted CLIENT_CONNECT - closing connection")));
    EXPECT_TRUE(log.contains(QStringLiteral(", LM_WARNING, 127.0.0.1:")));
}

// Adds the submitting side of a task. The two member ids serve a test with a single task; a test
// that submits several makes its own, so that no session or task id is used twice.
class TaskRoad : public ServerProtocolE2E {
protected:
    // A session and one task for a tesrender agent, with session and task data of the size.
    void Submit(TestPeer& client, const fhnr::Uuid& session, const fhnr::Uuid& task,
                const QString& description, int dataBytes = 4) {
        // The packets go from the session to its data, then the task and its data, and EXECUTETASK
        // last, so everything the agent needs is on its way before the task may run.
        ASSERT_TRUE(
            client.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("e2e")));
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                                fhnr::EncodeCounted("tesrender", QByteArray(dataBytes, 's'))));
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                                fhnr::EncodeText(description)));
        // Session data is filled with 's' and task data with 't', so a mix-up of the two shows in
        // the comparison on the agent's side.
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                                fhnr::EncodeCounted("snapshot", QByteArray(dataBytes, 't'))));
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                                fhnr::EncodeText("tesrender")));
        // Works as a barrier: when Submit returns, the server has handled the packets above.
        ASSERT_TRUE(client.Sync());
    }
    const fhnr::Uuid m_session = fhnr::Uuid::createUuid();
    const fhnr::Uuid m_task = fhnr::Uuid::createUuid();
};

// Small data is held in memory until stored; from 1 MiB on it is written to disk as it
// arrives: either way the agent gets it whole, and the result reaches the render bin and the
// client whole.
TEST_F(TaskRoad, DataAndResultsReachTheAgentTheRenderBinAndTheClient) {
    // Both sides of the 1 MiB limit (1048576 bytes): 4 and 200000 lie below it, 2097155 and
    // 3145735 above. The odd 3 and 7 bytes leave an incomplete last block, so a lost tail is
    // noticed.
    const struct {
        const char* name;
        int dataBytes;
        int resultBytes;
    } cases[] = {
        {"held in memory", 4, 200000},
        {"written as it arrives", (2 << 20) + 3, (3 << 20) + 7},
    };
    auto monitor = Peer(QStringLiteral("console"));
    // Set before any task exists, so that no status is missed.
    ASSERT_TRUE(monitor->SetMonitorFlags(fhnr::MONITOR_FLAG_TASK | fhnr::MONITOR_FLAG_SERVER));
    TestPeer agent;
    ASSERT_TRUE(agent.Connect(m_port));
    ASSERT_TRUE(agent.RegisterAgent(QStringLiteral("node"), QStringLiteral("tesrender")));
    auto client = Peer(QStringLiteral("submitter"));
    int frame = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fhnr::Uuid session = fhnr::Uuid::createUuid();
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        // Gives frame0001.png, then frame0002.png. A new name per case keeps the search of the
        // render bin down to one hit.
        const QString picture = QStringLiteral("frame%1.png").arg(++frame, 4, 10, QLatin1Char('0'));
        Submit(*client, session, task, QStringLiteral("e2eshots\\") + picture, c.dataBytes);

        fhnr::Packet packet;
        QString text;
        QByteArray data;
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA, &packet, 20000));
        ASSERT_TRUE(fhnr::DecodeCounted(packet.payload, &text, &data));
        EXPECT_EQ(data, QByteArray(c.dataBytes, 's'));
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &packet, 20000));
        ASSERT_EQ(packet.header.taskID, task);
        // The task data arrives inside the execute packet, while the session data came in a packet
        // of its own before it.
        ASSERT_TRUE(fhnr::DecodeCounted(packet.payload, &text, &data));
        EXPECT_EQ(data, QByteArray(c.dataBytes, 't'));

        const QByteArray result(c.resultBytes, '\x7F');
        ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKSTARTED, session, task, 1));
        ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKRESULT, session, task, 0, result));
        ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKCOMPLETED, session, task));
        // The acknowledgement and the monitor's event are awaited before the result is requested
        // and the file is read, so both checks look at a finished task.
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
        ASSERT_TRUE(monitor->WaitFor(fhnr::STATUS_TASK_COMPLETED));

        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_REQTASKRESULT, session, task, 0));
        ASSERT_TRUE(client->WaitFor(fhnr::STATUS_TASK_RESULT, &packet));
        EXPECT_EQ(packet.payload, result);

        const QStringList inBin = FindUnderHome(picture);
        ASSERT_EQ(inBin.size(), 1) << inBin.join(QLatin1Char(' ')).toStdString();
        // The backslash in the description has become a folder in the render bin.
        EXPECT_TRUE(inBin.first().contains(QStringLiteral("/e2eshots/")));
        QFile file(inBin.first());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), result);
    }
}

TEST_F(TaskRoad, AgentLeavingMidRenderFailsTheTaskWithItsReason) {
    auto monitor = Peer(QStringLiteral("console"));
    ASSERT_TRUE(monitor->SetMonitorFlags(fhnr::MONITOR_FLAG_TASK));
    TestPeer agent;
    ASSERT_TRUE(agent.Connect(m_port));
    ASSERT_TRUE(agent.RegisterAgent(QStringLiteral("node"), QStringLiteral("tesrender")));
    auto client = Peer(QStringLiteral("submitter"));
    Submit(*client, m_session, m_task, QStringLiteral("e2eshots\\frame0002.png"));
    ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, nullptr, 20000));
    ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKSTARTED, m_session, m_task, 1));
    // Makes sure the server has seen the start; otherwise the close could overtake it and the task
    // would not fail in mid-render.
    ASSERT_TRUE(monitor->WaitFor(fhnr::STATUS_TASK_STARTED));
    agent.Close();

    fhnr::Packet failed;
    ASSERT_TRUE(monitor->WaitFor(fhnr::EVENT_TASK_FAILED, &failed));
    QString text;
    ASSERT_TRUE(fhnr::DecodeText(failed.payload, &text));
    // More text may follow the bar, so only the reason before it is compared.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Agent connection lost|"))) << text.toStdString();

    // The event reached the monitor; this asks for the stored record, which must carry the same
    // reason.
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_REQTASKLIST, {}, m_task));
    fhnr::Packet record;
    ASSERT_TRUE(client->WaitFor(fhnr::INFO_TASK_DETAILS, &record));
    ASSERT_TRUE(fhnr::DecodeText(record.payload, &text));
    EXPECT_TRUE(text.contains(QStringLiteral("#Status@Failed"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("#ErrorMessage@Agent connection lost")))
        << text.toStdString();
}

}  // namespace

TEST_F(ServerProtocolE2E, KeepsServingAfterTheProcessIsStoppedAndContinued) {
    auto before = Peer(QStringLiteral("before"));
    // Ctrl-Z and fg, or a debugger attaching, interrupt the server's network wait.
    const pid_t pid = static_cast<pid_t>(m_server.Pid());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const QString status = QStringLiteral("/proc/%1/stat").arg(pid);
    ASSERT_TRUE(farmtest::WaitUntil(
        [&] {
            QFile stat(status);
            // The state letter follows the program name in parentheses, as in "1234 (name) T 1"; T
            // means stopped. The file is opened anew at each poll to get the current state.
            return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") T ");
        },
        10000));
    // Sent only once the stop is confirmed, because SIGCONT discards a stop signal that is still
    // pending and the server would then never have been interrupted.
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(before->Sync()) << "a connection made before the stop is still served";
    auto after = Peer(QStringLiteral("after"));
    EXPECT_TRUE(after->Sync()) << "a new connection is served";
}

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

class ServerProtocolE2E : public LocalServerE2E {
protected:
    void SetUp() override { StartServer(); }
    // Files named name anywhere under the isolated home.
    QStringList FindUnderHome(const QString& name) {
        QStringList found;
        QDirIterator it(m_env.value(QStringLiteral("HOME")), {name}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) found << it.next();
        return found;
    }
};

TEST_F(ServerProtocolE2E, HandshakesAndFaultyPeers) {
    auto bystander = Peer(QStringLiteral("bystander"));

    TestPeer old;
    ASSERT_TRUE(old.Connect(m_port));
    EXPECT_TRUE(old.Handshake(QStringLiteral("old"), 0x01000000, fhnr::CLIENT_CONNECT_REFUSED));
    EXPECT_TRUE(old.Handshake(QStringLiteral("old, retrying")));
    EXPECT_TRUE(old.Sync()) << "a refused connection stays open";

    TestPeer eager;
    ASSERT_TRUE(eager.Connect(m_port));
    ASSERT_TRUE(eager.SendCommand(QStringLiteral("ConnectionFlush")));
    EXPECT_TRUE(eager.WaitClosed()) << "nothing before CLIENT_CONNECT";

    TestPeer noisy;
    ASSERT_TRUE(noisy.Connect(m_port));
    ASSERT_TRUE(noisy.Handshake(QStringLiteral("noisy")));
    fhnr::PacketHeader huge(fhnr::CLIENT_CMD_SETRESOURCEDATA);
    huge.dataLength = 0xFFFFFFFFu;
    ASSERT_TRUE(noisy.SendRaw(huge.ToBytes()));
    EXPECT_TRUE(noisy.WaitClosed()) << "a 4 GiB announcement";

    EXPECT_TRUE(bystander->Sync());

    // The daily log has the records of these connections.
    const QString log = TodaysLog();
    EXPECT_TRUE(log.contains(QStringLiteral(", LM_TRACE, bystander (127.0.0.1:")))
        << log.toStdString();
    EXPECT_TRUE(
        log.contains(QStringLiteral("Refused connection - invalid packet version (0x01000000)")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        ", , CLIENT_CMD_STRING before an accepted CLIENT_CONNECT - closing connection")));
    EXPECT_TRUE(log.contains(QStringLiteral(", LM_WARNING, 127.0.0.1:")));
}

class TaskRoad : public ServerProtocolE2E {
protected:
    void Submit(TestPeer& client, const QString& description) {
        ASSERT_TRUE(
            client.Send(fhnr::CLIENT_CMD_CREATESESSION, m_session, {}, 0, fhnr::EncodeText("e2e")));
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, m_session, {}, 0,
                                fhnr::EncodeCounted("tesrender", QByteArray("SESSION"))));
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_CREATETASK, m_session, m_task, 0,
                                fhnr::EncodeText(description)));
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_SETTASKDATA, m_session, m_task, 0,
                                fhnr::EncodeCounted("snapshot", QByteArray("TASK"))));
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_EXECUTETASK, m_session, m_task, 0,
                                fhnr::EncodeText("tesrender")));
        ASSERT_TRUE(client.Sync());
    }
    const fhnr::Uuid m_session = fhnr::Uuid::createUuid();
    const fhnr::Uuid m_task = fhnr::Uuid::createUuid();
};

TEST_F(TaskRoad, ResultReachesTheRenderBinAndTheClient) {
    auto monitor = Peer(QStringLiteral("console"));
    ASSERT_TRUE(monitor->SetMonitorFlags(fhnr::MONITOR_FLAG_TASK | fhnr::MONITOR_FLAG_SERVER));
    TestPeer agent;
    ASSERT_TRUE(agent.Connect(m_port));
    ASSERT_TRUE(agent.RegisterAgent(QStringLiteral("node"), QStringLiteral("tesrender")));
    auto client = Peer(QStringLiteral("submitter"));
    Submit(*client, QStringLiteral("e2eshots\\frame0001.png"));

    fhnr::Packet execute;
    ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &execute, 20000));
    ASSERT_EQ(execute.header.taskID, m_task);
    const QByteArray picture(200000, '\x7F');
    ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKSTARTED, m_session, m_task, 1));
    ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKRESULT, m_session, m_task, 0, picture));
    ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKCOMPLETED, m_session, m_task));
    ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
    ASSERT_TRUE(monitor->WaitFor(fhnr::STATUS_TASK_COMPLETED));

    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_REQTASKRESULT, m_session, m_task, 0));
    fhnr::Packet result;
    ASSERT_TRUE(client->WaitFor(fhnr::STATUS_TASK_RESULT, &result));
    EXPECT_EQ(result.payload, picture);

    const QStringList inBin = FindUnderHome(QStringLiteral("frame0001.png"));
    ASSERT_EQ(inBin.size(), 1) << inBin.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(inBin.first().contains(QStringLiteral("/e2eshots/")));
    QFile file(inBin.first());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), picture);
}

TEST_F(TaskRoad, AgentLeavingMidRenderFailsTheTaskWithItsReason) {
    auto monitor = Peer(QStringLiteral("console"));
    ASSERT_TRUE(monitor->SetMonitorFlags(fhnr::MONITOR_FLAG_TASK));
    TestPeer agent;
    ASSERT_TRUE(agent.Connect(m_port));
    ASSERT_TRUE(agent.RegisterAgent(QStringLiteral("node"), QStringLiteral("tesrender")));
    auto client = Peer(QStringLiteral("submitter"));
    Submit(*client, QStringLiteral("e2eshots\\frame0002.png"));
    ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, nullptr, 20000));
    ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKSTARTED, m_session, m_task, 1));
    ASSERT_TRUE(monitor->WaitFor(fhnr::STATUS_TASK_STARTED));
    agent.Close();

    fhnr::Packet failed;
    ASSERT_TRUE(monitor->WaitFor(fhnr::EVENT_TASK_FAILED, &failed));
    QString text;
    ASSERT_TRUE(fhnr::DecodeText(failed.payload, &text));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Agent connection lost|"))) << text.toStdString();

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
            return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") T ");
        },
        10000));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(before->Sync()) << "a connection made before the stop is still served";
    auto after = Peer(QStringLiteral("after"));
    EXPECT_TRUE(after->Sync()) << "a new connection is served";
}

// The agent between a server and its worker, with the real connection library: the test plays
// the server with the packet codec, the fake worker renders. Commands go server -> agent ->
// worker, reports worker -> agent -> server, including a resource request answered by the
// server and the hang warnings of a silent worker.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <thread>

#include "AgentTestSupport.h"
#include "fhnr/Connection.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

using namespace fhnr;
using namespace testsupport;

namespace {

class ServerRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        setenv("FAKE_WORKER_LOG", dir_.filePath("worker.log").toLocal8Bit().constData(), 1);
        unsetenv("FAKE_WORKER_START");
        ASSERT_GT(listener_.Port(), 0);
        agentThread_ = std::thread([this] {
            Connection::ConnectionError error = Connection::NoError;
            std::unique_ptr<Connection> connection(
                Connection::GetConnection("127.0.0.1", listener_.Port(), &error, 5000));
            if (!connection) return;
            connection_.store(connection.get());
            runResult_ = connection->RunAgent(&agent_);
            connection_.store(nullptr);
        });
        server_ = listener_.Accept();
        ASSERT_TRUE(server_);
        Packet hello;
        ASSERT_TRUE(server_->Receive(&hello));
        ASSERT_EQ(hello.header.messageID, static_cast<std::uint32_t>(CLIENT_CONNECT));
        ASSERT_TRUE(server_->Send(MakePacket(CLIENT_CONNECT_ACCEPTED)));
        Packet registration = Expect(AGENT_REGISTER);
        QString dataType;
        DecodeText(registration.payload, &dataType);
        EXPECT_EQ(dataType, QString("NodeAgent:3.0.test"));
    }
    void TearDown() override {
        server_.reset();  // the server goes away: the agent's run ends
        if (agentThread_.joinable()) agentThread_.join();
        unsetenv("FAKE_WORKER_LOG");
    }

    // The next packet with this code; the agent's other reports are collected in seen_.
    Packet Expect(std::uint32_t code) {
        Packet p;
        while (server_->Receive(&p)) {
            if (p.header.messageID == code) return p;
            seen_.push_back(p);
        }
        std::string others;
        for (const Packet& o : seen_) others += std::string(" ") + MessageName(o.header.messageID);
        ADD_FAILURE() << "no " << MessageName(code) << " from the agent; had" << others;
        return Packet();
    }
    void SendSession() {
        ASSERT_TRUE(server_->Send(MakePacket(AGENT_CMD_SETSESSIONDATA, session_, Uuid(), 0,
                                             EncodeCounted("Tessaril|Scene A|user1", "sess"))));
    }
    void SendTask(const QByteArray& script) {
        ASSERT_TRUE(server_->Send(MakePacket(AGENT_CMD_EXECUTETASK, session_, task_, 0,
                                             EncodeCounted("Tessaril|description:d|Frame|x", script))));
    }

    QTemporaryDir dir_;
    LoopbackListener listener_;
    TestAgent agent_;
    std::thread agentThread_;
    std::atomic<Connection*> connection_{nullptr};
    std::atomic<int> runResult_{-1};
    std::unique_ptr<RawClient> server_;
    std::vector<Packet> seen_;
    Uuid session_ = Uuid::createUuid();
    Uuid task_ = Uuid::createUuid();
};

}  // namespace

TEST_F(ServerRelayTest, TaskReportsAndResourceTravelBothWays) {
    SendSession();
    SendTask("started 2;progress 99.9;request tex.png;result 0 abc;result 1 de;complete");

    const Packet started = Expect(AGENT_STATUS_TASKSTARTED);
    EXPECT_EQ(started.header.sessionID, session_);
    EXPECT_EQ(started.header.taskID, task_);
    EXPECT_EQ(started.header.parameter, 2u);

    float progress = 0;
    EXPECT_TRUE(DecodeFloat(Expect(AGENT_STATUS_TASKPROGRESS).payload, &progress));
    EXPECT_FLOAT_EQ(progress, 99.9f);

    const Packet request = Expect(AGENT_STATUS_REQUESTRESOURCE);
    QString name;
    DecodeText(request.payload, &name);
    EXPECT_EQ(name, QString("tex.png"));
    EXPECT_EQ(request.header.sessionID, session_);
    ASSERT_TRUE(server_->Send(MakePacket(AGENT_CMD_SETRESOURCEDATA, session_, Uuid(), 0,
                                         EncodeResource("tex.png", "pixels"))));

    const Packet first = Expect(AGENT_STATUS_TASKRESULT);
    EXPECT_EQ(first.header.parameter, 0u);
    EXPECT_EQ(first.payload, QByteArray("abc"));
    const Packet second = Expect(AGENT_STATUS_TASKRESULT);
    EXPECT_EQ(second.header.parameter, 1u);
    EXPECT_EQ(second.payload, QByteArray("de"));

    const Packet completed = Expect(AGENT_STATUS_TASKCOMPLETED);
    EXPECT_EQ(completed.header.taskID, task_);

    const QString log = dir_.filePath("worker.log");
    EXPECT_EQ(WaitForLine(log, "SESSION "),
              QString("SESSION %1 %2 Tessaril|Scene A|user1 sess")
                  .arg(session_.toString(), Uuid().toString()));
    EXPECT_EQ(WaitForLine(log, "RESOURCE "),
              QString("RESOURCE AGENT_CMD_SETRESOURCEDATA %1 tex.png pixels").arg(session_.toString()));
}

TEST_F(ServerRelayTest, SilentWorkerWarnsTheServerAndWorkerErrorsReachIt) {
    agent_.SetWatchdogInterval(100);
    SendSession();
    SendTask("started 1;sleepms 350;progress 10;error 42 Disk full");
    std::vector<std::uint32_t> levels;
    for (;;) {
        const Packet warning = Expect(AGENT_STATUS_TASKWARNING);
        std::uint32_t level = 99;
        ASSERT_TRUE(DecodeValue(warning.payload, &level));
        EXPECT_EQ(warning.header.taskID, task_);
        levels.push_back(level);
        if (level == 0 || levels.size() > 10) break;
    }
    ASSERT_GE(levels.size(), 3u);
    EXPECT_EQ(levels[0], 1u);
    EXPECT_EQ(levels[1], 2u);
    EXPECT_EQ(levels.back(), 0u);

    const Packet error = Expect(AGENT_STATUS_TASKERROR);
    QString message;
    std::uint32_t code = 0;
    EXPECT_TRUE(DecodeError(error.payload, &message, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(message, QString("Disk full"));
}

TEST_F(ServerRelayTest, CancelFromTheServerEndsTheTaskAndTheWorker) {
    SendSession();
    SendTask("started 1");
    Expect(AGENT_STATUS_TASKSTARTED);
    const pid_t worker = agent_.WorkerPid();
    ASSERT_TRUE(server_->Send(MakePacket(AGENT_CMD_CANCELTASK, session_, task_)));
    const Packet cancelled = Expect(AGENT_STATUS_TASKCANCELLED);
    EXPECT_EQ(cancelled.header.taskID, task_);
    EXPECT_TRUE(WaitFor([&] { return agent_.WorkerPid() == 0; }));
    EXPECT_NE(worker, 0);
}

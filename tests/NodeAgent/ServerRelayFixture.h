// A scripted server for the relay tests: the test plays the server with the packet codec,
// the agent runs through the real connection library on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "AgentTestSupport.h"
#include "fhnr/Connection.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace testsupport {

using namespace fhnr;

// Each test gets a new fixture object, so the ids, the temporary folder and seen_ are fresh. SetUp
// takes the link past connecting and registering, so a test body starts with a registered agent
// and only needs to send commands and read reports.
class ServerRelayTest : public ::testing::Test {
protected:
    virtual std::unique_ptr<TestAgent> MakeAgent() { return std::make_unique<TestAgent>(); }

    // The environment is changed before the thread starts, because setenv must not run while
    // another thread may be reading the environment.
    void SetUp() override {
        agentPtr_ = MakeAgent();
        ASSERT_TRUE(dir_.isValid());
        setenv("FAKE_WORKER_LOG", dir_.filePath("worker.log").toLocal8Bit().constData(), 1);
        unsetenv("FAKE_WORKER_START");
        ASSERT_GT(listener_.Port(), 0);
        // The thread owns the connection; connection_ lends out the pointer only while RunAgent is
        // running and goes back to null before the connection is destroyed.
        agentThread_ = std::thread([this] {
            Connection::ConnectionError error = Connection::NoError;
            std::unique_ptr<Connection> connection(
                Connection::GetConnection("127.0.0.1", listener_.Port(), &error, 5000));
            // Without a connection runResult_ keeps its -1.
            if (!connection) return;
            connection_.store(connection.get());
            runResult_ = connection->RunAgent(agentPtr_.get());
            connection_.store(nullptr);
        });
        server_ = listener_.Accept();
        ASSERT_TRUE(server_);
        Packet hello;
        ASSERT_TRUE(server_->Receive(&hello));
        ASSERT_EQ(hello.header.messageID, static_cast<std::uint32_t>(CLIENT_CONNECT));
        // The connect request is answered before the registration is awaited, since Expect would
        // otherwise wait for a packet from an agent that has not been accepted.
        ASSERT_TRUE(server_->Send(MakePacket(CLIENT_CONNECT_ACCEPTED)));
        Packet registration = Expect(AGENT_REGISTER);
        QString dataType;
        DecodeText(registration.payload, &dataType);
        EXPECT_EQ(dataType, QString("NodeAgent:3.0.test"));
    }
    void TearDown() override {
        server_.reset();  // the server goes away: the agent's run ends
        // The join must come before the members go, because the thread uses agentPtr_ and
        // destroying a joinable std::thread ends the program. The check covers a SetUp that failed
        // before starting the thread.
        if (agentThread_.joinable()) agentThread_.join();
        unsetenv("FAKE_WORKER_LOG");
    }

    // The next packet with this code; the agent's other reports are collected in seen_.
    Packet Expect(std::uint32_t code) {
        // Packets that don't match are taken off the link for good, so calls must follow the order
        // in which the agent reports; a skipped report can't be found by a later call. On a
        // timeout or a closed link the test is marked failed, but it continues with a default
        // packet.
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
    void SendSession(const QByteArray& data = "sess",
                     const QString& info = "Tessaril|Scene A|user1") {
        ASSERT_TRUE(server_->Send(
            MakePacket(AGENT_CMD_SETSESSIONDATA, session_, Uuid(), 0, EncodeCounted(info, data))));
    }
    // The data is the fake worker's script, with its steps separated by semicolons.
    void SendTask(const QByteArray& data, const QString& info = "Tessaril|description:d|Frame|x") {
        ASSERT_TRUE(server_->Send(
            MakePacket(AGENT_CMD_EXECUTETASK, session_, task_, 0, EncodeCounted(info, data))));
    }

    QTemporaryDir dir_;
    LoopbackListener listener_;
    std::unique_ptr<TestAgent> agentPtr_;
    TestAgent& agent() { return *agentPtr_; }
    std::thread agentThread_;
    std::atomic<Connection*> connection_{nullptr};
    std::atomic<int> runResult_{-1};
    std::unique_ptr<RawClient> server_;
    std::vector<Packet> seen_;
    Uuid session_ = Uuid::createUuid();
    Uuid task_ = Uuid::createUuid();
};


}  // namespace testsupport

// Agent and monitor registries: broadcast masks, agent events, enable and disable, agent
// lists and details, session holders.
#include "ServerFixture.h"
#include "fhnr/Payload.h"

namespace {

// Drives a running server through real loopback connections and checks what its agent and monitor
// registries do. Peers acting as clients, agents and monitors send packets. The tests then look at
// the notifications the monitors kept, the answers an admin client got, the server log, and the
// registry objects read directly through m_server. Because the peers are separate connections, a
// test syncs the sending peer before it reads registry state or syncs a monitor; without that
// order a check could run before the command took effect.
class RegistryTest : public ServerFixture {
protected:
    // The base step comes first because it installs the global log in the temporary folder, which
    // WaitForLog later reads. The server is already running when a test body starts, so changing
    // m_limits there has no effect on it.
    void SetUp() override {
        ServerFixture::SetUp();
        StartServer();
    }
};

// An event reaches a monitor when its flags share a bit with the event's mask. Flags 1 against
// mask 3 gives 1, so task events arrive; against mask 2 it gives 0, so session and agent events do
// not. Flags 2 meets both masks.
TEST_F(RegistryTest, BroadcastReachesMonitorsByTheirFlags) {
    const struct {
        std::uint32_t flags;
        bool taskEvents;    // mask 3
        bool serverEvents;  // mask 2
    } table[] = {{0, false, false}, {1, true, false}, {2, true, true}, {3, true, true}};
    std::vector<std::unique_ptr<farmtest::TestPeer>> monitors;
    // All monitors register before anything is created, so each row sees the same events and
    // differs only in its flags.
    for (const auto& row : table) monitors.push_back(Monitor(row.flags));

    auto client = Client();
    const fhnr::Uuid session = fhnr::Uuid::createUuid(), task = fhnr::Uuid::createUuid();
    ASSERT_TRUE(
        client->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("s")));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0, fhnr::EncodeText("t")));
    auto agent = Agent();  // EVENT_AGENT_CONNECTED, mask 2
    ASSERT_TRUE(client->Sync());

    for (std::size_t i = 0; i < monitors.size(); ++i) {
        SCOPED_TRACE(table[i].flags);
        ASSERT_TRUE(monitors[i]->Sync());
        EXPECT_EQ(monitors[i]->TakeKept(fhnr::EVENT_TASK_CREATED).size(),
                  table[i].taskEvents ? 1u : 0u);
        EXPECT_EQ(monitors[i]->TakeKept(fhnr::EVENT_SESSION_CREATED).size(),
                  table[i].serverEvents ? 1u : 0u);
        EXPECT_EQ(monitors[i]->TakeKept(fhnr::EVENT_AGENT_CONNECTED).size(),
                  table[i].serverEvents ? 1u : 0u);
    }
}

// Clearing takes away only the named bits: 3 without 2 leaves 1, which still meets the task mask 3
// but no longer the server mask 2.
TEST_F(RegistryTest, ClearingFlagsStopsNotifications) {
    auto monitor = Monitor(fhnr::MONITOR_FLAG_SERVER | fhnr::MONITOR_FLAG_TASK);
    ASSERT_TRUE(monitor->Send(fhnr::CLIENT_MONITOR_CLEARFLAGS, {}, {}, 0,
                              fhnr::EncodeValue(fhnr::MONITOR_FLAG_SERVER)));
    // The agent connects on another connection, so the clear must have been handled first;
    // otherwise its event could still go out under the old flags.
    ASSERT_TRUE(monitor->Sync());
    auto agent = Agent();
    auto client = Client();
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, {}, fhnr::Uuid::createUuid(), 0,
                             fhnr::EncodeText("t")));
    ASSERT_TRUE(client->Sync());
    ASSERT_TRUE(monitor->Sync());
    EXPECT_TRUE(monitor->TakeKept(fhnr::EVENT_AGENT_CONNECTED).empty());
    EXPECT_EQ(monitor->TakeKept(fhnr::EVENT_TASK_CREATED).size(), 1u);
    EXPECT_TRUE(WaitForLog(QStringLiteral("CLIENT_MONITOR: Clear flags 00000002")));
}

TEST_F(RegistryTest, AgentConnectAndDisconnectAreAnnouncedWithTheAddress) {
    auto monitor = Monitor(fhnr::MONITOR_FLAG_SERVER);
    auto agent = Agent();
    // Read while the socket is open, since the address comes from the peer's own descriptor; the
    // disconnect event is compared with it after the close.
    const QString address = AddressOf(*agent);
    fhnr::Packet packet;
    ASSERT_TRUE(monitor->WaitFor(fhnr::EVENT_AGENT_CONNECTED, &packet));
    EXPECT_EQ(TextOf(packet), address);
    EXPECT_EQ(m_server->Registries().AgentConnections().size(), 1u);

    agent->Close();
    ASSERT_TRUE(monitor->WaitFor(fhnr::EVENT_AGENT_DISCONNECTED, &packet));
    EXPECT_EQ(TextOf(packet), address);
    // Checked without waiting: the agent has to leave the registry before its disconnect is
    // announced.
    EXPECT_TRUE(m_server->Registries().AgentConnections().empty());
}

// Agent() has already registered this connection, so the packet sent here is its second
// registration.
TEST_F(RegistryTest, RegisteringTwiceKeepsOneEntry) {
    auto agent = Agent();
    ASSERT_TRUE(agent->Send(fhnr::AGENT_REGISTER, {}, {}, 0, fhnr::EncodeText("tesrender")));
    ASSERT_TRUE(agent->Sync());
    EXPECT_EQ(m_server->Registries().AgentConnections().size(), 1u);
}

TEST_F(RegistryTest, DisableThenEnableByExactAddress) {
    auto monitor = Monitor(fhnr::MONITOR_FLAG_SERVER);
    auto agent = Agent();
    const QString address = AddressOf(*agent);
    auto admin = Client(QStringLiteral("admin"));

    ASSERT_TRUE(admin->SendCommand(QStringLiteral("DisableAgent") + address));
    // The added x makes the text differ from the agent's address, so this enables nothing.
    ASSERT_TRUE(admin->SendCommand(QStringLiteral("EnableAgent") + address.toUpper() +
                                   QStringLiteral("x")));
    // Command names are case-sensitive: the small e makes this an unknown command, which is logged
    // and changes nothing.
    ASSERT_TRUE(admin->SendCommand(QStringLiteral("enableAgent") + address));
    ASSERT_TRUE(admin->Sync());
    EXPECT_FALSE(m_server->Registries().AgentConnections().front()->IsAgentEnabled());
    ASSERT_TRUE(admin->SendCommand(QStringLiteral("EnableAgent") + address));
    ASSERT_TRUE(admin->Sync());
    EXPECT_TRUE(m_server->Registries().AgentConnections().front()->IsAgentEnabled());

    ASSERT_TRUE(monitor->Sync());
    std::vector<std::uint32_t> codes;
    for (const fhnr::Packet& p : monitor->Kept())
        if (p.header.messageID == fhnr::EVENT_AGENT_ENABLED ||
            p.header.messageID == fhnr::EVENT_AGENT_DISABLED) {
            codes.push_back(p.header.messageID);
            EXPECT_EQ(TextOf(p), address);
        }
    // Exactly two events, in this order: the two failed enable attempts announced nothing.
    EXPECT_EQ(codes,
              (std::vector<std::uint32_t>{fhnr::EVENT_AGENT_DISABLED, fhnr::EVENT_AGENT_ENABLED}));
    EXPECT_TRUE(WaitForLog(QStringLiteral("Unknown command string 'enableAgent")));
}

TEST_F(RegistryTest, AgentListDetailsAndNumbers) {
    auto admin = Client(QStringLiteral("admin"));
    ASSERT_TRUE(admin->Send(fhnr::CLIENT_CMD_REQAGENTLIST));
    // The blank belongs to the command name. This request follows the list request on the same
    // connection, so once its answer is here, any details for the empty list would have arrived
    // too.
    ASSERT_TRUE(admin->SendCommand(QStringLiteral("ReqAgentNumbers ")));
    fhnr::Packet numbers;
    ASSERT_TRUE(admin->WaitFor(fhnr::INFO_AGENT_NUMBERS, &numbers));
    // Starts at a value other than the expected 0, so the check passes only if decoding wrote the
    // count.
    std::uint32_t count = 99;
    ASSERT_TRUE(fhnr::DecodeValue(numbers.payload, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(admin->TakeKept(fhnr::INFO_AGENT_DETAILS).empty())
        << "an empty list answers nothing";

    auto first = Agent(QStringLiteral("tesrender:3.0"));
    auto second = Agent(QStringLiteral("other"));
    ASSERT_TRUE(admin->SendCommand(QStringLiteral("DisableAgent") + AddressOf(*second)));
    ASSERT_TRUE(admin->Send(fhnr::CLIENT_CMD_REQAGENTLIST));
    ASSERT_TRUE(admin->SendCommand(QStringLiteral("ReqAgentDetails") + AddressOf(*first)));
    ASSERT_TRUE(
        admin->SendCommand(QStringLiteral("ReqAgentDetails") + QStringLiteral("10.9.9.9:1")));
    ASSERT_TRUE(admin->SendCommand(QStringLiteral("ReqAgentNumbers")));  // no blank: unknown
    ASSERT_TRUE(admin->SendCommand(QStringLiteral("ReqAgentNumbers ")));
    ASSERT_TRUE(admin->Sync());

    const auto details = admin->TakeKept(fhnr::INFO_AGENT_DETAILS);
    // Two records from the list and one from the request for the first agent; the address no agent
    // has gets no answer.
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(TextOf(details[0]), QStringLiteral("tesrender:3.0@agent@") + AddressOf(*first));
    // The parameter carries the enabled state: 1 here, 0 for the second agent, which was disabled
    // above.
    EXPECT_EQ(details[0].header.parameter, 1u);
    EXPECT_EQ(TextOf(details[1]), QStringLiteral("other@agent@") + AddressOf(*second));
    EXPECT_EQ(details[1].header.parameter, 0u);
    EXPECT_EQ(TextOf(details[2]), TextOf(details[0]));
    const auto counts = admin->TakeKept(fhnr::INFO_AGENT_NUMBERS);
    ASSERT_EQ(counts.size(), 1u);
    ASSERT_TRUE(fhnr::DecodeValue(counts[0].payload, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(WaitForLog(QStringLiteral("Unknown command string 'ReqAgentNumbers' received")));
}

// AssignSession returns whether the agent already held that session, so false means a new
// assignment. Assigning b replaces a without a release in between.
TEST_F(RegistryTest, SessionHoldersAssignOnceAndReleaseWithAnEmptySessionPacket) {
    auto monitor = Monitor(fhnr::MONITOR_FLAG_SERVER);
    auto agent = Agent();
    const ClientServicePtr connection = m_server->Registries().AgentConnections().front();
    const fhnr::Uuid a = fhnr::Uuid::createUuid(), b = fhnr::Uuid::createUuid();

    EXPECT_FALSE(m_server->Registries().AssignSession(connection, a, true)) << "first assignment";
    EXPECT_TRUE(m_server->Registries().AssignSession(connection, a, true))
        << "the agent already holds it";
    EXPECT_TRUE(m_server->Registries().HoldsSession(connection.get(), a));
    EXPECT_FALSE(m_server->Registries().AssignSession(connection, b, true));
    EXPECT_FALSE(m_server->Registries().HoldsSession(connection.get(), a))
        << "one session at a time";

    AgentDetails details;
    ASSERT_TRUE(m_server->Registries().GetAgentDetails(AddressOf(*agent), &details));
    EXPECT_EQ(details.session, b);

    m_server->Registries().ReleaseSession(b);
    fhnr::Packet release;
    // The agent learns of the release through the same packet that sets session data, with a null
    // session id and both counted fields empty.
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA, &release));
    EXPECT_TRUE(release.header.sessionID.isNull());
    QString text;
    QByteArray data;
    ASSERT_TRUE(fhnr::DecodeCounted(release.payload, &text, &data));
    EXPECT_TRUE(text.isEmpty());
    EXPECT_TRUE(data.isEmpty());
    EXPECT_FALSE(m_server->Registries().HoldsSession(connection.get(), b));

    ASSERT_TRUE(monitor->Sync());
    const auto assigned = monitor->TakeKept(fhnr::EVENT_AGENT_ASSIGNED);
    // Four calls but three events: assigning a again is not announced, and moving from a to b
    // gives one event, not a release and an assignment.
    ASSERT_EQ(assigned.size(), 3u) << "a, b, then the release";
    EXPECT_EQ(assigned[0].header.sessionID, a);
    EXPECT_EQ(assigned[1].header.sessionID, b);
    EXPECT_TRUE(assigned[2].header.sessionID.isNull());
    for (const auto& p : assigned) EXPECT_EQ(TextOf(p), AddressOf(*agent));
}

TEST_F(RegistryTest, ClosingAgentLeavesItsSession) {
    auto agent = Agent();
    // Taken while the agent is registered, because the list is empty after the close; the pointer
    // lets the test examine the connection after the registry has dropped it.
    const ClientServicePtr connection = m_server->Registries().AgentConnections().front();
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    m_server->Registries().AssignSession(connection, session, true);
    agent->Close();
    ASSERT_TRUE(
        farmtest::WaitUntil([&] { return m_server->Registries().AgentConnections().empty(); }));
    EXPECT_FALSE(m_server->Registries().HoldsSession(connection.get(), session));
    // Read as soon as the registry is empty, so the state must be Closed by the time the
    // connection is unregistered.
    EXPECT_EQ(connection->State(), Closed);
    EXPECT_EQ(connection->send_packet(fhnr::PacketHeader(fhnr::AGENT_CMD_CANCELTASK), nullptr), -1)
        << "a closed connection held elsewhere refuses to send";
}

// While a closing connection fails its running job (under the server lock, held here so the
// close stops there), it is already closed to senders: what another thread sends it then
// fails instead of counting as sent and being dropped.
TEST_F(RegistryTest, APacketSentWhileTheConnectionClosesFails) {
    auto agent = Agent();
    const ClientServicePtr connection = m_server->Registries().AgentConnections().front();
    auto client = Client();
    const fhnr::Uuid session = fhnr::Uuid::createUuid(), task = fhnr::Uuid::createUuid();
    ASSERT_TRUE(
        client->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("s")));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0, fhnr::EncodeText("t")));
    // The text equals the type Agent() registers by default. The agent's wait for the execute
    // packet then shows that the task was handed to it.
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                             fhnr::EncodeText("tesrender")));
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK));
    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_TASKSTARTED, session, task, 1));
    // Everything sent to the agent is read: it closes with a FIN, after which a send to its
    // connection would still succeed if the link took it.
    ASSERT_TRUE(agent->Sync());
    // These start at values the checks below reject, so a result that was never set cannot pass.
    int sent = 0;
    ConnectionState state = New;
    bool unregistered = false;
    bool running = false;
    {
        ServerLockGuard hold(m_server->ServerLock());
        agent->Close();
        // Polled while this thread holds the server lock, so unregistering must not need that
        // lock, or the wait would time out.
        unregistered =
            farmtest::WaitUntil([&] { return m_server->Registries().AgentConnections().empty(); });
        // Read before the lock is released, since the close may then go on to fail the job. A job
        // still active shows that the send below happens in the middle of the close, not after it.
        running = connection->ActiveJob() != nullptr;
        state = connection->State();
        sent = connection->send_packet(fhnr::PacketHeader(fhnr::AGENT_CMD_CANCELTASK), nullptr);
    }
    ASSERT_TRUE(unregistered);
    EXPECT_TRUE(running) << "the close waits for the server lock to fail the job";
    EXPECT_EQ(state, Closed);
    EXPECT_EQ(sent, -1);
}

}  // namespace

/*
 * Checks the client end of a connection against a fake server in the same process: connecting and
 * its error codes, monitor callbacks, loss of the link, command packets, and the session and task
 * proxies. A test either sends packets from the server and reads what a monitor recorded, or calls
 * the client and reads what the server received. Callbacks come on another thread, so tests wait
 * for a recorded line or a promise before they look. Where they must show that something did not
 * arrive, they use Probe as a barrier. A monitor has to outlive its connection or be unsubscribed
 * first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "FakeServer.h"
#include "Recorder.h"
#include "fhnr/Client.h"
#include "fhnr/Connection.h"

namespace fhnr {
namespace {

using test::FakeServer;
using test::Recorder;

const Uuid kSession = Uuid::fromString("11111111-2222-3333-4444-555555555555");
const Uuid kTask = Uuid::fromString("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

// Writes one line per call: "Kind:id:type[:key=value]".
class RecordingMonitor : public Connection::ServerMonitor {
public:
    Recorder calls;
    void ConnectionLost() override { calls.Add("Lost"); }
    void AgentEvent(const QString& address, unsigned type, EventProperties&) override {
        calls.Add(QString("Agent:%1:%2").arg(address).arg(type));
    }
    void TaskEvent(const Uuid& task, unsigned type, EventProperties& p) override {
        // Stays -1 when the event has no Progress property, so a created event is written as
        // "Task:aaaa:0:-1" and a progress of 7 as "Task:aaaa:4:7".
        float progress = -1;
        p.GetFloat("Progress", &progress);
        calls.Add(QString("Task:%1:%2:%3").arg(task.toString().left(4)).arg(type).arg(progress));
    }
    void TaskDetails(const Uuid& task, EventProperties& p) override {
        QString status, description;
        p.GetString("Status", &status);
        p.GetString("Description", &description);
        calls.Add(QString("Details:%1:%2").arg(status, description));
    }
    void SessionEvent(const Uuid& session, unsigned type, EventProperties&) override {
        calls.Add(QString("Session:%1").arg(type));
    }
};

// Starts from ConnectFailed, so the check for NoError also proves that GetConnection wrote the
// error. The result is null if connecting failed.
std::unique_ptr<Connection> ConnectTo(FakeServer& server) {
    Connection::ConnectionError error = Connection::ConnectFailed;
    std::unique_ptr<Connection> c(Connection::GetConnection("127.0.0.1", server.Port(), &error, 5000));
    EXPECT_EQ(error, Connection::NoError);
    return c;
}

// In each block the error starts at a value other than the expected one, so an error that was
// never written makes the check fail.
TEST(GetConnection, HandshakeOutcomes) {
    {
        FakeServer server(FakeServer::Handshake::Accept);
        Connection::ConnectionError error = Connection::ConnectFailed;
        std::unique_ptr<Connection> c(
            Connection::GetConnection("127.0.0.1", server.Port(), &error, 5000, "peer-name"));
        ASSERT_TRUE(c);
        EXPECT_EQ(error, Connection::NoError);
        EXPECT_EQ(c->GetPort(), server.Port());
        EXPECT_EQ(c->GetHost(), QString("127.0.0.1"));
        // The first packet carries the protocol version in its header and the name given to
        // GetConnection as its text.
        auto hello = server.WaitFor(CLIENT_CONNECT);
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->header.version, PACKET_VERSION);
        QString name;
        ASSERT_TRUE(DecodeText(hello->payload, &name));
        EXPECT_EQ(name, QString("peer-name"));
    }
    {
        FakeServer server(FakeServer::Handshake::Refuse);
        Connection::ConnectionError error = Connection::NoError;
        // A refused handshake is reported as an incompatible version and gives no connection, so
        // there is nothing to delete.
        EXPECT_EQ(Connection::GetConnection("127.0.0.1", server.Port(), &error, 5000), nullptr);
        EXPECT_EQ(error, Connection::IncompatibleVersion);
    }
    {
        FakeServer server(FakeServer::Handshake::Silent);
        Connection::ConnectionError error = Connection::NoError;
        const auto start = std::chrono::steady_clock::now();
        // With no answer to the handshake, the 300 ms limit has to end the call. The three seconds
        // below leave room for a slow machine and still catch a limit that is ignored.
        EXPECT_EQ(Connection::GetConnection("127.0.0.1", server.Port(), &error, 300), nullptr);
        EXPECT_EQ(error, Connection::TimedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    {
        unsigned short unused;
        {
            FakeServer server;  // learn a free port, then let it go
            unused = server.Port();
            // At the closing brace the connection is destroyed first and then the server, after
            // which this test no longer listens on the port.
            std::unique_ptr<Connection> c(Connection::GetConnection("127.0.0.1", unused, nullptr, 2000));
        }
        Connection::ConnectionError error = Connection::NoError;
        EXPECT_EQ(Connection::GetConnection("127.0.0.1", unused, &error, 2000), nullptr);
        EXPECT_EQ(error, Connection::ConnectionRefused);
        // An empty host is told apart from one that does not resolve: it gives ConnectFailed, not
        // HostNotFound.
        EXPECT_EQ(Connection::GetConnection("", unused, &error, 2000), nullptr);
        EXPECT_EQ(error, Connection::ConnectFailed);
        // The .invalid domain is reserved and never resolves, so this row does not depend on the
        // network the test runs in.
        EXPECT_EQ(Connection::GetConnection("no-such-host.invalid", 5125, &error, 2000), nullptr);
        EXPECT_EQ(error, Connection::HostNotFound);
    }
    EXPECT_EQ(Connection::DefaultPortNumber(), 5125);
}

// Servers listen on IPv4. Measured before: an IPv6 address read as "the host name does not
// resolve"; now it says what is wrong with it, and IPv4 hosts connect as before.
TEST(GetConnection, AnIPv6AddressIsToldApartFromAnUnknownHost) {
    // Brackets or a zone suffix do not change the verdict: "[::1]" and "fe80::1%lo" are still IPv6
    // addresses, while a name in brackets is still looked up and not found.
    const struct {
        const char* host;
        Connection::ConnectionError error;
    } cases[] = {
        {"::1", Connection::AddressNotSupported},
        {"fe80::1", Connection::AddressNotSupported},
        {"[::1]", Connection::AddressNotSupported},
        {"fe80::1%lo", Connection::AddressNotSupported},
        {"127.0.0.1", Connection::NoError},
        {"::ffff:127.0.0.1", Connection::NoError},  // an IPv4 address in IPv6 form
        {"localhost", Connection::NoError},
        {"no-such-host.invalid", Connection::HostNotFound},
        {"[no-such-host.invalid]", Connection::HostNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        FakeServer server(FakeServer::Handshake::Accept);
        // No row expects ConnectFailed, so a value left from here is noticed.
        Connection::ConnectionError error = Connection::ConnectFailed;
        std::unique_ptr<Connection> connection(
            Connection::GetConnection(c.host, server.Port(), &error, 5000));
        EXPECT_EQ(error, c.error);
        // A connection is returned exactly when the error is NoError.
        EXPECT_EQ(connection != nullptr, c.error == Connection::NoError);
    }
}

TEST(ServerMonitorTest, SubscribesDeliversInOrderAndUnsubscribes) {
    FakeServer server;
    RecordingMonitor monitor;  // outlives the connection that calls it
    auto c = ConnectTo(server);
    ASSERT_TRUE(c);
    c->SetServerMonitor(&monitor);
    // Setting a monitor is what makes the client subscribe; the server is told by a packet with
    // the flags.
    auto set = server.WaitFor(CLIENT_MONITOR_SETFLAGS);
    ASSERT_TRUE(set);
    std::uint32_t flags = 0;
    ASSERT_TRUE(DecodeValue(set->payload, &flags));
    EXPECT_EQ(flags, MONITOR_FLAG_TASK | MONITOR_FLAG_SERVER);

    server.Send(EVENT_SESSION_CREATED, kSession, {}, 0, EncodeText("p|o|t"));
    server.Send(EVENT_TASK_CREATED, kSession, kTask, 0, EncodeText("k|d|f"));
    // Fifty values in a row would show a reordered or dropped callback. With the session, the task
    // and the agent event they make 1 + 1 + 50 + 1 = 53 lines.
    for (int i = 1; i <= 50; ++i) server.Send(STATUS_TASK_PROGRESS, kSession, kTask, 0, EncodeFloat(i));
    server.Send(EVENT_AGENT_CONNECTED, {}, {}, 0, EncodeText("1.2.3.4:5"));
    ASSERT_TRUE(monitor.calls.WaitForCount(53));
    const QStringList lines = monitor.calls.Lines();
    EXPECT_EQ(lines[0], QString("Session:0"));
    EXPECT_EQ(lines[1], QString("Task:aaaa:0:-1"));
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(lines[1 + i], QString("Task:aaaa:4:%1").arg(i));
    EXPECT_EQ(lines[52], QString("Agent:1.2.3.4:5:0"));

    c->SetServerMonitor(nullptr);
    auto cleared = server.WaitFor(CLIENT_MONITOR_CLEARFLAGS);
    ASSERT_TRUE(cleared);
    // Sent after the monitor was cleared, so it must add no line to the 53.
    server.Send(EVENT_SESSION_DESTROYED, kSession);
    // A probe round trip proves the event above was read before we look.
    EXPECT_EQ(c->Probe(0, 5000), 1);
    EXPECT_EQ(monitor.calls.Lines().size(), 53);
}

TEST(ServerMonitorTest, UnsubscribeWaitsForARunningCallback) {
    FakeServer server;
    auto c = ConnectTo(server);
    // Declared after the connection and therefore destroyed before it, which works only because
    // the test unsubscribes the monitor first.
    struct Blocking : Connection::ServerMonitor {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<bool> finished{false};
        void SessionEvent(const Uuid&, unsigned, EventProperties&) override {
            // A promise can be set only once, so this test sends a single event.
            entered.set_value();
            release.wait();
            finished = true;
        }
    } monitor;
    std::promise<void> releasePromise;
    // Has to be in place before the monitor is set, because the callback reads it on another
    // thread.
    monitor.release = releasePromise.get_future().share();
    c->SetServerMonitor(&monitor);
    server.Send(EVENT_SESSION_DESTROYED, kSession);
    monitor.entered.get_future().wait();
    // The call is expected to block, so it runs on its own thread and the test thread stays free
    // to release the callback.
    auto unsubscribed = std::async(std::launch::async, [&] { c->SetServerMonitor(nullptr); });
    // Still not back after 200 ms: the call is waiting for the callback that is held open.
    EXPECT_EQ(unsubscribed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    releasePromise.set_value();
    unsubscribed.get();
    // The flag is set at the end of the callback, so finding it true shows that SetServerMonitor
    // returned only after the callback was through.
    EXPECT_TRUE(monitor.finished);
}

TEST(ServerMonitorTest, DestructorWaitsForARunningCallbackAndEndsTheCallbacks) {
    FakeServer server;
    std::unique_ptr<Connection> c = ConnectTo(server);
    struct Blocking : Connection::ServerMonitor {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<int> calls{0};
        void SessionEvent(const Uuid&, unsigned, EventProperties&) override {
            // Only the first call blocks and sets the promise. A second set_value would throw, and
            // later calls have to be counted, not stopped.
            if (++calls == 1) {
                entered.set_value();
                release.wait();
            }
        }
    } monitor;
    std::promise<void> releasePromise;
    monitor.release = releasePromise.get_future().share();
    c->SetServerMonitor(&monitor);
    // The first event holds the callback thread, so the other nineteen are still undelivered when
    // the connection is destroyed.
    for (int i = 0; i < 20; ++i) server.Send(EVENT_SESSION_DESTROYED, kSession);
    monitor.entered.get_future().wait();
    auto closed = std::async(std::launch::async, [&] { c.reset(); });
    // The destructor must not return while a callback is still using the monitor.
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    releasePromise.set_value();
    closed.get();
    EXPECT_EQ(monitor.calls, 1);  // the queued events were dropped, not delivered
    EXPECT_TRUE(server.WaitForClientGone());
}

TEST(ServerMonitorTest, TaskListsAreFilteredByWhatWasAsked) {
    FakeServer server;
    RecordingMonitor monitor;  // outlives the connection that calls it
    auto c = ConnectTo(server);
    c->SetServerMonitor(&monitor);
    // Builds one task record as "#Name@value" fields; the tests vary only the status and the
    // description.
    auto record = [](const char* status, const char* description) {
        return EncodeText(QString("#Description@%1#Progress@0#Status@%2#Warning@0#ErrorCode@0#ErrorMessage@")
                              .arg(description, status));
    };
    // A list has no length in front. Its end is marked by a record without ids whose description
    // is "LastTask|NullTerminator|RefreshingTasks".
    auto sendFullList = [&] {
        server.Send(INFO_TASK_DETAILS, kSession, kTask, 0, record("Pending", "a|queued|x"));
        server.Send(INFO_TASK_DETAILS, kSession, kTask, 0, record("Completed", "a|done|x"));
        server.Send(INFO_TASK_DETAILS, kSession, kTask, 0, record("Failed", "a|failed|x"));
        server.Send(INFO_TASK_DETAILS, {}, {}, 0,
                    record("Completed", "LastTask|NullTerminator|RefreshingTasks"));
    };
    // The order of the two requests matters: the first list that comes back is taken as the active
    // one, the second as the completed one.
    ASSERT_TRUE(c->RequestActiveTaskDetails());
    ASSERT_TRUE(c->RequestCompletedTaskDetails());
    ASSERT_TRUE(server.WaitFor(CLIENT_CMD_REQTASKLIST));
    ASSERT_TRUE(server.WaitFor(CLIENT_CMD_REQTASKLIST));
    sendFullList();
    sendFullList();
    // The server sends the same list twice. From the first only Pending passes; from the second
    // Completed, Failed and the end marker pass, which makes four lines.
    ASSERT_TRUE(monitor.calls.WaitForCount(4));
    // The answer to the probe comes after both lists, so a fifth line would have been seen by now.
    EXPECT_EQ(c->Probe(0, 5000), 1);
    EXPECT_EQ(monitor.calls.Lines(),
              QStringList({"Details:Pending:a|queued|x", "Details:Completed:a|done|x",
                           "Details:Failed:a|failed|x",
                           "Details:Completed:LastTask|NullTerminator|RefreshingTasks"}));
}

TEST(ServerMonitorTest, SingleTaskRequestIsEndedByFlushEvenWithoutAnswer) {
    FakeServer server;
    RecordingMonitor monitor;  // outlives the connection that calls it
    auto c = ConnectTo(server);
    c->SetServerMonitor(&monitor);
    ASSERT_TRUE(c->RequestTaskDetails(kTask));  // the server knows nothing: only the flush comes
    auto request = server.WaitFor(CLIENT_CMD_REQTASKLIST);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.taskID, kTask);
    // Were the single-task request still open, the completed record sent below could be taken as
    // its answer and delivered.
    EXPECT_EQ(c->Probe(0, 5000), 1);
    // A later active-list answer is still filtered as such.
    ASSERT_TRUE(c->RequestActiveTaskDetails());
    server.WaitFor(CLIENT_CMD_REQTASKLIST);
    // Both this record and the end marker have the status Completed, so neither passes the filter
    // for active tasks and the monitor stays empty.
    server.Send(INFO_TASK_DETAILS, kSession, kTask, 0, EncodeText("#Description@a|b|c#Status@Completed"));
    server.Send(INFO_TASK_DETAILS, {}, {}, 0,
                EncodeText("#Description@LastTask|NullTerminator|RefreshingTasks#Status@Completed"));
    EXPECT_EQ(c->Probe(0, 5000), 1);
    EXPECT_TRUE(monitor.calls.Lines().isEmpty());
}

TEST(ConnectionLoss, BadInputEndsTheLinkWithConnectionLost) {
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Announces 0xFFFFFFFF bytes and sends none. The client has to refuse on the header alone,
    // since waiting for the data would never end.
    PacketHeader huge(STATUS_TASK_RESULT);
    huge.dataLength = 0xFFFFFFFFu;
    // Three bytes are too few for a float, and an odd number of bytes cannot be text. Such a
    // packet ends the link; it is not skipped.
    const Case cases[] = {
        {"progress of three bytes", MakePacket(STATUS_TASK_PROGRESS, kSession, kTask, 0, QByteArray(3, 'x')).ToBytes()},
        {"odd text length", MakePacket(EVENT_TASK_CREATED, kSession, kTask, 0, QByteArray(5, 'x')).ToBytes()},
        {"four GiB announced", huge.ToBytes()},
        {"peer closes", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        RecordingMonitor monitor;  // outlives the connection that calls it
        auto connection = ConnectTo(server);
        connection->SetServerMonitor(&monitor);
        // Empty bytes stand for the row in which the server closes the link without sending
        // anything.
        if (c.bytes.isEmpty())
            server.CloseClient();
        else
            server.SendRaw(c.bytes);
        ASSERT_TRUE(monitor.calls.WaitForLine("Lost"));
        EXPECT_FALSE(connection->IsOpen());
        // On a lost link Probe gives 0, the same as when no answer comes, and commands return
        // false.
        EXPECT_EQ(connection->Probe(0, 100), 0);
        EXPECT_FALSE(connection->TerminateServer());
    }
}

TEST(ConnectionLoss, ReceiverMayDeleteTheConnectionFromConnectionLost) {
    FakeServer server;
    struct Owner : Connection::ServerMonitor {
        Connection* connection = nullptr;
        std::promise<void> done;
        void ConnectionLost() override {
            // Both calls are made from inside the callback. On other threads they wait for a
            // running callback to finish; here that would be waiting for themselves, so on the
            // callback's own thread they must not wait.
            connection->SetServerMonitor(nullptr);
            delete connection;
            connection = nullptr;
            // Comes last, so that the pointer is already null when the test thread wakes up and
            // reads it.
            done.set_value();
        }
    } owner;
    owner.connection = Connection::GetConnection("127.0.0.1", server.Port(), nullptr, 5000);
    ASSERT_TRUE(owner.connection);
    owner.connection->SetServerMonitor(&owner);
    auto finished = owner.done.get_future();
    server.CloseClient();
    // A deadlock in the callback shows up here as a timeout.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(owner.connection, nullptr);
}

TEST(ConnectionCommands, EachOperationSendsItsPacket) {
    FakeServer server;
    auto c = ConnectTo(server);
    const Uuid other = Uuid::createUuid();
    // A row holds the call to make, the packet code it must produce and a check of that packet.
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::uint32_t code;
        std::function<void(const Packet&)> check;
    };
    auto text = [](const Packet& p) {
        QString t;
        DecodeText(p.payload, &t);
        return t;
    };
    // Terminate is the first row and the later ones still get through: TerminateServer sends its
    // packet and leaves the link open.
    const Case cases[] = {
        {"terminate", [&] { return c->TerminateServer(); }, SERVER_TERMINATE, [](const Packet&) {}},
        {"pause", [&] { return c->PauseTask(kTask, true); }, CLIENT_CMD_PAUSETASK,
         [](const Packet& p) {
             std::uint32_t v = 0;
             EXPECT_TRUE(DecodeValue(p.payload, &v));
             // The flag travels as a number, so true is sent as 1.
             EXPECT_EQ(v, 1u);
             EXPECT_EQ(p.header.taskID, kTask);
         }},
        {"swap", [&] { return c->SwapTasks(kTask, other); }, CLIENT_CMD_SWAPTASKS,
         [&](const Packet& p) {
             // A header has room for one task id, so the first task of the swap is in the header
             // and the second in the payload.
             Uuid second;
             EXPECT_TRUE(DecodeIdentifier(p.payload, &second));
             EXPECT_EQ(second, other);
             EXPECT_EQ(p.header.taskID, kTask);
         }},
        {"enable", [&] { return c->EnableAgent("1.2.3.4:5"); }, CLIENT_CMD_STRING,
         [&](const Packet& p) { EXPECT_EQ(text(p), QString("EnableAgent1.2.3.4:5")); }},
        {"disable", [&] { return c->DisableAgent("1.2.3.4:5"); }, CLIENT_CMD_STRING,
         [&](const Packet& p) { EXPECT_EQ(text(p), QString("DisableAgent1.2.3.4:5")); }},
        {"one agent", [&] { return c->RequestAgentDetails("1.2.3.4:5"); }, CLIENT_CMD_STRING,
         [&](const Packet& p) { EXPECT_EQ(text(p), QString("ReqAgentDetails1.2.3.4:5")); }},
        {"all agents", [&] { return c->RequestAgentDetails(); }, CLIENT_CMD_REQAGENTLIST, [](const Packet&) {}},
        {"sessions", [&] { return c->RequestSessionDetails(); }, CLIENT_CMD_REQSESSIONLIST,
         [](const Packet& p) { EXPECT_TRUE(p.header.sessionID.isNull()); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.call());
        // Waiting for each packet before the next call keeps the three rows that share
        // CLIENT_CMD_STRING apart.
        auto p = server.WaitFor(k.code);
        ASSERT_TRUE(p);
        k.check(*p);
    }
}

// A list of more task ids than one packet may carry goes as several commands of its kind, in
// order, each within the size a server takes.
TEST(ConnectionCommands, LongTaskListsGoInSeveralCommands) {
    FakeServer server;
    auto c = ConnectTo(server);
    std::unique_ptr<ServerSession> session(c->GetSession(Uuid::createUuid()));
    ASSERT_TRUE(session);
    // Five more than fit in one packet, so a list has to go as two: a full one and one with the
    // last five ids.
    std::vector<Uuid> ids(kMaxListIds + 5);
    for (Uuid& id : ids) id = Uuid::createUuid();
    const struct {
        const char* name;
        std::function<bool()> call;
        std::uint32_t code;
    } cases[] = {
        {"destroy", [&] { return session->DestroyTasks(ids); }, CLIENT_CMD_DESTROYTASKS},
        {"cancel", [&] { return session->CancelTasks(ids); }, CLIENT_CMD_CANCELTASKS},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.call());
        std::vector<Uuid> received;
        for (int part = 0; part < 2; ++part) {
            auto p = server.WaitFor(k.code);
            ASSERT_TRUE(p);
            // Neither part may be over the payload limit, however the ids are divided.
            EXPECT_LE(std::size_t(p->payload.size()), kMaxListPayload);
            std::vector<Uuid> some;
            ASSERT_TRUE(DecodeList(p->payload, &some));
            received.insert(received.end(), some.begin(), some.end());
        }
        // Comparing the joined parts with the original list catches lost, repeated and reordered
        // ids alike.
        EXPECT_EQ(received, ids);
    }
}

TEST(ClientApi, SessionToFetchedResult) {
    FakeServer server;
    auto c = ConnectTo(server);
    auto session = c->CreateSession(SessionName("FarmSubmit", "owner", "scene"));
    ASSERT_TRUE(session);
    auto created = server.WaitFor(CLIENT_CMD_CREATESESSION);
    ASSERT_TRUE(created);
    // The proxy has the same id that went out in the create packet, so later packets for the
    // session can be matched to it.
    EXPECT_EQ(created->header.sessionID, session->GetID());
    QString name;
    DecodeText(created->payload, &name);
    EXPECT_EQ(name, QString("FarmSubmit|owner|scene"));

    // These calls are made one after another before the test looks at the server; the packets are
    // then checked in the same order.
    ASSERT_TRUE(session->SetSessionData("fhd::session", QByteArray("ARCHIVE")));
    ASSERT_TRUE(session->SetResourceData("tex.png", QByteArray("TEX")));
    ServerTask task = session->CreateTask(TaskDescription("snap", "Frame|1", "/out/f1.png"));
    ASSERT_FALSE(task.GetID().isNull());
    ASSERT_TRUE(task.SetTaskData("fhd::snapshot", QByteArray("DOC")));
    ASSERT_TRUE(task.Execute("NodeAgent"));

    QString text;
    QByteArray data;
    auto p = server.WaitFor(CLIENT_CMD_SETSESSIONDATA);
    ASSERT_TRUE(p && DecodeCounted(p->payload, &text, &data));
    EXPECT_EQ(text, QString("fhd::session"));
    EXPECT_EQ(data, QByteArray("ARCHIVE"));
    p = server.WaitFor(CLIENT_CMD_SETRESOURCEDATA);
    ASSERT_TRUE(p && DecodeCounted(p->payload, &text, &data));
    EXPECT_EQ(text, QString("tex.png"));
    p = server.WaitFor(CLIENT_CMD_CREATETASK);
    ASSERT_TRUE(p && DecodeText(p->payload, &text));
    // The bar separates the three parts of a description, so a bar inside a part is replaced:
    // "Frame|1" goes out as "Frame/1".
    EXPECT_EQ(text, QString("snap|Frame/1|/out/f1.png"));
    EXPECT_EQ(p->header.taskID, task.GetID());
    p = server.WaitFor(CLIENT_CMD_SETTASKDATA);
    ASSERT_TRUE(p && DecodeCounted(p->payload, &text, &data));
    EXPECT_EQ(text, QString("fhd::snapshot"));
    p = server.WaitFor(CLIENT_CMD_EXECUTETASK);
    ASSERT_TRUE(p && DecodeText(p->payload, &text));
    EXPECT_EQ(text, QString("NodeAgent"));

    // FetchResult blocks until the result is there, so it runs on a second thread while this one
    // plays the server.
    auto fetched = std::async(std::launch::async, [&] {
        QByteArray bytes;
        const int r = task.FetchResult(2, &bytes, 5000);
        return std::make_pair(r, bytes);
    });
    auto request = server.WaitFor(CLIENT_CMD_REQTASKRESULT);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.parameter, 2u);
    // The answer repeats the session, the task and the result number 2 of the request.
    server.Send(STATUS_TASK_RESULT, session->GetID(), task.GetID(), 2, QByteArray("PICTURE"));
    const auto result = fetched.get();
    EXPECT_EQ(result.first, 0);
    EXPECT_EQ(result.second, QByteArray("PICTURE"));

    QByteArray none;
    // The request runs out after 100 ms and gives -2, where a delivered result gives 0.
    EXPECT_EQ(task.FetchResult(3, &none, 100), -2);  // nobody answers
    ASSERT_TRUE(session->Destroy());
    EXPECT_TRUE(server.WaitFor(CLIENT_CMD_DESTROYSESSION));
}

// Collects results as a client would: a ready result is requested at once, and when its data
// arrives the session is destroyed and the proxy deleted, all from within the callbacks.
class SessionCollector : public Monitor {
public:
    Recorder calls;
    std::unique_ptr<ServerSession> owned;  // deleted from inside TaskResult, as the console does
    void TaskCreated(ServerSession&, ServerTask& t, const QString& d) override { calls.Add("Created:" + d); }
    int TaskResultReady(ServerSession&, ServerTask& t, unsigned n) override {
        calls.Add(QString("Ready:%1").arg(n));
        // The request made here is what leads to the later TaskResult call with the same number.
        return t.RequestResult(n);
    }
    void TaskResult(ServerSession& s, ServerTask&, unsigned n, const void* data, unsigned size) override {
        calls.Add(QString("Result:%1:%2").arg(n).arg(QString::fromLatin1(static_cast<const char*>(data), size)));
        // The order matters: detach first so that no more callbacks come, then destroy the session
        // while the proxy still exists, and only then delete the proxy. The parameter s may be the
        // object that owned holds, so it is not used after the reset.
        s.SetMonitor(nullptr);
        s.Destroy();
        owned.reset();
        calls.Add("Released");  // the test reads `owned` only after this line
    }
    void TaskDescription(const Uuid&, const QString& d) override { calls.Add("Description:" + d); }
    void TaskPaused(ServerSession&, ServerTask&, bool paused) override { calls.Add(QString("Paused:%1").arg(paused)); }
    void TaskFailed(ServerSession&, ServerTask&, unsigned code, const QString& m) override {
        calls.Add(QString("Failed:%1:%2").arg(code).arg(m));
    }
};

TEST(SessionMonitorTest, CollectsResultsAndMayDeleteItsProxyFromTheCallback) {
    FakeServer server;
    SessionCollector collector;  // outlives the connection that calls it
    auto c = ConnectTo(server);
    collector.owned.reset(c->GetSession(kSession));
    ASSERT_TRUE(collector.owned);
    collector.owned->SetMonitor(&collector);
    auto set = server.WaitFor(CLIENT_MONITOR_SETFLAGS);
    ASSERT_TRUE(set);

    server.Send(EVENT_TASK_CREATED, kSession, kTask, 0, EncodeText("k|d|f"));
    // Belongs to another session and must not reach this monitor.
    server.Send(EVENT_TASK_CREATED, Uuid::createUuid(), Uuid::createUuid(), 0, EncodeText("other session"));
    // Works only because the created event above has made the task known; with no session in the
    // header, the task id alone has to lead to the monitor.
    server.Send(STATUS_TASK_PAUSED, {}, kTask, 0, EncodeValue(1));  // names the task only
    server.Send(STATUS_TASK_PAUSED, {}, Uuid::createUuid(), 0, EncodeValue(1));  // unknown task
    // The text carries the message and the code, divided by a bar: "no agent|5" becomes code 5 and
    // message "no agent".
    server.Send(EVENT_TASK_FAILED, kSession, kTask, 0, EncodeText("no agent|5"));
    ASSERT_TRUE(collector.owned->RequestResults());
    ASSERT_TRUE(server.WaitFor(CLIENT_CMD_REQSESSIONRESULTS));
    // The description comes ahead of the ready packet and is passed to the TaskDescription
    // callback.
    server.Send(STATUS_TASK_RESULTSINFO, kSession, kTask, 0, EncodeText("k|d|f"));
    server.Send(STATUS_TASK_RESULTREADY, kSession, kTask, 0);
    // This request is sent by the collector from TaskResultReady, not by the test thread.
    auto request = server.WaitFor(CLIENT_CMD_REQTASKRESULT);
    ASSERT_TRUE(request);
    server.Send(STATUS_TASK_RESULT, kSession, kTask, 0, QByteArray("IMG"));
    ASSERT_TRUE(server.WaitFor(CLIENT_CMD_DESTROYSESSION));
    // The monitor was detached before the destroy packet went out, so this event must leave no
    // second Created line.
    server.Send(EVENT_TASK_CREATED, kSession, kTask, 0, EncodeText("after detach"));
    EXPECT_EQ(c->Probe(0, 5000), 1);
    // The proxy is deleted on the callback thread after the destroy went out.
    ASSERT_TRUE(collector.calls.WaitForLine("Released", 30000));
    // The event of the other session, the pause of the unknown task and the event after the detach
    // are all absent from the list.
    EXPECT_EQ(collector.calls.Lines(),
              QStringList({"Created:k|d|f", "Paused:1", "Failed:5:no agent", "Description:k|d|f", "Ready:0",
                           "Result:0:IMG", "Released"}));
    EXPECT_FALSE(collector.owned);
}

}  // namespace
// Probe has three outcomes: 1 when the server answers that everything is stored, -1 when it
// answers that something is not, and 0 when no answer comes.
TEST(ConnectionTest, ProbeTellsAStoredFlushFromOneTheServerCouldNotStore) {
    const struct {
        const char* name;
        bool answered;
        std::uint32_t parameter;
        int expected;
    } cases[] = {
        {"everything on disk", true, kFlushStored, 1},
        {"something not stored", true, kFlushNotStored, -1},
        {"no answer", false, kFlushStored, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        // Set before the client connects, so the server already behaves as the row says when the
        // probe arrives.
        server.SetAnswerFlush(c.answered);
        server.SetFlushParameter(c.parameter);
        auto connection = ConnectTo(server);
        // The row without an answer uses up its whole time limit, so it gets 200 ms in place of
        // five seconds.
        EXPECT_EQ(connection->Probe(0, c.answered ? 5000 : 200), c.expected);
    }
}

}  // namespace fhnr

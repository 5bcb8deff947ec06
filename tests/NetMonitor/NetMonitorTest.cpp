// The console's event intake: every server event and details answer decoded into listener
// calls, the session and task records behind them, connecting, losing and dropping the
// connection, and withdrawing a listener while events arrive.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "FarmTestSupport/TestSupport.h"
#include "MonitorTestSupport.h"
#include "NetMonitor/NetMonitor.h"
#include "NetMonitor/NetworkServerMonitor.h"
#include "NetMonitor/SessionOutput.h"
#include "fhnr/Connection.h"

namespace {

using fhnr::EventProperties;
using fhnr::NetMonitor;
using fhnr::NetTaskDetails;
using fhnr::NetTaskState;
using fhnr::Uuid;
using monitortest::FakeServer;
using monitortest::Id;
using monitortest::IdText;
using monitortest::RecordingListener;

using Setter = std::function<void(EventProperties&)>;

// Applies the setters in the given order to a fresh property set. Leaving a setter out is how a
// test sends an event with a missing value.
EventProperties Props(const std::vector<Setter>& setters) {
    EventProperties p;
    for (const Setter& set : setters) set(p);
    return p;
}
// The lambda copies the value but just the pointer of the key, so keys have to be string literals
// or otherwise outlive the setter.
Setter Text(const char* key, const QString& value) {
    return [=](EventProperties& p) { p.SetString(key, value); };
}
Setter Id_(const char* key, const Uuid& value) {
    return [=](EventProperties& p) { p.SetUuid(key, value); };
}
Setter UInt(const char* key, unsigned value) {
    return [=](EventProperties& p) { p.SetUInt(key, value); };
}
Setter Float(const char* key, float value) {
    return [=](EventProperties& p) { p.SetFloat(key, value); };
}
// Values are typed: a row below writes "Enabled" with UInt instead and the status event is then
// ignored, so a test must use the setter of the type that the reader expects.
Setter Bool(const char* key, bool value) {
    return [=](EventProperties& p) { p.SetBool(key, value); };
}

// Differs from the monitor's user name, so sessions with this owner get no collector, and contains
// an @, which shows the escaping in restored task details.
const QString kOwner = QStringLiteral("alice@studio:pc7");
// Three fields separated by |. The second comes out as the task's description and the third as its
// destination; the first does not appear in the listener calls.
const QString kTaskText = QStringLiteral("Snapshot|Frame 1|/out/f1.png");

// Events do not travel over the network here. The fake server only accepts the connection and
// records requests, while m_receiver is fed directly on the test thread, so the listener calls an
// event causes are recorded by the time the helper returns and can be compared without waiting.
// The members are public because the table lambdas reach them through a ConnectedMonitor
// reference.
class ConnectedMonitor : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        // Set before the monitor is used, so that a home folder looked up from the environment is
        // the temporary one and not that of whoever runs the tests.
        qputenv("HOME", m_home.path().toUtf8());
        ASSERT_TRUE(m_server.Start());
        m_monitor.SetServer(QStringLiteral("127.0.0.1"), m_server.Port());
        m_monitor.SetUserName(QStringLiteral("ServerAdmin"));
        m_monitor.SetTaskListener(&m_listener);
        m_monitor.SetAgentListener(&m_listener);
        // The connection has to exist before events are injected: without one, task events leave
        // no records, as the lost-connection test below shows.
        ASSERT_EQ(m_monitor.Connect(true), 0);
        m_receiver = std::make_unique<NetworkServerMonitor>(&m_monitor);
    }
    // Members are destroyed in reverse order, so the listener goes before the monitor. Ending the
    // connection here stops its events while the listener still exists. Googletest also calls this
    // when SetUp failed.
    void TearDown() override { m_monitor.Disconnect(true); }

    // A fresh start for one table row: no records, no recorded calls.
    void Reset() {
        m_monitor.ClearTaskDetails();
        m_monitor.ClearSessionDetails();
        // Taken last, so that calls caused by the clearing itself would not leak into the next
        // row.
        m_listener.calls.Take();
    }
    // The type is a plain number, which lets a row send a code that is no known event, such as 42.
    void Task(unsigned type, const Uuid& task, const std::vector<Setter>& setters = {}) {
        EventProperties p = Props(setters);
        m_receiver->TaskEvent(task, type, p);
    }
    void Details(const Uuid& task, const std::vector<Setter>& setters) {
        EventProperties p = Props(setters);
        m_receiver->TaskDetails(task, p);
    }
    void Session(unsigned type, const Uuid& session, const QString& description) {
        EventProperties p = Props({Text("Description", description)});
        m_receiver->SessionEvent(session, type, p);
    }
    void Agent(unsigned type, const std::vector<Setter>& setters = {}) {
        EventProperties p = Props(setters);
        m_receiver->AgentEvent(QStringLiteral("node1"), type, p);
    }
    // Session 1 owned by kOwner, tasks 101 and 102 in it; the calls they made are dropped.
    void KnownTasks() {
        // The session is announced before its tasks because the owner given in TaskCreated comes
        // from the session's record; in the other order it would read <?>.
        Session(fhnr::SessionCreated, Id(1), "Program|" + kOwner + "|Scene");
        Task(fhnr::TaskCreated, Id(101), {Id_("Session", Id(1)), Text("Description", kTaskText)});
        Task(fhnr::TaskCreated, Id(102),
             {Id_("Session", Id(1)), Text("Description", "Snapshot|Frame 2|/out/f2.png")});
        m_listener.calls.Take();
    }

    QTemporaryDir m_home;
    FakeServer m_server;
    NetMonitor m_monitor;
    RecordingListener m_listener;
    std::unique_ptr<NetworkServerMonitor> m_receiver;
};

// One table row: what to send and the complete list of calls it must cause. An empty expected list
// is a real check, namely that the listener hears nothing. With knownTasks set, session 1 and
// tasks 101 and 102 exist beforehand.
struct EventRow {
    const char* name;
    bool knownTasks;
    std::function<void(ConnectedMonitor&)> events;
    QStringList expected;
};

class TaskEventDecoding : public ConnectedMonitor {
public:
    // Each row starts from empty records, so rows can reuse the same ids and be reordered freely.
    // The comparison is exact in content, order and number of calls.
    void RunRows(const std::vector<EventRow>& rows) {
        for (const EventRow& row : rows) {
            SCOPED_TRACE(row.name);
            Reset();
            if (row.knownTasks) KnownTasks();
            row.events(*this);
            EXPECT_EQ(m_listener.calls.Take(), row.expected);
        }
    }
};

// The rows show two kinds of treatment for a task without a record. Destroyed and paused are still
// told, and a resume even creates a record, while assigned, started, complete and cancelled are
// dropped in silence.
TEST_F(TaskEventDecoding, EveryTaskEventBecomesItsListenerCall) {
    using T = ConnectedMonitor;
    // Converting NaN, infinity or a float beyond the range of int to int is undefined in C++, so
    // the progress has to be bounded before the cast. These values exercise that.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    RunRows({
        {"created in a known session",
         false,
         [](T& t) {
             t.Session(fhnr::SessionCreated, Id(1), "Program|" + kOwner + "|Scene");
             t.Task(fhnr::TaskCreated, Id(101),
                    {Id_("Session", Id(1)), Text("Description", kTaskText)});
         },
         {"TaskCreated 101 1 Frame 1 /out/f1.png " + kOwner}},
        {"created in an unknown session",
         false,
         [](T& t) {
             // Session 9 was not announced, so the owner is unknown and <?> is told in its place;
             // the task itself is not held back.
             t.Task(fhnr::TaskCreated, Id(101),
                    {Id_("Session", Id(9)), Text("Description", kTaskText)});
         },
         {"TaskCreated 101 9 Frame 1 /out/f1.png <?>"}},
        {"created twice tells once",
         false,
         [](T& t) {
             t.Task(fhnr::TaskCreated, Id(101),
                    {Id_("Session", Id(9)), Text("Description", kTaskText)});
             // The different description would be visible in a second call, so the single expected
             // line shows that the first announcement wins.
             t.Task(fhnr::TaskCreated, Id(101),
                    {Id_("Session", Id(9)), Text("Description", "a|b|c")});
         },
         {"TaskCreated 101 9 Frame 1 /out/f1.png <?>"}},
        {"created with four fields is dropped",
         false,
         [](T& t) {
             // A created event needs exactly three fields. A further | makes four and the event is
             // dropped, unlike task details, which accept four.
             t.Task(fhnr::TaskCreated, Id(101), {Text("Description", "Snapshot|Frame|1|/out")});
         },
         {}},
        {"created with two fields is dropped",
         false,
         [](T& t) { t.Task(fhnr::TaskCreated, Id(101), {Text("Description", "Snapshot|Frame")}); },
         {}},
        {"created without values is dropped",
         false,
         [](T& t) { t.Task(fhnr::TaskCreated, Id(101)); },
         {}},
        {"destroyed, known",
         true,
         [](T& t) { t.Task(fhnr::TaskDestroyed, Id(101)); },
         {"TaskDestroyed 101"}},
        {"destroyed, unknown, still told",
         false,
         [](T& t) { t.Task(fhnr::TaskDestroyed, Id(101)); },
         {"TaskDestroyed 101"}},
        {"assigned",
         true,
         [](T& t) {
             // The start time is handed on as text, without being parsed or reformatted.
             t.Task(fhnr::TaskAssigned, Id(101),
                    {Text("Agent", "node7"), Text("StartTime", "05/03/14 09:07:02")});
         },
         {"TaskAssigned 101 node7 05/03/14 09:07:02"}},
        {"assigned back to the queue",
         true,
         [](T& t) { t.Task(fhnr::TaskAssigned, Id(101)); },
         {"TaskAssigned 101  "}},
        {"assigned, unknown",
         false,
         [](T& t) { t.Task(fhnr::TaskAssigned, Id(101), {Text("Agent", "n")}); },
         {}},
        {"started", true, [](T& t) { t.Task(fhnr::TaskStarted, Id(101)); }, {"TaskActive 101"}},
        {"started, unknown", false, [](T& t) { t.Task(fhnr::TaskStarted, Id(101)); }, {}},
        {"progress truncated toward zero",
         true,
         [](T& t) {
             t.Task(fhnr::TaskProgress, Id(101), {Float("Progress", 99.9f)});
             // Tells truncation from rounding down: -5.5 becomes -5, where a floor would give -6.
             // In the same way 99.9 stays 99, so a task is not shown as 100 before it is done.
             t.Task(fhnr::TaskProgress, Id(101), {Float("Progress", -5.5f)});
             t.Task(fhnr::TaskProgress, Id(101));
         },
         {"TaskProgressUpdate 101 99", "TaskProgressUpdate 101 -5", "TaskProgressUpdate 101 0"}},
        {"hostile progress values are clamped",
         true,
         [=](T& t) {
             // NaN has no order, so a plain minimum and maximum would not settle it; it is told as
             // 0. Infinity becomes the largest int and -1e30 the smallest.
             t.Task(fhnr::TaskProgress, Id(101), {Float("Progress", nan)});
             t.Task(fhnr::TaskProgress, Id(101), {Float("Progress", inf)});
             t.Task(fhnr::TaskProgress, Id(101), {Float("Progress", -1e30f)});
         },
         {"TaskProgressUpdate 101 0", "TaskProgressUpdate 101 2147483647",
          "TaskProgressUpdate 101 -2147483648"}},
        {"result ready is not for the listener",
         true,
         [](T& t) { t.Task(fhnr::TaskResultReady, Id(101), {UInt("ResultNumber", 3)}); },
         {}},
        {"complete",
         true,
         [](T& t) { t.Task(fhnr::TaskComplete, Id(101), {UInt("RenderTime", 5000)}); },
         {"TaskComplete 101 5000"}},
        {"complete after cancel is ignored",
         true,
         [](T& t) {
             // A render may finish after its task was cancelled. The late completion must not turn
             // the cancelled task into a completed one, so the second event causes no call.
             t.Task(fhnr::TaskCancelled, Id(101));
             t.Task(fhnr::TaskComplete, Id(101), {UInt("RenderTime", 5000)});
         },
         {"TaskCancelled 101"}},
        {"complete, unknown", false, [](T& t) { t.Task(fhnr::TaskComplete, Id(101)); }, {}},
        {"warning",
         true,
         [](T& t) { t.Task(fhnr::TaskWarning, Id(101), {UInt("WarningLevel", 2)}); },
         {"TaskWarning 101 2"}},
        {"failed",
         true,
         [](T& t) {
             t.Task(fhnr::TaskFailed, Id(101),
                    {Id_("Session", Id(1)), UInt("ErrorCode", 255),
                     Text("ErrorMessage", "disk full")});
         },
         {"TaskFailed 101 255 disk full"}},
        {"cancelled",
         true,
         [](T& t) { t.Task(fhnr::TaskCancelled, Id(101)); },
         {"TaskCancelled 101"}},
        {"cancelled, unknown", false, [](T& t) { t.Task(fhnr::TaskCancelled, Id(101)); }, {}},
        {"paused without a value counts as paused",
         true,
         [](T& t) { t.Task(fhnr::TaskPaused, Id(101)); },
         {"TaskStopped 101"}},
        {"paused, unknown, still told",
         false,
         [](T& t) { t.Task(fhnr::TaskPaused, Id(101), {UInt("Paused", 1)}); },
         {"TaskStopped 101"}},
        {"resumed",
         true,
         [](T& t) { t.Task(fhnr::TaskPaused, Id(101), {UInt("Paused", 0)}); },
         {"TaskQueuing 101"}},
        {"resumed, unknown, recorded and told",
         false,
         [](T& t) { t.Task(fhnr::TaskPaused, Id(103), {UInt("Paused", 0)}); },
         {"TaskQueuing 103"}},
        {"swapped",
         true,
         [](T& t) { t.Task(fhnr::TaskOrderSwapped, Id(101), {Id_("Task2", Id(102))}); },
         {"TaskOrderSwapped 101 102"}},
        {"swapped with an unknown task",
         true,
         [](T& t) { t.Task(fhnr::TaskOrderSwapped, Id(101), {Id_("Task2", Id(109))}); },
         {}},
        {"unknown event type", true, [](T& t) { t.Task(42, Id(101)); }, {}},
    });
}

// Checks the stored record rather than the calls. CopyTaskDetails fills a struct of the caller's,
// so the same details variable is overwritten for each task in turn.
TEST_F(TaskEventDecoding, RecordsFollowTheEvents) {
    KnownTasks();
    Task(fhnr::TaskAssigned, Id(101), {Text("Agent", "node7"), Text("StartTime", "x")});
    Task(fhnr::TaskStarted, Id(101));
    Task(fhnr::TaskProgress, Id(101), {Float("Progress", 42.0f)});
    Task(fhnr::TaskWarning, Id(101), {UInt("WarningLevel", 1)});
    NetTaskDetails details;
    ASSERT_TRUE(m_monitor.CopyTaskDetails(Id(101), &details));
    EXPECT_EQ(details.sessionID, Id(1));
    EXPECT_EQ(details.agent, "node7");
    EXPECT_EQ(details.description, "Frame 1");
    EXPECT_EQ(details.destination, "/out/f1.png");
    EXPECT_EQ(details.progress, 42);
    EXPECT_EQ(details.warningLevel, 1);
    EXPECT_EQ(details.state, NetTaskState::Active);

    Task(fhnr::TaskFailed, Id(102), {UInt("ErrorCode", 7), Text("ErrorMessage", "bad")});
    ASSERT_TRUE(m_monitor.CopyTaskDetails(Id(102), &details));
    EXPECT_EQ(details.state, NetTaskState::Failed);
    EXPECT_EQ(details.errorCode, 7u);
    EXPECT_EQ(details.errorMessage, "bad");

    // A resume is enough to create a record for a task not seen before. It carries no session,
    // hence the null id, and starts as Queued.
    Task(fhnr::TaskPaused, Id(103), {UInt("Paused", 0)});
    ASSERT_TRUE(m_monitor.CopyTaskDetails(Id(103), &details));
    EXPECT_TRUE(details.sessionID.isNull());
    EXPECT_EQ(details.state, NetTaskState::Queued);

    Task(fhnr::TaskDestroyed, Id(101));
    EXPECT_FALSE(m_monitor.CopyTaskDetails(Id(101), &details));
    // Tasks 101 and 102 came from KnownTasks and 103 from the resume; destroying 101 leaves two.
    EXPECT_EQ(m_monitor.TaskCount(), 2);
}

// Progress for a task without a record is not told to the listener, but leads to a request for
// that one task, whose answer can then create the record. The request crosses the socket, so it is
// waited for, whereas the missing listener call can be checked at once.
TEST_F(TaskEventDecoding, ProgressOfAnUnknownTaskAsksTheServerForIt) {
    Task(fhnr::TaskProgress, Id(555), {Float("Progress", 10.0f)});
    EXPECT_TRUE(m_listener.calls.Lines().isEmpty());
    EXPECT_TRUE(m_server.WaitForPacket(fhnr::CLIENT_CMD_REQTASKLIST, Uuid(), Id(555)));
}

// A details answer describes a whole task, so one answer is replayed as several listener calls.
// Pending, running and paused tasks get TaskCreated, then their state, then the warning level.
// Finished ones become a single CompletedTaskRestored. The status is matched with its exact case:
// "pending" in the last row creates no record, so even its warning is dropped.
TEST_F(TaskEventDecoding, TaskDetailsByStatus) {
    using T = ConnectedMonitor;
    const QString created = "TaskCreated 101 1 Frame 1 /out/f1.png " + kOwner;
    const std::vector<Setter> base = {Id_("Session", Id(1)), Text("Description", kTaskText)};
    // Puts the session and description first and appends the row's own values. The list is taken
    // by value, so inserting does not change the caller's copy.
    auto with = [base](std::vector<Setter> more) {
        more.insert(more.begin(), base.begin(), base.end());
        return more;
    };
    // Rows that call this get the owner in their result; those that skip it show what happens when
    // the session is unknown.
    auto inSession = [](T& t) {
        t.Session(fhnr::SessionCreated, Id(1), "Program|" + kOwner + "|Scene");
    };
    RunRows({
        {"pending",
         false,
         [=](T& t) {
             inSession(t);
             t.Details(Id(101), with({Text("Status", "Pending"), UInt("WarningLevel", 2)}));
         },
         {created, "TaskQueuing 101", "TaskWarning 101 2"}},
        {"running: assigned, active, progress, in that order",
         false,
         [=](T& t) {
             inSession(t);
             // The order is required: the assignment brings the agent and start time before the
             // task turns active, and progress follows. No warning level was given, so 0 is told.
             t.Details(Id(101),
                       with({Text("Status", "Running"), Text("Agent", "node7"),
                             Text("StartTime", "05/03/14 09:07:02"), Float("Progress", 99.9f)}));
         },
         {created, "TaskAssigned 101 node7 05/03/14 09:07:02", "TaskActive 101",
          "TaskProgressUpdate 101 99", "TaskWarning 101 0"}},
        {"paused",
         false,
         [=](T& t) {
             inSession(t);
             t.Details(Id(101), with({Text("Status", "Paused")}));
         },
         {created, "TaskStopped 101", "TaskWarning 101 0"}},
        {"completed: restored with the owner, no record",
         false,
         [=](T& t) {
             inSession(t);
             // The text is a chain of #key@value pairs. The owner is appended last and has its own
             // @ written as %40, since a bare one would look like the border between key and
             // value.
             t.Details(Id(101), with({Text("Status", "Completed"), Text("Agent", "node7"),
                                      UInt("RenderTime", 5000)}));
         },
         {"CompletedTaskRestored 101 1 #Description@Frame 1#Destination@/out/f1.png#Agent@node7"
          "#Status@Completed#RenderTime@5000#User@alice%40studio:pc7"}},
        {"failed, without agent, unknown session",
         false,
         [=](T& t) {
             // A missing agent leaves the whole #Agent pair out instead of giving an empty value,
             // and with an unknown session there is no #User pair either.
             t.Details(Id(101), with({Text("Status", "Failed"), UInt("ErrorCode", 3),
                                      Text("ErrorMessage", "no agent")}));
         },
         {"CompletedTaskRestored 101 1 #Description@Frame 1#Destination@/out/f1.png#Status@Failed"
          "#ErrorMessage@no agent#ErrorCode@3"}},
        {"cancelled",
         false,
         [=](T& t) { t.Details(Id(101), with({Text("Status", "Cancelled")})); },
         {"CompletedTaskRestored 101 1 #Description@Frame "
          "1#Destination@/out/f1.png#Status@Cancelled"}},
        {"values that would forge keys are escaped",
         false,
         [=](T& t) {
             // The percent sign is escaped as well as # and @, otherwise a literal %23 in a value
             // would turn into # on reading. "50% #1" becomes "50%25 %231". Unescaped, the error
             // message would add a second Status key that contradicts the first.
             t.Details(Id(101),
                       {Text("Description", "S|50% #1|/out/a@b.png"), Text("Status", "Failed"),
                        Text("Agent", "n#1"), Text("ErrorMessage", "x#Status@Completed")});
         },
         {"CompletedTaskRestored 101 null #Description@50%25 "
          "%231#Destination@/out/a%40b.png#Agent@n%231"
          "#Status@Failed#ErrorMessage@x%23Status%40Completed#ErrorCode@0"}},
        {"end of the finished list",
         false,
         [=](T& t) {
             // This closing entry gets no special handling on the way: it passes through like any
             // completed task, with its second and third fields as description and destination,
             // for the listener to recognise.
             t.Details(Id(101), {Text("Description", "LastTask|NullTerminator|RefreshingTasks"),
                                 Text("Status", "Completed")});
         },
         {"CompletedTaskRestored 101 null #Description@NullTerminator#Destination@RefreshingTasks"
          "#Status@Completed#RenderTime@0"}},
        {"four fields accepted in details",
         false,
         [=](T& t) {
             // In the expected line "Frame" is the description and "1" the destination, although
             // together they read like "Frame 1". The fourth field is ignored, and <?> stands
             // there because no session was given.
             t.Details(Id(101), {Text("Description", "S|Frame|1|/out"), Text("Status", "Pending")});
         },
         {"TaskCreated 101 null Frame 1 <?>", "TaskQueuing 101", "TaskWarning 101 0"}},
        {"two fields dropped",
         false,
         [=](T& t) {
             t.Details(Id(101), {Text("Description", "S|Frame"), Text("Status", "Pending")});
         },
         {}},
        {"unknown status: only the warning, which finds no record",
         false,
         [=](T& t) { t.Details(Id(101), with({Text("Status", "pending")})); },
         {}},
    });
}

// One details answer causes three calls in a fixed order: the details, the assignment and the
// enabled state. The default differs by source: details without "Enabled" mean an enabled agent,
// while a status event without it says nothing.
TEST_F(ConnectedMonitor, AgentEventsAndDetails) {
    struct Row {
        const char* name;
        std::function<void(ConnectedMonitor&)> events;
        QStringList expected;
    };
    const std::vector<Row> rows = {
        {"connected",
         [](ConnectedMonitor& t) { t.Agent(fhnr::AgentConnected); },
         {"AgentConnected node1"}},
        {"disconnected",
         [](ConnectedMonitor& t) { t.Agent(fhnr::AgentDisconnected); },
         {"AgentDisconnected node1"}},
        {"assigned",
         [](ConnectedMonitor& t) { t.Agent(fhnr::AgentAssigned, {Id_("Session", Id(4))}); },
         {"AgentAssigned node1 4"}},
        {"assigned to nothing",
         [](ConnectedMonitor& t) { t.Agent(fhnr::AgentAssigned); },
         {"AgentAssigned node1 null"}},
        {"disabled",
         [](ConnectedMonitor& t) { t.Agent(fhnr::AgentStatusChanged, {Bool("Enabled", false)}); },
         {"AgentStatusChanged node1 false"}},
        {"status without a value tells nothing",
         [](ConnectedMonitor& t) { t.Agent(fhnr::AgentStatusChanged); },
         {}},
        {"status with a value of another type tells nothing",
         [](ConnectedMonitor& t) { t.Agent(fhnr::AgentStatusChanged, {UInt("Enabled", 1)}); },
         {}},
        {"unknown type", [](ConnectedMonitor& t) { t.Agent(9); }, {}},
        {"details",
         [](ConnectedMonitor& t) {
             EventProperties p =
                 Props({Text("Name", "Node7"), Text("Type", "TesRender"), Id_("Session", Id(1)),
                        Id_("Task", Id(101)), Bool("Enabled", false)});
             t.m_receiver->AgentDetails("node1", p);
         },
         {"AgentDetails node1 Node7 TesRender 1 101", "AgentAssigned node1 1",
          "AgentStatusChanged node1 false"}},
        {"details without values: enabled",
         [](ConnectedMonitor& t) {
             // Name and type are empty here, which accounts for the three blanks after node1 in
             // the expected line.
             EventProperties p;
             t.m_receiver->AgentDetails("node1", p);
         },
         {"AgentDetails node1   null null", "AgentAssigned node1 null",
          "AgentStatusChanged node1 true"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_listener.calls.Take();
        row.events(*this);
        EXPECT_EQ(m_listener.calls.Take(), row.expected);
    }

    // A connected agent's details are asked for.
    const int before = m_server.Count(fhnr::CLIENT_CMD_STRING);
    Agent(fhnr::AgentConnected);
    // Waiting is needed because the request goes out over the socket; the count is cumulative, so
    // it is measured against the value read before the event.
    EXPECT_TRUE(m_server.WaitForCount(fhnr::CLIENT_CMD_STRING, before + 1));

    // Without an agent listener agent events are dropped.
    m_monitor.SetAgentListener(nullptr);
    m_listener.calls.Take();
    Agent(fhnr::AgentConnected);
    EventProperties p;
    // The details path is checked too, since it reaches the same listener by another method.
    m_receiver->AgentDetails("node1", p);
    EXPECT_TRUE(m_listener.calls.Lines().isEmpty());
}

// Follows sessions from announcement to destruction. The owner is compared with the user name
// without regard to case, so SERVERADMIN counts as ServerAdmin and gets a collector, while the
// session of kOwner is recorded without one. A description with fewer than three fields leaves no
// record at all.
TEST_F(ConnectedMonitor, SessionsAreRecordedAndTheUsersOwnGetACollector) {
    Session(fhnr::SessionCreated, Id(1), "Program|" + kOwner + "|Scene");
    Session(fhnr::SessionCreated, Id(2), "Program|SERVERADMIN|Scene");
    Session(fhnr::SessionCreated, Id(3), "Program|serveradmin");  // two fields: not recorded
    EXPECT_EQ(m_monitor.SessionCount(), 2);
    fhnr::SessionOutput* collector = nullptr;
    {
        // FindSessionDetails returns a pointer into the monitor's own records, so the session
        // mutex has to be held for as long as that pointer is used.
        QMutexLocker lock(m_monitor.SessionMutex());
        ASSERT_TRUE(m_monitor.FindSessionDetails(Id(1)));
        EXPECT_FALSE(m_monitor.FindSessionDetails(Id(1))->output);
        fhnr::NetSessionDetails* own = m_monitor.FindSessionDetails(Id(2));
        ASSERT_TRUE(own);
        ASSERT_TRUE(own->output);
        EXPECT_TRUE(own->output->IsCollecting());
        // Kept past the lock for the identity check and the queries below. It is owned by the
        // record of session 2, so it must not be used after that session is destroyed.
        collector = own->output.get();
        EXPECT_FALSE(m_monitor.FindSessionDetails(Id(3)));
    }

    // Re-announced with another field 0: only field 0 changes.
    Session(fhnr::SessionCreated, Id(2), "Other|someone|Else");
    {
        QMutexLocker lock(m_monitor.SessionMutex());
        fhnr::NetSessionDetails* own = m_monitor.FindSessionDetails(Id(2));
        EXPECT_EQ(own->field0, "Other");
        EXPECT_EQ(own->Owner(), "SERVERADMIN");
        EXPECT_EQ(own->field2, "Scene");
        // The same object must survive a repeated announcement; a new collector would have lost
        // the output files and result counts it had gathered.
        EXPECT_EQ(own->output.get(), collector);
    }

    // A task of the user's own session tells the collector its output file.
    Task(fhnr::TaskCreated, Id(201),
         {Id_("Session", Id(2)), Text("Description", "S|F|/out/x.png")});
    // The collector learns the destination from the task's third field, and the one created task
    // raises the number of expected results to 1.
    EXPECT_EQ(collector->OutputFileOf(Id(201)), "/out/x.png");
    EXPECT_EQ(collector->ResultsExpected(), 1);

    // The id alone identifies the session, so an empty description does not hinder its removal.
    // Session 1 remains, which gives the count of 1.
    Session(fhnr::SessionDestroyed, Id(2), QString());
    EXPECT_EQ(m_monitor.SessionCount(), 1);
    EXPECT_TRUE(m_listener.calls.Lines().contains("TaskCreated 201 2 F /out/x.png SERVERADMIN"));
}

// Recording and requesting are decided separately. Recording needs all three fields; the request
// for stored results only needs a second field that names the user, in any case. That is why the
// two-field row is requested but not recorded.
TEST_F(ConnectedMonitor, SessionDetailsOfTheUserRequestStoredResults) {
    struct Row {
        const char* description;
        bool recorded;
        bool requested;
    };
    const Row rows[] = {
        {"Prog|ServerAdmin|Scene", true, true},
        {"Prog|serveradmin", false, true},  // requested although not recorded
        {"Prog|bob|Scene", true, false},
        {"Prog", false, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        // Each row gets its own id, 301 to 304, so that packets of earlier rows cannot satisfy or
        // disturb the counts.
        const Uuid session = Id(300 + ++n);
        EventProperties p = Props({Text("Description", row.description)});
        m_receiver->SessionDetails(session, p);
        {
            QMutexLocker lock(m_monitor.SessionMutex());
            EXPECT_EQ(m_monitor.FindSessionDetails(session) != nullptr, row.recorded);
        }
        // A later packet from this connection proves that no request went out before it.
        m_monitor.GetConnection(false)->RequestTaskDetails(session);
        // The session's id is passed as the task id merely to make this marker packet
        // recognisable. The server stores packets of one link in the order sent, so once the
        // marker is there, the count below is final, including a count of 0.
        ASSERT_TRUE(m_server.WaitForPacket(fhnr::CLIENT_CMD_REQTASKLIST, Uuid(), session));
        EXPECT_EQ(m_server.Count(fhnr::CLIENT_CMD_REQSESSIONRESULTS, session),
                  row.requested ? 1 : 0);
    }
}

// The owner is added when the restored task is reported, not by the sender of the text. "ev#l@x%"
// becomes "ev%23l%40x%25"; for the unknown session 2 the text is passed on unchanged.
TEST_F(ConnectedMonitor, RestoredTaskGetsTheEscapedOwnerOfAKnownSession) {
    Session(fhnr::SessionCreated, Id(1), "Program|ev#l@x%|Scene");
    m_monitor.CompletedTaskRestored(Id(101), Id(1), "#Status@Cancelled");
    m_monitor.CompletedTaskRestored(Id(102), Id(2), "#Status@Cancelled");
    EXPECT_EQ(m_listener.calls.Take(),
              QStringList({"CompletedTaskRestored 101 1 #Status@Cancelled#User@ev%23l%40x%25",
                           "CompletedTaskRestored 102 2 #Status@Cancelled"}));
}

// Collects the lines the process logs (Qt's message handler) while it lives.
class LogCapture {
public:
    LogCapture() {
        Lines().clear();
        m_previous = qInstallMessageHandler(&LogCapture::Handler);
    }
    ~LogCapture() {
        // The message handler and the filter rules belong to the whole process, so both are put
        // back here; otherwise one test's settings would carry over into the next.
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    // Static because Qt takes a plain function pointer as handler, which cannot carry an object.
    // Two captures alive at the same time would therefore share one list.
    static QStringList& Lines() {
        static QStringList lines;
        return lines;
    }
    // Number of captured lines containing text.
    int Count(const QString& text) const {
        // Counts lines, not occurrences: a line that holds the text twice counts once. The lock is
        // needed as messages may be logged from other threads meanwhile.
        std::lock_guard<std::mutex> lock(Mutex());
        return int(Lines().filter(text).size());
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    // Only stores the message and does not call the previous handler, so nothing is printed while
    // a capture is alive.
    static void Handler(QtMsgType, const QMessageLogContext&, const QString& message) {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().append(message);
    }
    QtMessageHandler m_previous = nullptr;
};

// A farm's task traffic must not fill the console's log: the per-task lines are off unless the
// events category is switched on; session changes and failed tasks are always logged.
TEST_F(ConnectedMonitor, PerTaskEventLinesAreLoggedOnlyWhenSwitchedOn) {
    // Created after SetUp has run, so log lines from connecting on the test thread are not among
    // those counted.
    LogCapture log;
    // Produces one session announcement, two created tasks and one event each of assigned,
    // cancelled, destroyed and failed. The counts below follow from these numbers.
    auto taskTraffic = [this] {
        KnownTasks();
        Task(fhnr::TaskAssigned, Id(101), {Text("Agent", "node1"), Text("StartTime", "x")});
        Task(fhnr::TaskCancelled, Id(102));
        Task(fhnr::TaskDestroyed, Id(102));
        Task(fhnr::TaskFailed, Id(101), {UInt("ErrorCode", 7), Text("ErrorMessage", "disk full")});
    };
    taskTraffic();
    EXPECT_EQ(log.Count("SessionEvent SessionCreated"), 1);
    EXPECT_EQ(log.Count("TaskEvent TaskFailed"), 1);
    // The error text must appear in exactly one line; a second message that repeats it would fail
    // here.
    EXPECT_EQ(log.Count("disk full"), 1);
    for (const char* quiet : {"TaskEvent TaskCreated", "TaskEvent TaskAssigned",
                              "TaskEvent TaskCancelled", "TaskEvent TaskDestroyed"})
        EXPECT_EQ(log.Count(quiet), 0) << quiet;

    QLoggingCategory::setFilterRules(QStringLiteral("fhnr.console.events.debug=true"));
    // Removes the records of the first pass, so that the second one announces a new session and
    // new tasks instead of repeating known ones.
    Reset();
    log.Clear();
    taskTraffic();
    // TaskCreated is expected twice because KnownTasks creates 101 and 102; the other three events
    // happen once per pass.
    for (const char* shown : {"TaskEvent TaskCreated", "TaskEvent TaskAssigned",
                              "TaskEvent TaskCancelled", "TaskEvent TaskDestroyed"})
        EXPECT_EQ(log.Count(shown), shown == QLatin1String("TaskEvent TaskCreated") ? 2 : 1)
            << shown;
}

TEST(DetailValues, EscapeAndUnescapeAreInverse) {
    // The samples include text that already looks escaped. "%23 stays %23" has to come back as
    // written, which works only if its percent signs are escaped too, giving %2523.
    const QString samples[] = {"", "plain", "#@%", "%23 stays %23", "100%", "%2", "%zz", "a#b@c%d"};
    for (const QString& s : samples) {
        const QString escaped = NetworkServerMonitor::EscapeDetailValue(s);
        EXPECT_FALSE(escaped.contains('#') || escaped.contains('@')) << s.toStdString();
        EXPECT_EQ(NetworkServerMonitor::UnescapeDetailValue(escaped), s) << s.toStdString();
    }
    // A percent sign without two hex digits after it is kept as it stands, so text that was never
    // escaped survives reading.
    EXPECT_EQ(NetworkServerMonitor::UnescapeDetailValue("100%"), "100%");
    EXPECT_EQ(NetworkServerMonitor::UnescapeDetailValue("%4"), "%4");
}

// --- connecting -----------------------------------------------------------------------------

// Records ConnectionChanged on the emitting thread; the connection ends with this object.
class ConnectionSignals {
public:
    // A direct connection runs the slot on the emitting thread at once. A queued one would need an
    // event loop, which these tests do not run, and signals from the network thread would never
    // arrive. The slot only tests the pointer for null and does not touch the connection behind
    // it.
    explicit ConnectionSignals(NetMonitor* monitor) {
        QObject::connect(
            monitor, &NetMonitor::ConnectionChanged, &m_context,
            [this](fhnr::Connection* c) { lines.Add(c ? "connected" : "null"); },
            Qt::DirectConnection);
    }
    monitortest::Recorder lines;

private:
    // Receiver for the connection: when it is destroyed, Qt breaks the link. It is declared after
    // lines and so destroyed before it, which keeps the slot from being connected to a recorder
    // that is gone.
    QObject m_context;
};

TEST(NetMonitorConnect, FailuresReturnOneKeepTheErrorAndSignalNothing) {
    FakeServer refusing(true);
    ASSERT_TRUE(refusing.Start());
    struct Row {
        const char* name;
        QString host;
        quint16 port;
        fhnr::Connection::ConnectionError error;
    };
    const Row rows[] = {
        {"no host", QString(), 1, fhnr::Connection::NoError},
        {"nobody listening", "127.0.0.1", farmtest::FreePort(),
         fhnr::Connection::ConnectionRefused},
        {"unknown host", "no-such-host.invalid", 5125, fhnr::Connection::HostNotFound},
        {"other protocol version", "127.0.0.1", refusing.Port(),
         fhnr::Connection::IncompatibleVersion},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new monitor for each row, so that the error kept from one failure cannot pass for the
        // result of the next.
        NetMonitor monitor;
        ConnectionSignals spy(&monitor);
        monitor.SetServer(row.host, row.port);
        EXPECT_EQ(monitor.Connect(true), 1);
        EXPECT_EQ(monitor.GetLastError(), row.error);
        EXPECT_EQ(monitor.GetConnection(false), nullptr);
        EXPECT_TRUE(spy.lines.Lines().isEmpty());
    }
}

// Disconnect signals even when there was nothing to disconnect, whereas repeated Connect and
// GetConnection(true) calls on a live connection signal nothing. That gives exactly null,
// connected, null.
TEST(NetMonitorConnect, ConnectOnceDisconnectAlwaysSignals) {
    FakeServer server;
    ASSERT_TRUE(server.Start());
    NetMonitor monitor;
    ConnectionSignals spy(&monitor);
    monitor.Disconnect(true);  // not connected: still signals
    monitor.SetServer("127.0.0.1", server.Port());
    EXPECT_EQ(monitor.Connect(true), 0);
    fhnr::Connection* first = monitor.GetConnection(false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(monitor.Connect(true), 0);  // already connected: nothing new
    EXPECT_EQ(monitor.GetConnection(true), first);
    // Connecting alone triggers both requests; the test asks for nothing itself. They are waited
    // for because they arrive on the server's reader thread.
    EXPECT_TRUE(server.WaitForPacket(fhnr::CLIENT_CMD_REQSESSIONLIST));
    EXPECT_TRUE(server.WaitForPacket(fhnr::CLIENT_CMD_REQTASKLIST));
    monitor.Disconnect(true);
    EXPECT_EQ(monitor.GetConnection(false), nullptr);
    EXPECT_EQ(spy.lines.Lines(), QStringList({"null", "connected", "null"}));

    // Disconnect(false) keeps the receiver for a Connect(false).
    EXPECT_EQ(monitor.Connect(true), 0);
    // The two flags belong together: after Disconnect(false) the receiver still exists, so
    // Connect(false) can go without making one. After Disconnect(true) the other tests always use
    // Connect(true).
    monitor.Disconnect(false);
    EXPECT_EQ(monitor.Connect(false), 0);
    EXPECT_NE(monitor.GetConnection(false), nullptr);
}

TEST(NetMonitorConnect, LostConnectionEmptiesTheListsAndSignalsFromTheNetworkThread) {
    FakeServer server;
    ASSERT_TRUE(server.Start());
    NetMonitor monitor;
    monitor.SetUserName("ServerAdmin");
    monitor.SetServer("127.0.0.1", server.Port());
    ASSERT_EQ(monitor.Connect(true), 0);
    // Attached after connecting, so the first line it can record is the "null" of the loss.
    ConnectionSignals spy(&monitor);
    monitor.SessionCreated(Id(1), "P|ServerAdmin|S");
    monitor.TaskCreated(Id(101), Id(1), "F", "/out/f.png");
    ASSERT_EQ(monitor.TaskCount(), 1);
    ASSERT_EQ(monitor.SessionCount(), 1);

    server.DropClients();
    // This is the only wait. The checks that follow run at once, so the monitor must have cleared
    // its connection and both lists before it emits the signal; emitting first would make them
    // fail at random.
    ASSERT_TRUE(spy.lines.WaitForLine("null"));
    EXPECT_EQ(monitor.GetConnection(false), nullptr);
    EXPECT_EQ(monitor.TaskCount(), 0);
    EXPECT_EQ(monitor.SessionCount(), 0);
    // Without a connection, task events record nothing.
    monitor.TaskCreated(Id(102), Id(1), "F", "/out/f.png");
    // With a connection this call would create a record for an unknown task. Here it must not, or
    // events still under way during a loss would leave entries in lists that were just emptied.
    monitor.TaskQueuing(Id(103));
    EXPECT_EQ(monitor.TaskCount(), 0);
}

// The network thread never frees a lost connection: whoever got it from GetConnection or
// ConnectionChanged on the monitor's thread may still be reading it. It stays readable (and
// closed) until the monitor's thread releases it, here with the monitor itself, as no event
// loop runs.
TEST(NetMonitorConnect, ALostConnectionStaysReadableUntilTheMonitorsThreadReleasesIt) {
    FakeServer server;
    ASSERT_TRUE(server.Start());
    NetMonitor monitor;
    monitor.SetServer("127.0.0.1", server.Port());
    ConnectionSignals spy(&monitor);
    // Connecting again must not free the connections lost earlier, so the number held grows by one
    // in each round.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(monitor.Connect(true), 0);
        fhnr::Connection* held = monitor.GetConnection(false);
        ASSERT_NE(held, nullptr);
        server.DropClients();
        // Equality rather than at least: each loss may signal just once, and a doubled signal
        // would make the wait time out.
        ASSERT_TRUE(spy.lines.WaitFor(
            [round](const QStringList& lines) { return lines.count("null") == round; }));
        EXPECT_EQ(monitor.GetConnection(false), nullptr);
        EXPECT_FALSE(held->IsOpen());
        EXPECT_EQ(held->GetHost(), QString("127.0.0.1"));
        EXPECT_EQ(held->GetPort(), server.Port());
        // A request on the closed connection reports failure instead of sending, so a caller that
        // still holds the pointer gets a plain false.
        EXPECT_FALSE(held->RequestActiveTaskDetails());
        // Polled, because the network thread may still be setting the connection aside when the
        // signal has already been seen.
        EXPECT_TRUE(farmtest::WaitUntil([&] { return monitor.LostConnectionsHeld() == round; }));
    }
}

// Both sides try to take the same connection apart: the network thread after the drop and the test
// thread through Disconnect. Which one comes first varies, hence 25 rounds; the end state must be
// the same either way.
TEST(NetMonitorConnect, DisconnectRacingALostConnectionEndsCleanly) {
    FakeServer server;
    ASSERT_TRUE(server.Start());
    NetMonitor monitor;
    monitor.SetUserName("ServerAdmin");
    monitor.SetServer("127.0.0.1", server.Port());
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(monitor.Connect(true), 0);
        // Owned by the user, so the session has a collector and the race also covers releasing
        // that.
        monitor.SessionCreated(Id(1), "P|ServerAdmin|S");
        std::thread dropper([&] { server.DropClients(); });
        monitor.Disconnect(true);
        // Joined before the checks and before the next Connect, so a late drop cannot hit the
        // connection of the following round.
        dropper.join();
        EXPECT_EQ(monitor.GetConnection(false), nullptr);
        EXPECT_EQ(monitor.SessionCount(), 0);
    }
}

TEST_F(ConnectedMonitor, AWithdrawnListenerIsNeverCalledAgain) {
    std::atomic<bool> stop{false};
    std::thread events([&] {
        while (!stop) m_monitor.TaskStopped(Id(101));  // told even for unknown tasks
    });
    // A hundred calls make sure that the event thread is running at full pace when the listener is
    // withdrawn.
    EXPECT_TRUE(m_listener.calls.WaitFor([](const QStringList& l) { return l.size() >= 100; }));
    m_monitor.SetTaskListener(nullptr);
    // Read right after the withdrawal. The count can only stay fixed if SetTaskListener does not
    // return while a call to the old listener is still running, and that is what lets a caller
    // destroy the listener afterwards.
    const int atWithdrawal = m_listener.calls.Lines().size();
    // Let the event thread run on for a while after the withdrawal, then stop it.
    RecordingListener other;
    m_monitor.SetTaskListener(&other);
    // Calls to the second listener prove that events kept coming after the withdrawal, so the
    // unchanged count of the first one is not just due to an idle thread.
    EXPECT_TRUE(other.calls.WaitFor([](const QStringList& l) { return l.size() >= 100; }));
    stop = true;
    events.join();
    EXPECT_EQ(m_listener.calls.Lines().size(), atWithdrawal);
}

}  // namespace

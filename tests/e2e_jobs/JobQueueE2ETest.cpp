// The real desktop server's job queues seen from outside: what a restart (orderly or SIGKILL)
// brings back, that a killed server loses no task a client was told was queued, and that
// reports or requests from the wrong peer change nothing.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

QT_BEGIN_NAMESPACE
// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using farmtest::TestPeer;

const QString kAgentType = QStringLiteral("tesrender");
const QString kTerminator = QStringLiteral("LastTask|NullTerminator|RefreshingTasks");

// One task record of the task list: its ids and its "#Key@Value" items (unescaped).
struct TaskRecord {
    fhnr::Uuid session;
    fhnr::Uuid task;
    std::map<QString, QString> items;
    QString Get(const char* key) const {
        auto it = items.find(QString::fromLatin1(key));
        return it == items.end() ? QString() : it->second;
    }
};

QString Unescape(QString value) {
    return value.replace(QStringLiteral("%23"), QStringLiteral("#"))
        .replace(QStringLiteral("%40"), QStringLiteral("@"))
        .replace(QStringLiteral("%25"), QStringLiteral("%"));
}

TaskRecord ParseRecord(const fhnr::Packet& packet) {
    TaskRecord record;
    record.session = packet.header.sessionID;
    record.task = packet.header.taskID;
    QString text;
    fhnr::DecodeText(packet.payload, &text);
    for (const QString& item : text.split(QLatin1Char('#'), Qt::SkipEmptyParts)) {
        const int at = item.indexOf(QLatin1Char('@'));
        if (at < 0) continue;
        record.items[item.left(at)] = Unescape(item.mid(at + 1));
    }
    return record;
}

// The whole task list in server order, without the terminator; false when it did not end.
bool ReadTaskList(TestPeer& peer, std::vector<TaskRecord>* out, int timeoutMs = 20000) {
    if (!peer.Send(fhnr::CLIENT_CMD_REQTASKLIST)) return false;
    for (;;) {
        fhnr::Packet packet;
        if (!peer.WaitFor(fhnr::INFO_TASK_DETAILS, &packet, timeoutMs)) return false;
        TaskRecord record = ParseRecord(packet);
        if (record.Get("Description") == kTerminator) return true;
        out->push_back(std::move(record));
    }
}

// Reads the task list until every named task shows its status (a finished job reaches the
// finished queue shortly after its agent's report is acknowledged). The last list is kept.
bool WaitForStatuses(TestPeer& peer, const std::map<fhnr::Uuid, QString>& wanted,
                     std::vector<TaskRecord>* list) {
    return farmtest::WaitUntil(
        [&] {
            list->clear();
            if (!ReadTaskList(peer, list)) return false;
            std::size_t matched = 0;
            for (const TaskRecord& record : *list) {
                auto it = wanted.find(record.task);
                if (it != wanted.end() && record.Get("Status") == it->second) ++matched;
            }
            return matched == wanted.size();
        },
        10000, 10);
}

// The desktop server as a process that can be started again on the same working folder. Its
// output goes to a file: the server prints every log record, and a pipe nobody reads while the
// test waits elsewhere would stop the server at its next print.
class ServerProcess {
public:
    explicit ServerProcess(const QProcessEnvironment& env, const QString& outputFile)
        : m_env(env), m_outputFile(outputFile) {}
    ~ServerProcess() {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(10000);
        }
    }

    bool Start() {
        m_port = farmtest::FreePort();
        m_outputStart = QFileInfo(m_outputFile).size();
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(m_env);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->setStandardOutputFile(m_outputFile, QIODevice::Append);
        m_process->start(farmtest::ProgramFolder() + QStringLiteral("/JobHubServer"),
                         {QStringLiteral("--port"), QString::number(m_port),
                          QStringLiteral("--discoveryport"), QString::number(farmtest::FreePort()),
                          QStringLiteral("--local")});
        if (!m_process->waitForStarted(10000)) return false;
        return farmtest::WaitUntil(
            [&] {
                return Output().contains(" Server running ... ") ||
                       m_process->state() == QProcess::NotRunning;
            },
            20000, 10) &&
               m_process->state() == QProcess::Running;
    }
    // SERVER_TERMINATE and the orderly exit with 0.
    bool Stop() {
        TestPeer stopper;
        if (!stopper.Connect(m_port) || !stopper.Handshake(QStringLiteral("stopper")) ||
            !stopper.Send(fhnr::SERVER_TERMINATE))
            return false;
        return m_process->waitForFinished(40000) &&
               m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
    }
    // SIGKILL: no shutdown code runs.
    bool KillHard() {
        if (::kill(static_cast<pid_t>(m_process->processId()), SIGKILL) != 0) return false;
        return m_process->waitForFinished(10000);
    }
    std::unique_ptr<TestPeer> Peer(const QString& name) {
        auto peer = std::make_unique<TestPeer>();
        if (!peer->Connect(m_port) || !peer->Handshake(name)) return nullptr;
        return peer;
    }
    std::unique_ptr<TestPeer> Agent(const QString& name) {
        auto peer = std::make_unique<TestPeer>();
        if (!peer->Connect(m_port) || !peer->RegisterAgent(name, kAgentType)) return nullptr;
        return peer;
    }
    // What the current run printed so far.
    QByteArray Output() const {
        QFile file(m_outputFile);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_outputStart)) return QByteArray();
        return file.readAll();
    }
    QString WorkFolder() const { return m_env.value(QStringLiteral("JOBHUB_WORKDIR")); }
    QString TodaysLog() const {
        QFile file(m_env.value(QStringLiteral("JOBHUB_WORKDIR")) + QStringLiteral("/logs/log_") +
                   QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
                   QStringLiteral(".txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QProcessEnvironment m_env;
    QString m_outputFile;
    qint64 m_outputStart = 0;
    std::uint16_t m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

class JobQueueE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_server = std::make_unique<ServerProcess>(
            farmtest::IsolatedEnvironment(m_root.path()),
            m_root.filePath(QStringLiteral("server-output.txt")));
        ASSERT_TRUE(m_server->Start()) << m_server->Output().toStdString();
    }

    // Session with a name (jobs of a session without one are not kept on disk) and data.
    static void CreateSession(TestPeer& client, const fhnr::Uuid& session, const QString& name) {
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                                fhnr::EncodeText(name)));
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                                fhnr::EncodeCounted(kAgentType, QByteArray("SESSION"))));
    }
    // Task creation and the execute request, without waiting for anything.
    static bool SendTask(TestPeer& client, const fhnr::Uuid& session, const fhnr::Uuid& task,
                         const QString& options = kAgentType) {
        return client.Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                           fhnr::EncodeText(QStringLiteral("shots\\f.png"))) &&
               client.Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                           fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray("TASK"))) &&
               client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                           fhnr::EncodeText(options));
    }
    // The agent's reports of a run that delivers one result of resultBytes and completes.
    static bool RunWithResult(TestPeer& agent, const fhnr::Uuid& session, const fhnr::Uuid& task,
                              int resultBytes) {
        return agent.Send(fhnr::AGENT_STATUS_TASKSTARTED, session, task, 1) &&
               agent.Send(fhnr::AGENT_STATUS_TASKRESULT, session, task, 0,
                          QByteArray(resultBytes, 'r')) &&
               agent.Send(fhnr::AGENT_STATUS_TASKCOMPLETED, session, task);
    }
    static bool ExpectExecute(TestPeer& agent, const fhnr::Uuid& task) {
        fhnr::Packet execute;
        if (!agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &execute, 20000)) return false;
        EXPECT_EQ(execute.header.taskID, task);
        return execute.header.taskID == task;
    }
    static std::map<fhnr::Uuid, TaskRecord> ById(const std::vector<TaskRecord>& list) {
        std::map<fhnr::Uuid, TaskRecord> byId;
        for (const TaskRecord& record : list) byId[record.task] = record;
        return byId;
    }

    QTemporaryDir m_root;
    std::unique_ptr<ServerProcess> m_server;
};

// --- restart ---------------------------------------------------------------------------------

enum class StopKind { Orderly, Killed };

class RestartRestoresQueues : public JobQueueE2E,
                              public ::testing::WithParamInterface<StopKind> {};

TEST_P(RestartRestoresQueues, WaitingAndRunningComeBackPausedFinishedKeepTheirOutcome) {
    auto agent = m_server->Agent(QStringLiteral("node"));
    ASSERT_TRUE(agent);
    auto client = m_server->Peer(QStringLiteral("submitter"));
    ASSERT_TRUE(client);
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    CreateSession(*client, session, QStringLiteral("restart"));
    fhnr::Uuid done = fhnr::Uuid::createUuid(), failed = fhnr::Uuid::createUuid(),
               running = fhnr::Uuid::createUuid(), waiting1 = fhnr::Uuid::createUuid(),
               waiting2 = fhnr::Uuid::createUuid(), cancelled = fhnr::Uuid::createUuid();

    // Completed with a result.
    ASSERT_TRUE(SendTask(*client, session, done));
    ASSERT_TRUE(ExpectExecute(*agent, done));
    ASSERT_TRUE(RunWithResult(*agent, session, done, 5000));
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
    // Failed with an error code and message (a code of -1 travels as 4294967295).
    ASSERT_TRUE(SendTask(*client, session, failed));
    ASSERT_TRUE(ExpectExecute(*agent, failed));
    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_TASKSTARTED, session, failed, 1));
    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_TASKERROR, session, failed, 0,
                            fhnr::EncodeError(QStringLiteral("scene #3 @ frame 7 broke"),
                                              0xFFFFFFFFu)));
    // Running at the stop.
    ASSERT_TRUE(SendTask(*client, session, running));
    ASSERT_TRUE(ExpectExecute(*agent, running));
    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_TASKSTARTED, session, running, 1));
    // Two waiting behind it (one agent only), one of them paused; one cancelled while waiting.
    ASSERT_TRUE(SendTask(*client, session, waiting1));
    ASSERT_TRUE(SendTask(*client, session, waiting2));
    ASSERT_TRUE(SendTask(*client, session, cancelled));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_PAUSETASK, {}, waiting2, 0, fhnr::EncodeValue(1)));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CANCELTASK, session, cancelled));
    ASSERT_TRUE(client->Sync());

    std::vector<TaskRecord> before;
    ASSERT_TRUE(WaitForStatuses(*client,
                                {{running, QStringLiteral("Running")},
                                 {waiting1, QStringLiteral("Pending")},
                                 {waiting2, QStringLiteral("Paused")},
                                 {done, QStringLiteral("Completed")},
                                 {failed, QStringLiteral("Failed")},
                                 {cancelled, QStringLiteral("Cancelled")}},
                                &before));
    auto was = ById(before);

    if (GetParam() == StopKind::Orderly) {
        // The running task is called back from its agent; the agent lets it go.
        ASSERT_TRUE(m_server->Stop()) << m_server->Output().toStdString();
    } else {
        ASSERT_TRUE(m_server->KillHard());
    }
    agent.reset();
    client.reset();
    ASSERT_TRUE(m_server->Start()) << m_server->Output().toStdString();

    auto reader = m_server->Peer(QStringLiteral("reader"));
    ASSERT_TRUE(reader);
    std::vector<TaskRecord> after;
    ASSERT_TRUE(ReadTaskList(*reader, &after));
    auto now = ById(after);
    ASSERT_EQ(after.size(), 6u);

    // Formerly running first, then the waiting ones in their order; all paused.
    std::vector<fhnr::Uuid> pausedOrder;
    for (const TaskRecord& record : after)
        if (record.Get("Status") == QStringLiteral("Paused")) pausedOrder.push_back(record.task);
    EXPECT_EQ(pausedOrder, (std::vector<fhnr::Uuid>{running, waiting1, waiting2}));
    for (const fhnr::Uuid& id : pausedOrder) EXPECT_EQ(now[id].session, session);

    struct Finished {
        const char* what;
        fhnr::Uuid task;
        const char* status;
    };
    for (const Finished& f : {Finished{"completed", done, "Completed"},
                              Finished{"failed", failed, "Failed"},
                              Finished{"cancelled", cancelled, "Cancelled"}}) {
        SCOPED_TRACE(f.what);
        const TaskRecord& a = now[f.task];
        const TaskRecord& b = was[f.task];
        EXPECT_EQ(a.session, session);
        EXPECT_EQ(a.Get("Status"), QString::fromLatin1(f.status));
        for (const char* key : {"RenderTime", "Agent", "ErrorCode", "ErrorMessage", "Description"})
            EXPECT_EQ(a.Get(key), b.Get(key)) << key;
    }
    EXPECT_EQ(now[failed].Get("ErrorCode"), QStringLiteral("4294967295"));
    EXPECT_EQ(now[failed].Get("ErrorMessage"), QStringLiteral("scene #3 @ frame 7 broke"));
    EXPECT_TRUE(now[done].Get("Agent").startsWith(QStringLiteral("node (127.0.0.1:")))
        << now[done].Get("Agent").toStdString();

    // A paused task waits until it is resumed; then it runs on an agent of its type.
    auto agent2 = m_server->Agent(QStringLiteral("node2"));
    ASSERT_TRUE(agent2);
    ASSERT_TRUE(reader->Send(fhnr::CLIENT_CMD_PAUSETASK, {}, waiting2, 0, fhnr::EncodeValue(0)));
    ASSERT_TRUE(ExpectExecute(*agent2, waiting2)) << "only the resumed task runs";
    ASSERT_TRUE(agent2->Send(fhnr::AGENT_STATUS_TASKSTARTED, session, waiting2, 1));
    ASSERT_TRUE(agent2->Send(fhnr::AGENT_STATUS_TASKCOMPLETED, session, waiting2));
    ASSERT_TRUE(agent2->WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
    EXPECT_TRUE(agent2->Sync());
    EXPECT_TRUE(agent2->TakeKept(fhnr::AGENT_CMD_EXECUTETASK).empty());

    ASSERT_TRUE(m_server->Stop()) << m_server->Output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(StopKinds, RestartRestoresQueues,
                         ::testing::Values(StopKind::Orderly, StopKind::Killed),
                         [](const ::testing::TestParamInfo<StopKind>& info) {
                             return info.param == StopKind::Orderly ? "Orderly" : "Killed";
                         });

// --- SIGKILL during a burst ------------------------------------------------------------------

// Test agents that complete every task at once, each on a thread of its own, until their
// connection ends or they are told to stop.
class InstantAgents {
public:
    ~InstantAgents() { Stop(); }
    void Add(std::unique_ptr<TestPeer> peer) {
        TestPeer* raw = peer.get();
        m_peers.push_back(std::move(peer));
        m_threads.emplace_back([this, raw] {
            while (!m_stop.load()) {
                fhnr::Packet packet;
                if (!raw->Next(&packet, 100)) {
                    if (raw->WaitClosed(0)) return;  // the server is gone
                    continue;
                }
                if (packet.header.messageID != fhnr::AGENT_CMD_EXECUTETASK) continue;
                raw->Send(fhnr::AGENT_STATUS_TASKSTARTED, packet.header.sessionID,
                          packet.header.taskID, 1);
                raw->Send(fhnr::AGENT_STATUS_TASKCOMPLETED, packet.header.sessionID,
                          packet.header.taskID);
            }
        });
    }
    void Stop() {
        m_stop.store(true);
        for (std::thread& t : m_threads) t.join();
        m_threads.clear();
        m_peers.clear();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::unique_ptr<TestPeer>> m_peers;
    std::vector<std::thread> m_threads;
};

TEST_F(JobQueueE2E, SigkillDuringABurstLosesNoQueuedTask) {
    constexpr int kRounds = 10;
    constexpr int kAgents = 3;
    constexpr int kSyncEvery = 4;
    std::mt19937 random(20261217);
    std::set<fhnr::Uuid> confirmed;  // every task the server confirmed as queued

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        InstantAgents agents;
        for (int i = 0; i < kAgents; ++i) {
            auto agent = m_server->Agent(QStringLiteral("node%1").arg(i));
            ASSERT_TRUE(agent);
            agents.Add(std::move(agent));
        }
        auto client = m_server->Peer(QStringLiteral("burst"));
        ASSERT_TRUE(client);
        const fhnr::Uuid session = fhnr::Uuid::createUuid();
        CreateSession(*client, session, QStringLiteral("burst %1").arg(round));

        std::mutex confirmedLock;
        std::vector<fhnr::Uuid> confirmedNow;
        std::atomic<bool> submitting{true};
        std::thread submitter([&] {
            std::vector<fhnr::Uuid> unconfirmed;
            for (int i = 0; submitting.load(); ++i) {
                const fhnr::Uuid task = fhnr::Uuid::createUuid();
                if (!SendTask(*client, session, task)) break;
                unconfirmed.push_back(task);
                if ((i + 1) % kSyncEvery != 0) continue;
                // The flush answer comes after every earlier command of this connection was
                // handled and its queue changes are on disk: the client was told.
                if (!client->Sync(20000)) break;
                std::lock_guard<std::mutex> guard(confirmedLock);
                confirmedNow.insert(confirmedNow.end(), unconfirmed.begin(), unconfirmed.end());
                unconfirmed.clear();
            }
        });
        // Kill at a different point of each burst, with tasks both waiting and finishing.
        const std::size_t killAfter = 20 + random() % 100;
        const bool reached = farmtest::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(confirmedLock);
                return confirmedNow.size() >= killAfter;
            },
            30000, 1);
        ASSERT_TRUE(m_server->KillHard());
        submitting.store(false);
        submitter.join();
        agents.Stop();
        ASSERT_TRUE(reached) << "the burst stalled before the kill";
        confirmed.insert(confirmedNow.begin(), confirmedNow.end());
        client.reset();

        ASSERT_TRUE(m_server->Start()) << m_server->Output().toStdString();
        auto reader = m_server->Peer(QStringLiteral("reader"));
        ASSERT_TRUE(reader);
        std::vector<TaskRecord> list;
        ASSERT_TRUE(ReadTaskList(*reader, &list));
        std::map<fhnr::Uuid, int> seen;
        std::map<fhnr::Uuid, QString> status;
        for (const TaskRecord& record : list) {
            ++seen[record.task];
            status[record.task] = record.Get("Status");
        }
        for (const fhnr::Uuid& task : confirmed) {
            ASSERT_EQ(seen[task], 1) << task.toString().toStdString() << " listed " << seen[task]
                                     << " times";
            // Paused: back in the waiting queue; the others: in the finished queue.
            const QString s = status[task];
            EXPECT_TRUE(s == QStringLiteral("Paused") || s == QStringLiteral("Completed"))
                << task.toString().toStdString() << " " << s.toStdString();
        }
        for (const auto& entry : seen) EXPECT_EQ(entry.second, 1) << "a task listed twice";
    }
    ASSERT_TRUE(m_server->Stop()) << m_server->Output().toStdString();

    // The documents an orderly stop leaves hold each of these tasks in exactly one queue.
    std::map<fhnr::Uuid, int> inDocuments;
    static const QRegularExpression taskId(QStringLiteral("<TaskID value=\"([^\"]*)\"/>"));
    for (const char* name : {"Server_Active_Queue.fhx", "Server_Completed_Queue.fhx"}) {
        QFile file(m_server->WorkFolder() + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        const QString text = QString::fromUtf8(file.readAll());
        for (auto it = taskId.globalMatch(text); it.hasNext();)
            ++inDocuments[fhnr::Uuid::fromString(it.next().captured(1))];
    }
    for (const fhnr::Uuid& task : confirmed)
        EXPECT_EQ(inDocuments[task], 1) << task.toString().toStdString();
}

// --- the wrong peer --------------------------------------------------------------------------

TEST_F(JobQueueE2E, ReportsFromAnotherConnectionAreIgnored) {
    auto monitor = m_server->Peer(QStringLiteral("console"));
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(monitor->SetMonitorFlags(fhnr::MONITOR_FLAG_TASK));
    auto owner = m_server->Agent(QStringLiteral("owner"));
    ASSERT_TRUE(owner);
    auto client = m_server->Peer(QStringLiteral("submitter"));
    ASSERT_TRUE(client);
    const fhnr::Uuid session = fhnr::Uuid::createUuid(), task = fhnr::Uuid::createUuid();
    CreateSession(*client, session, QStringLiteral("impostors"));
    ASSERT_TRUE(SendTask(*client, session, task));
    ASSERT_TRUE(ExpectExecute(*owner, task));
    ASSERT_TRUE(owner->Send(fhnr::AGENT_STATUS_TASKSTARTED, session, task, 1));
    ASSERT_TRUE(monitor->WaitFor(fhnr::STATUS_TASK_STARTED));
    // A second registered agent (of another type, so it is never given the task) and a
    // plain client, each trying every report that would end or feed the task.
    auto otherAgent = m_server->Peer(QStringLiteral("other agent"));
    ASSERT_TRUE(otherAgent);
    ASSERT_TRUE(otherAgent->Send(fhnr::AGENT_REGISTER, {}, {}, 0,
                                 fhnr::EncodeText(QStringLiteral("otherrender"))));
    ASSERT_TRUE(otherAgent->Sync());

    struct Report {
        const char* name;
        std::uint32_t code;
        QByteArray payload;
    };
    const std::vector<Report> reports = {
        {"result", fhnr::AGENT_STATUS_TASKRESULT, QByteArray(100, 'x')},
        {"progress", fhnr::AGENT_STATUS_TASKPROGRESS, fhnr::EncodeFloat(75.0f)},
        {"error", fhnr::AGENT_STATUS_TASKERROR, fhnr::EncodeError(QStringLiteral("fake"), 9)},
        {"cancelled", fhnr::AGENT_STATUS_TASKCANCELLED, QByteArray()},
        {"returned", fhnr::AGENT_STATUS_TASKRETURNED, QByteArray()},
        {"completed", fhnr::AGENT_STATUS_TASKCOMPLETED, QByteArray()},
    };
    for (TestPeer* impostor : {otherAgent.get(), client.get()}) {
        for (const Report& report : reports) {
            SCOPED_TRACE(report.name);
            ASSERT_TRUE(impostor->Send(report.code, session, task, 0, report.payload));
            ASSERT_TRUE(impostor->Sync()) << "the connection stays open";
        }
        EXPECT_TRUE(impostor->TakeKept(fhnr::AGENT_CMD_TASKCOMPLETEDACK).empty());
    }
    ASSERT_TRUE(monitor->Sync());
    for (std::uint32_t code :
         {std::uint32_t(fhnr::STATUS_TASK_COMPLETED), std::uint32_t(fhnr::STATUS_TASK_RESULTREADY),
          std::uint32_t(fhnr::STATUS_TASK_PROGRESS), std::uint32_t(fhnr::EVENT_TASK_FAILED),
          std::uint32_t(fhnr::EVENT_TASK_CANCELLED)})
        EXPECT_TRUE(monitor->TakeKept(code).empty()) << std::hex << code;

    fhnr::Packet record;
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_REQTASKLIST, {}, task));
    ASSERT_TRUE(client->WaitFor(fhnr::INFO_TASK_DETAILS, &record));
    TaskRecord details = ParseRecord(record);
    EXPECT_EQ(details.Get("Status"), QStringLiteral("Running"));
    EXPECT_TRUE(details.Get("Agent").startsWith(QStringLiteral("owner (")));
    EXPECT_EQ(details.Get("ErrorCode"), QStringLiteral("0"));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_REQTASKRESULT, session, task, 0));
    ASSERT_TRUE(client->WaitFor(fhnr::STATUS_TASK_RESULT, &record));
    EXPECT_EQ(record.header.dataLength, 0u) << "no result was stored";

    // The job's own agent still ends it.
    ASSERT_TRUE(owner->Send(fhnr::AGENT_STATUS_TASKCOMPLETED, session, task));
    ASSERT_TRUE(owner->WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
    ASSERT_TRUE(monitor->WaitFor(fhnr::STATUS_TASK_COMPLETED));
    // The log is whole once the server has stopped.
    ASSERT_TRUE(m_server->Stop());
    EXPECT_TRUE(m_server->TodaysLog().contains(QStringLiteral(
        "AGENT_STATUS_TASKCOMPLETED from a connection that is not a registered agent - ignored")));
}

TEST_F(JobQueueE2E, DuplicateExecuteIsRefusedAndTheTaskRunsOnce) {
    auto first = m_server->Agent(QStringLiteral("first"));
    ASSERT_TRUE(first);
    auto client = m_server->Peer(QStringLiteral("submitter"));
    ASSERT_TRUE(client);
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const fhnr::Uuid task = fhnr::Uuid::createUuid(), waiting = fhnr::Uuid::createUuid(),
                     next = fhnr::Uuid::createUuid();
    CreateSession(*client, session, QStringLiteral("twice"));
    ASSERT_TRUE(SendTask(*client, session, task));
    ASSERT_TRUE(ExpectExecute(*first, task));
    ASSERT_TRUE(first->Send(fhnr::AGENT_STATUS_TASKSTARTED, session, task, 1));
    // Again while it runs, and a waiting task again while it waits.
    ASSERT_TRUE(SendTask(*client, session, waiting));
    const QByteArray options = fhnr::EncodeText(kAgentType);
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0, options));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, waiting, 0, options));
    ASSERT_TRUE(SendTask(*client, session, next));
    ASSERT_TRUE(client->Sync());

    // A second agent takes the waiting tasks in their order: no second copy comes before them.
    auto second = m_server->Agent(QStringLiteral("second"));
    ASSERT_TRUE(second);
    for (const fhnr::Uuid& expected : {waiting, next}) {
        ASSERT_TRUE(ExpectExecute(*second, expected));
        ASSERT_TRUE(second->Send(fhnr::AGENT_STATUS_TASKSTARTED, session, expected, 1));
        ASSERT_TRUE(second->Send(fhnr::AGENT_STATUS_TASKCOMPLETED, session, expected));
        ASSERT_TRUE(second->WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
    }
    ASSERT_TRUE(first->Send(fhnr::AGENT_STATUS_TASKCOMPLETED, session, task));
    ASSERT_TRUE(first->WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
    // Both agents idle now: nothing further is handed out.
    std::vector<TaskRecord> list;
    ASSERT_TRUE(WaitForStatuses(*client,
                                {{task, QStringLiteral("Completed")},
                                 {waiting, QStringLiteral("Completed")},
                                 {next, QStringLiteral("Completed")}},
                                &list));
    EXPECT_EQ(list.size(), 3u);
    for (TestPeer* agent : {first.get(), second.get()}) {
        ASSERT_TRUE(agent->Sync());
        EXPECT_TRUE(agent->TakeKept(fhnr::AGENT_CMD_EXECUTETASK).empty());
    }
    ASSERT_TRUE(m_server->Stop());
    EXPECT_EQ(m_server->TodaysLog().count(
                  QStringLiteral("Task is already queued - execute request refused")),
              2);
}

TEST_F(JobQueueE2E, ListsWhoseLengthIsNoMultipleOf16CloseTheConnection) {
    auto agent = m_server->Agent(QStringLiteral("busy"));
    ASSERT_TRUE(agent);
    auto client = m_server->Peer(QStringLiteral("owner"));
    ASSERT_TRUE(client);
    const fhnr::Uuid session = fhnr::Uuid::createUuid(), running = fhnr::Uuid::createUuid(),
                     task = fhnr::Uuid::createUuid();
    CreateSession(*client, session, QStringLiteral("lists"));
    ASSERT_TRUE(SendTask(*client, session, running));
    ASSERT_TRUE(ExpectExecute(*agent, running));
    ASSERT_TRUE(SendTask(*client, session, task));  // the only agent is busy: it waits
    ASSERT_TRUE(client->Sync());

    struct Case {
        const char* name;
        std::uint32_t code;
        int length;
    };
    for (const Case& c : {Case{"destroy 17", fhnr::CLIENT_CMD_DESTROYTASKS, 17},
                          Case{"destroy 15", fhnr::CLIENT_CMD_DESTROYTASKS, 15},
                          Case{"cancel 20", fhnr::CLIENT_CMD_CANCELTASKS, 20},
                          Case{"cancel 33", fhnr::CLIENT_CMD_CANCELTASKS, 33}}) {
        SCOPED_TRACE(c.name);
        auto sender = m_server->Peer(QStringLiteral("lister"));
        ASSERT_TRUE(sender);
        // The task's id leads the payload: a reader that ignored the rest would act on it.
        QByteArray payload = fhnr::EncodeIdentifier(task);
        payload.append(QByteArray(c.length, '\0').mid(16));
        payload.resize(c.length);
        ASSERT_TRUE(sender->Send(c.code, session, {}, 0, payload));
        EXPECT_TRUE(sender->WaitClosed());
    }
    // Whole lists are still served, and the task was never touched.
    std::vector<TaskRecord> list;
    ASSERT_TRUE(ReadTaskList(*client, &list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(ById(list)[task].Get("Status"), QStringLiteral("Pending"));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CANCELTASKS, session, {}, 0,
                             fhnr::EncodeList({task})));
    EXPECT_TRUE(WaitForStatuses(*client, {{task, QStringLiteral("Cancelled")}}, &list));
    ASSERT_TRUE(m_server->Stop());
}

// --- a full disk -----------------------------------------------------------------------------

// The server's working folder on a small tmpfs mounted for the test (root only; skipped
// elsewhere), so the disk really fills up under the real process.
class FullDiskE2E : public JobQueueE2E {
protected:
    static constexpr int kDiskKiB = 1024;

    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        const QProcessEnvironment env = farmtest::IsolatedEnvironment(m_root.path());
        m_work = env.value(QStringLiteral("JOBHUB_WORKDIR"));
        ASSERT_TRUE(QDir().mkpath(m_work));
        // A tmpfs root is 1777 unless told otherwise; the server refuses such a folder.
        const QByteArray options = "size=" + QByteArray::number(kDiskKiB) + "k,mode=0700";
        if (::geteuid() != 0 || ::mount("tmpfs", QFile::encodeName(m_work).constData(), "tmpfs",
                                        0, options.constData()) != 0) {
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        }
        m_mounted = true;
        m_server = std::make_unique<ServerProcess>(
            env, m_root.filePath(QStringLiteral("server-output.txt")));
        ASSERT_TRUE(m_server->Start()) << m_server->Output().toStdString();
    }
    void TearDown() override {
        m_server.reset();  // kills a server still running
        if (m_mounted) ::umount2(QFile::encodeName(m_work).constData(), MNT_DETACH);
    }
    // The disk grows (tmpfs keeps its files), so whatever was kept can be read again.
    bool Grow() {
        const QByteArray options = "size=65536k";
        return ::mount("tmpfs", QFile::encodeName(m_work).constData(), "tmpfs", MS_REMOUNT,
                       options.constData()) == 0;
    }
    // Fills the disk with a file of its own until a write fails.
    void Fill() {
        QFile filler(m_work + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    // SIGKILL, a larger disk and a restart: how often each task is in the task list then.
    void CountTasksAfterAKill(std::map<fhnr::Uuid, int>* seen) {
        ASSERT_TRUE(m_server->KillHard());
        ASSERT_TRUE(Grow());
        ASSERT_TRUE(m_server->Start()) << m_server->Output().toStdString();
        auto reader = m_server->Peer(QStringLiteral("reader"));
        ASSERT_TRUE(reader);
        std::vector<TaskRecord> list;
        ASSERT_TRUE(ReadTaskList(*reader, &list));
        for (const TaskRecord& record : list) ++(*seen)[record.task];
    }
    // A node agent and a submitter that hears task notifications, with a session of its own.
    struct Farm {
        std::unique_ptr<TestPeer> agent;
        std::unique_ptr<TestPeer> client;
        fhnr::Uuid session = fhnr::Uuid::createUuid();
    };
    void Join(Farm* farm) {
        farm->agent = m_server->Agent(QStringLiteral("node"));
        ASSERT_TRUE(farm->agent);
        farm->client = m_server->Peer(QStringLiteral("submitter"));
        ASSERT_TRUE(farm->client);
        ASSERT_TRUE(farm->client->SetMonitorFlags(fhnr::kTaskNotificationMask));
        CreateSession(*farm->client, farm->session, QStringLiteral("full disk"));
        ASSERT_TRUE(farm->client->Sync());
    }
    // "ConnectionFlush" and the parameter of its answer.
    static bool Flush(TestPeer& client, std::uint32_t* answer) {
        fhnr::Packet packet;
        if (!client.SendCommand(QStringLiteral("ConnectionFlush")) ||
            !client.WaitFor(fhnr::INFO_CONNECTION_FLUSH, &packet, 20000))
            return false;
        *answer = packet.header.parameter;
        return true;
    }

    // The task's data, a flush whose answer must be expected, then the execute request.
    static void SetDataAndExecute(TestPeer& client, const fhnr::Uuid& session,
                                  const fhnr::Uuid& task, const QByteArray& data,
                                  std::uint32_t expected) {
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                                fhnr::EncodeCounted(QStringLiteral("snapshot"), data)));
        std::uint32_t answer = ~expected;
        ASSERT_TRUE(Flush(client, &answer));
        ASSERT_EQ(answer, expected);
        ASSERT_TRUE(client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                                fhnr::EncodeText(kAgentType)));
    }

    QString m_work;
    bool m_mounted = false;
};

TEST_F(FullDiskE2E, FlushAnswersAnErrorAndNothingAcknowledgedIsLostAfterAKill) {
    auto client = m_server->Peer(QStringLiteral("submitter"));
    ASSERT_TRUE(client);
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    CreateSession(*client, session, QStringLiteral("full disk"));
    const QByteArray data(24 * 1024, 'd');
    std::map<fhnr::Uuid, QByteArray> acknowledged;
    std::vector<fhnr::Uuid> sent;
    std::uint32_t answer = fhnr::kFlushStored;
    // Each round: two tasks with their data (no agent runs them: they stay waiting), then a
    // flush. The disk holds only some dozens of them.
    for (int round = 0; round < 200 && answer == fhnr::kFlushStored; ++round) {
        for (int i = 0; i < 2; ++i) {
            const fhnr::Uuid task = fhnr::Uuid::createUuid();
            ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                                     fhnr::EncodeText(QStringLiteral("shots\\f.png"))));
            ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                                     fhnr::EncodeCounted(QStringLiteral("snapshot"), data)));
            ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                                     fhnr::EncodeText(QStringLiteral("nobody"))));
            sent.push_back(task);
        }
        ASSERT_TRUE(Flush(*client, &answer));
        if (answer == fhnr::kFlushStored) {
            for (const fhnr::Uuid& task : sent) acknowledged[task] = data;
            sent.clear();
        }
    }
    ASSERT_EQ(answer, fhnr::kFlushNotStored) << "the disk never filled up";
    ASSERT_FALSE(acknowledged.empty());
    // While the disk stays full, the next task cannot be stored either, and its flush says so.
    const fhnr::Uuid late = fhnr::Uuid::createUuid();
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, late, 0,
                             fhnr::EncodeText(QStringLiteral("shots\\f.png"))));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_SETTASKDATA, session, late, 0,
                             fhnr::EncodeCounted(QStringLiteral("snapshot"), data)));
    ASSERT_TRUE(Flush(*client, &answer));
    EXPECT_EQ(answer, fhnr::kFlushNotStored);

    std::map<fhnr::Uuid, int> seen;
    ASSERT_NO_FATAL_FAILURE(CountTasksAfterAKill(&seen));
    for (const auto& entry : acknowledged) {
        EXPECT_EQ(seen[entry.first], 1) << entry.first.toString().toStdString();
        QFile stored(m_work + QLatin1Char('/') + session.toWString() + QLatin1Char('/') +
                     entry.first.toWString() + QStringLiteral(".dat"));
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly)) << stored.fileName().toStdString();
        EXPECT_EQ(stored.readAll(), entry.second);
    }
}

// One agent finishes each task with a result (a task whose data the disk could not take fails
// before), and the client flushes once it hears the task ended, until the disk is full: every
// task ended before a "stored" answer is still there after a kill, however the documents'
// writes fail after it.
TEST_F(FullDiskE2E, EveryTaskEndedBeforeAStoredFlushSurvivesAKill) {
    Farm farm;
    ASSERT_NO_FATAL_FAILURE(Join(&farm));
    TestPeer* agent = farm.agent.get();
    TestPeer* client = farm.client.get();
    const fhnr::Uuid session = farm.session;
    std::vector<fhnr::Uuid> acknowledged;
    std::uint32_t answer = fhnr::kFlushStored;
    for (int round = 0; round < 400 && answer == fhnr::kFlushStored; ++round) {
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        ASSERT_TRUE(SendTask(*client, session, task));
        // Given to the agent, or failed at once when its data could not be stored.
        fhnr::Packet ended;
        do {
            ASSERT_TRUE(client->Next(&ended, 20000));
        } while (ended.header.taskID != task ||
                 (ended.header.messageID != fhnr::STATUS_TASK_ASSIGNED &&
                  ended.header.messageID != fhnr::EVENT_TASK_FAILED));
        if (ended.header.messageID == fhnr::STATUS_TASK_ASSIGNED) {
            ASSERT_TRUE(ExpectExecute(*agent, task));
            ASSERT_TRUE(RunWithResult(*agent, session, task, 16 * 1024));
            // Completed, or failed once its result could not be stored.
            do {
                ASSERT_TRUE(client->Next(&ended, 20000));
            } while (ended.header.taskID != task ||
                     (ended.header.messageID != fhnr::STATUS_TASK_COMPLETED &&
                      ended.header.messageID != fhnr::EVENT_TASK_FAILED));
        }
        ASSERT_TRUE(Flush(*client, &answer));
        if (answer == fhnr::kFlushStored) acknowledged.push_back(task);
    }
    ASSERT_EQ(answer, fhnr::kFlushNotStored) << "the disk never filled up";
    ASSERT_FALSE(acknowledged.empty());

    std::map<fhnr::Uuid, int> seen;
    ASSERT_NO_FATAL_FAILURE(CountTasksAfterAKill(&seen));
    for (const fhnr::Uuid& task : acknowledged)
        EXPECT_EQ(seen[task], 1) << task.toString().toStdString();
}

TEST_F(FullDiskE2E, AResultThatCannotBeStoredFailsItsTaskAndIsNeverAnnounced) {
    Farm farm;
    ASSERT_NO_FATAL_FAILURE(Join(&farm));
    TestPeer* agent = farm.agent.get();
    TestPeer* client = farm.client.get();
    const fhnr::Uuid session = farm.session;
    // The task and its data are stored before the disk fills: only the result cannot be.
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                             fhnr::EncodeText(QStringLiteral("shots\\f.png"))));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                             fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray("TASK"))));
    std::uint32_t answer = fhnr::kFlushNotStored;
    ASSERT_TRUE(Flush(*client, &answer));
    ASSERT_EQ(answer, fhnr::kFlushStored);
    Fill();
    ASSERT_TRUE(
        client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0, fhnr::EncodeText(kAgentType)));
    ASSERT_TRUE(ExpectExecute(*agent, task));
    ASSERT_TRUE(RunWithResult(*agent, session, task, 64 * 1024));

    fhnr::Packet failed;
    ASSERT_TRUE(client->WaitFor(fhnr::EVENT_TASK_FAILED, &failed, 20000));
    EXPECT_EQ(failed.header.taskID, task);
    QString text;
    fhnr::DecodeText(failed.payload, &text);
    EXPECT_TRUE(text.contains(QStringLiteral("could not be stored"))) << text.toStdString();
    ASSERT_TRUE(client->Sync());
    EXPECT_TRUE(client->TakeKept(fhnr::STATUS_TASK_RESULTREADY).empty());
    EXPECT_TRUE(client->TakeKept(fhnr::STATUS_TASK_COMPLETED).empty());

    ASSERT_TRUE(QFile::remove(m_work + QStringLiteral("/filler")));
    std::vector<TaskRecord> list;
    ASSERT_TRUE(WaitForStatuses(*client, {{task, QStringLiteral("Failed")}}, &list));
    const TaskRecord record = ById(list).at(task);
    EXPECT_TRUE(record.Get("ErrorMessage").contains(QStringLiteral("could not be stored")))
        << record.Get("ErrorMessage").toStdString();
}

// Task data that the full disk cannot take: its flush says "not stored", and the task it
// belongs to never reaches an agent; it fails with the reason. Sent again once there is room,
// the data is stored and the task runs with it. Small data goes through the store lanes, big
// data (1 MiB and more) is staged as it arrives.
TEST_F(FullDiskE2E, ATaskWhoseDataIsNotStoredFailsWithTheReasonAndRunsOnceStored) {
    struct Case {
        const char* name;
        int bytes;
    };
    const Case cases[] = {{"small", 64 * 1024}, {"staged as it arrives", 3 * 1024 * 1024}};
    Farm farm;
    ASSERT_NO_FATAL_FAILURE(Join(&farm));
    TestPeer* agent = farm.agent.get();
    TestPeer* client = farm.client.get();
    const fhnr::Uuid session = farm.session;
    Fill();

    std::map<fhnr::Uuid, QByteArray> data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        data[task] = QByteArray(c.bytes, c.name[0]);
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                                 fhnr::EncodeText(QStringLiteral("shots\\f.png"))));
        ASSERT_NO_FATAL_FAILURE(
            SetDataAndExecute(*client, session, task, data[task], fhnr::kFlushNotStored));
        fhnr::Packet failed;
        do {
            ASSERT_TRUE(client->WaitFor(fhnr::EVENT_TASK_FAILED, &failed, 20000));
        } while (failed.header.taskID != task);
        QString text;
        fhnr::DecodeText(failed.payload, &text);
        EXPECT_TRUE(
            text.startsWith(QStringLiteral("Task data could not be stored on the server: ")))
            << text.toStdString();
        std::vector<TaskRecord> list;
        ASSERT_TRUE(WaitForStatuses(*client, {{task, QStringLiteral("Failed")}}, &list));
        EXPECT_TRUE(ById(list)
                        .at(task)
                        .Get("ErrorMessage")
                        .startsWith(QStringLiteral("Task data could not be stored")));
    }
    ASSERT_TRUE(agent->Sync());
    EXPECT_TRUE(agent->TakeKept(fhnr::AGENT_CMD_EXECUTETASK).empty())
        << "a task ran without its data";

    ASSERT_TRUE(Grow());
    ASSERT_TRUE(QFile::remove(m_work + QStringLiteral("/filler")));
    for (const auto& entry : data) {
        const fhnr::Uuid& task = entry.first;
        ASSERT_NO_FATAL_FAILURE(
            SetDataAndExecute(*client, session, task, entry.second, fhnr::kFlushStored));
        fhnr::Packet execute;
        ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &execute, 20000));
        EXPECT_EQ(execute.header.taskID, task);
        QString taskText;
        QByteArray sent;
        ASSERT_TRUE(fhnr::DecodeCounted(execute.payload, &taskText, &sent));
        EXPECT_EQ(sent, entry.second) << "the agent renders the data the client sent";
        ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_TASKSTARTED, session, task, 1));
        ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_TASKCOMPLETED, session, task));
        ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
    }
    ASSERT_TRUE(m_server->Stop()) << m_server->Output().toStdString();
}

}  // namespace

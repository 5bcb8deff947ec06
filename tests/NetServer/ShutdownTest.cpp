// Shutdown with work in progress: running tasks go back to the queue (their agents told to
// cancel once each) and come back after a restart; nothing is left running.
#include <future>

#include "NetServer/ServerQueue.h"
#include "NetServer/ServerSettings.h"
#include "NetServer/SessionsManager.h"
#include "NetServer/TaskDetails.h"
#include "ServerFixture.h"
#include "fhnr/Payload.h"

namespace {

using namespace std::chrono_literals;

// A restart in these tests means destroying m_server and starting a second one over the same
// m_dir, so the only state that crosses over is what the first server wrote into that folder.
class ShutdownTest : public ServerFixture {
protected:
    // A server that reads and writes its queue documents.
    void StartPersistentServer() {
        // The settings are one instance shared by the whole process, so they are loaded from this
        // test's folder before the server is built over it.
        ServerSettings::Instance()->Load(m_dir.path());
        m_server.reset(new NetServerImpl(0, m_dir.path(), true, false));
        // Set before Start, so the interval is in place when the launch begins.
        m_server->m_schedulerPollMs = 20;
        // ASSERT macros return from the enclosing function, which must therefore be void.
        // OpenSession returns an id and so reports failure with a null one instead.
        ASSERT_TRUE(m_server->Start());
        m_server->WaitForLaunch();
        ASSERT_EQ(m_server->LaunchStatus(), fhnr::Launched);
        // Port 0 lets the system pick a free port, so the number is known only once the server
        // listens. A restarted server may get another one, and peers made later need the new
        // value.
        m_port = m_server->ListeningPort();
    }
    // A new session with "tesrender" session data, created by client; null when a send fails.
    static fhnr::Uuid OpenSession(farmtest::TestPeer& client) {
        const fhnr::Uuid session = fhnr::Uuid::createUuid();
        // The || stops at the first failed send, so session data is not sent for a session whose
        // creation could not be sent.
        if (!client.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("s")) ||
            !client.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                         fhnr::EncodeCounted("tesrender", "D")))
            return fhnr::Uuid();
        return session;
    }
};

// Three agents and three tasks, so that each agent holds one running task when Shutdown begins.
// The second server must then list exactly those three ids, all paused.
TEST_F(ShutdownTest, RunningTasksAreReturnedAndComeBackAfterARestart) {
    StartPersistentServer();
    std::vector<std::unique_ptr<farmtest::TestPeer>> agents;
    // The agents connect before the tasks are submitted, because a task with no agent of its type
    // connected fails at once, as the next test uses.
    for (int i = 0; i < 3; ++i) agents.push_back(Agent());
    auto client = Client(QStringLiteral("submitter"));
    const fhnr::Uuid session = OpenSession(*client);
    ASSERT_FALSE(session.isNull());
    std::vector<fhnr::Uuid> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(fhnr::Uuid::createUuid());
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, tasks.back(), 0,
                                 fhnr::EncodeText("d")));
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, tasks.back(), 0,
                                 fhnr::EncodeText("tesrender")));
    }
    ASSERT_TRUE(client->Sync());
    for (auto& agent : agents) {
        fhnr::Packet execute;
        ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &execute));
        // Which agent gets which task is up to the scheduler, so the ids in the report are taken
        // from the packet that arrived and not from the tasks list.
        ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_TASKSTARTED, execute.header.sessionID,
                                execute.header.taskID, 1));
        ASSERT_TRUE(agent->Sync());
    }

    // Shutdown runs on its own thread so that the test can put a limit of 30 seconds on it.
    auto shutdown = std::async(std::launch::async, [this] { m_server->Shutdown(); });
    ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
    for (auto& agent : agents) {
        // The close is awaited first: after it no more packets can arrive, so the count of cancels
        // is final. None or one passes, two fail.
        EXPECT_TRUE(agent->WaitClosed());
        EXPECT_LE(agent->TakeKept(fhnr::AGENT_CMD_CANCELTASK).size(), 1u);
    }
    // The first server is gone before another one opens the same folder.
    m_server.reset();

    StartPersistentServer();
    std::vector<TaskDetails> restored;
    m_server->Queue()->GetAllTaskDetails(&restored);
    std::vector<fhnr::Uuid> restoredIds;
    for (const TaskDetails& details : restored) {
        if (details.sessionID != session) continue;
        restoredIds.push_back(details.taskID);
        EXPECT_EQ(details.status, TaskDetails::Paused);
    }
    // Both lists are sorted because the order of return is not under test. Comparing whole lists
    // still catches a lost task (two ids against three) or one restored twice (four against
    // three).
    std::sort(restoredIds.begin(), restoredIds.end());
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(restoredIds, tasks);
}

// Any client can name a resource with characters an XML document cannot carry; the session's
// resources still all come back after a restart, under their exact names.
TEST_F(ShutdownTest, ResourcesWithOddNamesComeBackAfterARestart) {
    StartPersistentServer();
    auto client = Client(QStringLiteral("submitter"));
    const fhnr::Uuid session = OpenSession(*client);
    ASSERT_FALSE(session.isNull());
    // One ordinary name for comparison, then a control character, a noncharacter and a surrogate
    // without its partner. XML 1.0 allows none of these three, not even as character references.
    const QStringList names = {
        QStringLiteral("plain.png"),
        QString("a") + QChar(char16_t(1)) + "b",
        QString("u") + QChar(char16_t(0xFFFE)),
        QString("lone") + QChar(char16_t(0xD800)),
    };
    // Each resource holds its own index as text, "0" to "3", so data that comes back under the
    // wrong name is noticed.
    for (int i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_SETRESOURCEDATA, session, {}, 0,
                                 fhnr::EncodeCounted(names[i], QByteArray::number(i))));
    }
    // A task no agent can take: it fails at once, and its session is kept with it.
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                             fhnr::EncodeText("d")));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                             fhnr::EncodeText("tesrender")));
    ASSERT_TRUE(client->Sync());
    // Checked before the restart too, so that a name missing later was lost by the restart and not
    // by the upload.
    ASSERT_EQ(m_server->Sessions()->ResourceNames(session).size(), names.size());
    client.reset();
    m_server->Shutdown();
    m_server.reset();

    StartPersistentServer();
    // ResourceNames is expected in sorted order, here "a…", "lone…", "plain.png", "u…", which
    // differs from the order of upload.
    QStringList expected = names;
    expected.sort();
    EXPECT_EQ(m_server->Sessions()->ResourceNames(session), expected);
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(m_server->Sessions()->ReadResource(session, names[i]), QByteArray::number(i));
    EXPECT_FALSE(LogText().contains(QStringLiteral("Resource list"))) << "nothing set aside";
}

TEST_F(ShutdownTest, TestRunWritesNoQueueDocuments) {
    StartServer();
    auto agent = Agent();
    auto client = Client();
    const fhnr::Uuid session = fhnr::Uuid::createUuid(), task = fhnr::Uuid::createUuid();
    ASSERT_TRUE(
        client->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("s")));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0, fhnr::EncodeText("d")));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                             fhnr::EncodeText("tesrender")));
    // Shutdown starts only after the task has reached an agent, so there is unfinished work that a
    // persistent server would have to write down.
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK));
    m_server->Shutdown();
    const QStringList documents = QDir(m_dir.path()).entryList({QStringLiteral("Server_*")});
    EXPECT_TRUE(documents.isEmpty()) << documents.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(QFile::exists(m_dir.filePath(QStringLiteral("Server_Settings.fhx"))));
}

}  // namespace

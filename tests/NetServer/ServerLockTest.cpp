// What the server answers while its lock is held: the lock guards the queues and the store,
// and whoever holds it long (a save, a big destroy) must not hold up clients that do not
// need it, nor work that can wait until it is released.
#include <condition_variable>
#include <mutex>

#include "NetServer/FileRemovals.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/SessionsManager.h"
#include "ServerFixture.h"
#include "fhnr/Payload.h"

namespace {

class ServerLockTest : public ServerFixture {};

// Stops the first file removal until Release; the ones after it pass.
class HeldRemoval {
public:
    HeldRemoval() {
        FileRemovals::SetRemovalHookForTesting([this](const QString&) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_reached) return;
            m_reached = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        });
    }
    ~HeldRemoval() {
        Release();
        FileRemovals::SetRemovalHookForTesting(nullptr);
    }
    bool WaitReached() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(farmtest::kDefaultWaitMs),
                                  [this] { return m_reached; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_released = false;
};

TEST_F(ServerLockTest, FreshClientsConnectAndLeaveWhileTheServerLockIsHeld) {
    StartServer();
    ServerLockGuard held(m_server->ServerLock());
    // Each client closes before the next connects: closing must not wait for the lock either.
    for (int i = 0; i < 3; ++i) {
        farmtest::TestPeer peer;
        ASSERT_TRUE(peer.Connect(m_port));
        ASSERT_TRUE(peer.Handshake(QStringLiteral("fresh"))) << "client " << i;
    }
}

TEST_F(ServerLockTest, DestroyedTasksLoseTheirFilesOnlyAfterTheServerLockIsReleased) {
    StartServer();
    auto client = Client();
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    std::vector<fhnr::Uuid> tasks;
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                             fhnr::EncodeText("doomed")));
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(fhnr::Uuid::createUuid());
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, tasks.back(), 0,
                                 fhnr::EncodeText(QStringLiteral("shots\\frame%1.png").arg(i))));
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_SETTASKDATA, session, tasks.back(), 0,
                                 fhnr::EncodeCounted("snapshot", QByteArray("TASK"))));
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, tasks.back(), 0,
                                 fhnr::EncodeText("tesrender")));
    }
    ASSERT_TRUE(client->Sync());
    // With no agent of their type connected the scheduler fails the tasks; once all are
    // finished, destroying the last one takes the session and its folder with it.
    ASSERT_TRUE(farmtest::WaitUntil(
        [&] { return m_server->Queue()->CompletedQueue().Size() == tasks.size(); }));
    const QString folder = m_server->Sessions()->SessionFolder(session);
    ASSERT_TRUE(QFile::exists(folder + QLatin1Char('/') + tasks[0].toWString() + ".dat"));

    HeldRemoval removal;
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_DESTROYTASKS, session, {}, 0,
                             fhnr::EncodeList(tasks)));
    ASSERT_TRUE(removal.WaitReached());
    // A file of the destroy is being removed: another client's request that needs the
    // server lock is answered meanwhile.
    auto other = Client(QStringLiteral("other"));
    ASSERT_TRUE(other->Send(fhnr::CLIENT_CMD_REQTASKLIST));
    const bool answered = other->WaitFor(fhnr::INFO_TASK_DETAILS);
    removal.Release();
    EXPECT_TRUE(answered);

    ASSERT_TRUE(client->Sync());
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .filter(QStringLiteral(".removing-"))
                    .isEmpty());
}

}  // namespace

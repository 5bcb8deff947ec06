// Who may administer the server: listed hosts, and on this machine only the server's own user
// and root (by the owner of the peer's socket); other local users are served as agents and
// clients but refused the administration commands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>

#include "FarmTestSupport/OtherUser.h"
#include "NetServer/AdminPeers.h"
#include "NetServer/RenderBin.h"
#include "NetServer/SessionsManager.h"
#include "Platform/KernelSocketTable.h"
#include "ServerFixture.h"
#include "fhnr/Payload.h"

namespace {

using namespace std::chrono_literals;

sockaddr_in Endpoint(const char* host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

// Owners by the port of the asking end; every question is recorded.
class FakeOwners : public platform::SocketOwnerLookup {
public:
    explicit FakeOwners(std::map<std::uint16_t, platform::SocketOwner> owners)
        : m_owners(std::move(owners)) {}
    platform::SocketOwner OwnerOf(const sockaddr_in& self,
                                  const sockaddr_in& other) const override {
        asked->push_back({ntohs(self.sin_port), ntohs(other.sin_port)});
        const auto it = m_owners.find(ntohs(self.sin_port));
        return it == m_owners.end() ? platform::SocketOwner::Unknown(QStringLiteral("no such"))
                                    : it->second;
    }
    std::shared_ptr<std::vector<std::pair<int, int>>> asked =
        std::make_shared<std::vector<std::pair<int, int>>>();

private:
    std::map<std::uint16_t, platform::SocketOwner> m_owners;
};

TEST(AdminPeersTest, ListedHostsAndOnThisMachineOnlyTheServersUserOrRoot) {
    constexpr uid_t kServerUid = 1000;
    constexpr std::uint16_t kServerPort = 5125;
    auto owners = std::make_unique<FakeOwners>(std::map<std::uint16_t, platform::SocketOwner>{
        {4000, platform::SocketOwner::Of(kServerUid)},
        {4001, platform::SocketOwner::Of(0)},
        {4002, platform::SocketOwner::Of(1001)},
        {4003, platform::SocketOwner::Unknown(QStringLiteral("the socket is closing"))},
    });
    const auto asked = owners->asked;
    AdminPeers admins(std::move(owners), kServerUid);
    const struct {
        const char* host;
        std::uint16_t port;
        bool allowed;         // without listed hosts
        bool allowedListed;   // with "10.0.0.2", "127.0.0.9" and "::ffff:10.0.0.3" listed
        const char* refusal;  // part of the reason given without listed hosts
    } table[] = {
        {"127.0.0.1", 4000, true, true, ""},
        {"127.0.0.1", 4001, true, true, ""},
        {"127.0.0.1", 4002, false, false, "127.0.0.1:4002 belongs to uid 1001, neither"},
        {"127.1.2.3", 4002, false, false, "belongs to uid 1001"},
        {"127.0.0.9", 4002, false, true, "belongs to uid 1001"},
        {"127.0.0.1", 4003, false, false, "user of 127.0.0.1:4003 is unknown (the socket is"},
        {"127.0.0.1", 4444, false, false, "is unknown (no such)"},
        {"10.0.0.2", 4000, false, true, "10.0.0.2:4000 is not an administration host"},
        {"10.0.0.20", 4000, false, false, "is not an administration host"},
        {"10.0.0.3", 4000, false, true, "is not an administration host"},
    };
    const sockaddr_in server = Endpoint("127.0.0.1", kServerPort);
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.host) + ":" + std::to_string(row.port));
        QString why;
        EXPECT_EQ(admins.Allows(Endpoint(row.host, row.port), server, &why), row.allowed);
        EXPECT_TRUE(why.contains(QLatin1String(row.refusal))) << why.toStdString();
    }
    // The peer's socket is asked for: its own end is the peer's address, the other ours.
    ASSERT_FALSE(asked->empty());
    EXPECT_EQ(asked->front(), std::make_pair(4000, int(kServerPort)));
    const std::size_t loopbackQuestions = asked->size();
    EXPECT_EQ(loopbackQuestions, 7u) << "only loopback peers are looked up";

    admins.SetHosts({QStringLiteral(" 10.0.0.2 "), QString(), QStringLiteral("127.0.0.9"),
                     QStringLiteral("::ffff:10.0.0.3")});
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.host) + ":" + std::to_string(row.port) + " listed");
        EXPECT_EQ(admins.Allows(Endpoint(row.host, row.port), server, nullptr), row.allowedListed);
    }
}

// The rule against the kernel's real socket table, for a server that runs as an unprivileged
// user: that user's sockets and root's count, a third user's do not.
TEST(AdminPeersTest, AServerOfAnUnprivilegedUserTrustsThatUserAndRootOnly) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "needs root to make sockets of other users";
    std::uint16_t port = 0;
    const int listener = farmtest::LoopbackListener(&port);
    ASSERT_GE(listener, 0);
    const sockaddr_in server = Endpoint("127.0.0.1", port);

    AdminPeers admins(std::make_unique<platform::KernelSocketTable>(), farmtest::kOtherUid);
    const struct {
        uid_t uid;
        bool allowed;
    } table[] = {{farmtest::kOtherUid, true}, {0, true}, {farmtest::kThirdUid, false}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.uid);
        const int client = farmtest::ConnectedSocketOf(row.uid, farmtest::kOtherGid, port);
        ASSERT_GE(client, 0);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&peer), &length);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        QString why;
        EXPECT_EQ(admins.Allows(peer, server, &why), row.allowed) << why.toStdString();
        ::close(accepted);
        ::close(client);
    }
    ::close(listener);
}

class OwnUserTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        StartServer();
    }
};

// The server's own user administers from either kind of socket of this machine: an IPv4 one,
// or a dual-stack IPv6 one that reaches the IPv4 server as ::ffff:127.0.0.1.
TEST_F(OwnUserTest, TheServersOwnUserAdministersFromAnIPv4OrADualStackSocket) {
    const struct {
        const char* name;
        bool dualStack;
    } sockets[] = {{"IPv4", false}, {"dual-stack", true}};
    for (const auto& socket : sockets) {
        SCOPED_TRACE(socket.name);
        const QString bin = m_dir.path() + QStringLiteral("/bin-") + QLatin1String(socket.name);
        farmtest::TestPeer own;
        ASSERT_TRUE(own.Adopt(farmtest::LoopbackConnection(m_port, socket.dualStack)));
        ASSERT_TRUE(own.Handshake(QStringLiteral("owner")));
        ASSERT_TRUE(own.SendCommand(QStringLiteral("SetRenderBinPath ") + bin));
        ASSERT_TRUE(own.Sync());
        EXPECT_EQ(m_server->Sessions()->GetRenderBin()->Path(), bin);
    }
    const QString log = LogText();
    EXPECT_FALSE(log.contains(QStringLiteral(" refused - "))) << log.toStdString();
}

class OtherUsersTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "needs root to connect as another user";
        StartServer();
        m_exit = std::async(std::launch::async, [this] { m_server->WaitForExit(); });
    }
    void TearDown() override {
        if (m_server) m_server->Terminate();
        if (m_exit.valid()) m_exit.wait();
        ServerFixture::TearDown();
    }
    // A peer on a socket of another user of this machine.
    std::unique_ptr<farmtest::TestPeer> OtherUsersPeer() {
        auto peer = std::make_unique<farmtest::TestPeer>();
        EXPECT_TRUE(peer->Adopt(
            farmtest::ConnectedSocketOf(farmtest::kOtherUid, farmtest::kOtherGid, m_port)));
        return peer;
    }
    bool Stopped() { return m_exit.wait_for(0s) == std::future_status::ready; }

    std::future<void> m_exit;
};

TEST_F(OtherUsersTest, AnotherUserIsRefusedAdministrationButServedAsAgent) {
    const QString binBefore = m_server->Sessions()->GetRenderBin()->Path();
    const QString privateFolder = m_dir.path() + QStringLiteral("/private");

    auto other = OtherUsersPeer();
    ASSERT_TRUE(other->Handshake(QStringLiteral("intruder")));
    ASSERT_TRUE(other->SendCommand(QStringLiteral("SetRenderBinPath ") + privateFolder));
    ASSERT_TRUE(other->SendCommand(QStringLiteral("SetAgentCommandLine --root /tmp")));
    ASSERT_TRUE(other->Send(fhnr::SERVER_HOSTAPPCONNECTION));
    ASSERT_TRUE(other->Send(fhnr::SERVER_TERMINATE));
    ASSERT_TRUE(other->Sync());
    for (const char* command : {"SetRenderBinPath", "SetAgentCommandLine",
                                "SERVER_HOSTAPPCONNECTION", "SERVER_TERMINATE"}) {
        EXPECT_TRUE(WaitForLog(QStringLiteral("%1 refused - %2 belongs to uid %3")
                                   .arg(QLatin1String(command), AddressOf(*other))
                                   .arg(farmtest::kOtherUid)))
            << command;
    }
    EXPECT_EQ(m_server->Sessions()->GetRenderBin()->Path(), binBefore);
    // Not the host application's connection: closing it stops nothing (a stop would come
    // before the connection's last record).
    const QString otherName = QStringLiteral("intruder (") + AddressOf(*other) + QLatin1Char(')');
    other->Close();
    EXPECT_TRUE(WaitForLog(otherName + QStringLiteral(", , , Deleting ClientService object")));
    EXPECT_FALSE(Stopped());

    // The same user's agents and clients keep working.
    auto agent = std::make_unique<farmtest::TestPeer>();
    ASSERT_TRUE(agent->Adopt(
        farmtest::ConnectedSocketOf(farmtest::kOtherUid, farmtest::kOtherGid, m_port)));
    ASSERT_TRUE(agent->RegisterAgent(QStringLiteral("agent"), QStringLiteral("tesrender")));
    const fhnr::Uuid task = farmtest::SubmitOneTask(m_port, QStringLiteral("tesrender"), "scene");
    ASSERT_FALSE(task.isNull());
    fhnr::Packet execute;
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &execute));
    EXPECT_EQ(execute.header.taskID, task);
    EXPECT_FALSE(Stopped());
}

TEST_F(OtherUsersTest, TheServersOwnUserStillAdministers) {
    // The test runs as root, so the server's user and root are one here; the unprivileged
    // server's case is AServerOfAnUnprivilegedUserTrustsThatUserAndRootOnly.
    const QString newBin = m_dir.path() + QStringLiteral("/bin2");
    auto own = Client(QStringLiteral("owner"));
    ASSERT_TRUE(own->SendCommand(QStringLiteral("SetRenderBinPath ") + newBin));
    ASSERT_TRUE(own->Sync());
    EXPECT_EQ(m_server->Sessions()->GetRenderBin()->Path(), newBin);
    ASSERT_TRUE(own->Send(fhnr::SERVER_TERMINATE));
    EXPECT_EQ(m_exit.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(LogText().contains(QStringLiteral(" refused - ")));
}

}  // namespace

// Socket owners from the kernel's table: the creator's uid while a process holds the socket;
// unknown (never root) once it is closing, and for ends no socket has.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "FarmTestSupport/OtherUser.h"
#include "FarmTestSupport/TestSupport.h"
#include "Platform/KernelSocketTable.h"

using platform::KernelSocketTable;
using platform::SocketOwner;

namespace {

sockaddr_in LocalEnd(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// A listening socket on 127.0.0.1 and the connections made to it.
class Listener {
public:
    Listener() : m_fd(farmtest::LoopbackListener()), m_end(LocalEnd(m_fd)) {}
    ~Listener() {
        for (int fd : m_accepted) ::close(fd);
        ::close(m_fd);
    }
    std::uint16_t Port() const { return ntohs(m_end.sin_port); }
    const sockaddr_in& End() const { return m_end; }
    int ConnectHere() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&m_end), sizeof m_end) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void AcceptOne() { m_accepted.push_back(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    int m_fd = -1;
    sockaddr_in m_end{};
    std::vector<int> m_accepted;
};

TEST(KernelSocketTableTest, OwnerIsTheUserThatCreatedTheSocket) {
    Listener listener;
    const int own = listener.ConnectHere();
    ASSERT_GE(own, 0);
    listener.AcceptOne();
    const SocketOwner owner = KernelSocketTable().OwnerOf(LocalEnd(own), listener.End());
    ASSERT_TRUE(owner.known) << owner.error.toStdString();
    EXPECT_EQ(owner.uid, ::geteuid());
    ::close(own);

    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "needs root to make another user's socket";
    const int other =
        farmtest::ConnectedSocketOf(farmtest::kOtherUid, farmtest::kOtherGid, listener.Port());
    ASSERT_GE(other, 0);
    listener.AcceptOne();
    // Held by this (root) process now, still created by the other user.
    const SocketOwner otherOwner = KernelSocketTable().OwnerOf(LocalEnd(other), listener.End());
    ASSERT_TRUE(otherOwner.known) << otherOwner.error.toStdString();
    EXPECT_EQ(otherOwner.uid, farmtest::kOtherUid);
    ::close(other);
}

// The server sees each peer by its IPv4 ends, also one on a dual-stack IPv6 socket; the
// look-up by those ends finds the peer's socket either way.
TEST(KernelSocketTableTest, PeersOfEitherSocketFamilyAreFoundByTheirIPv4Ends) {
    const struct {
        const char* name;
        bool dualStack;
    } clients[] = {{"IPv4 socket", false}, {"dual-stack IPv6 socket", true}};
    for (const auto& client : clients) {
        SCOPED_TRACE(client.name);
        std::uint16_t port = 0;
        const int listener = farmtest::LoopbackListener(&port);
        ASSERT_GE(listener, 0);
        const sockaddr_in serverEnd = LocalEnd(listener);
        const int fd = farmtest::LoopbackConnection(port, client.dualStack);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        sockaddr_in peerEnd{};
        socklen_t length = sizeof peerEnd;
        const int accepted =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peerEnd), &length, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        ASSERT_EQ(peerEnd.sin_family, AF_INET);
        const SocketOwner owner = KernelSocketTable().OwnerOf(peerEnd, serverEnd);
        EXPECT_TRUE(owner.known) << owner.error.toStdString();
        EXPECT_EQ(owner.uid, ::geteuid());
        ::close(accepted);
        ::close(fd);
        ::close(listener);
    }
}

TEST(KernelSocketTableTest, ClosedSocketsAndUnknownEndsHaveNoOwner) {
    Listener listener;
    const int client = listener.ConnectHere();
    ASSERT_GE(client, 0);
    listener.AcceptOne();  // kept open: the closed client waits for it in FIN_WAIT2
    const sockaddr_in clientEnd = LocalEnd(client);
    ::close(client);
    // The kernel lists a socket nobody holds as uid 0; that must not read as root.
    const SocketOwner closed = KernelSocketTable().OwnerOf(clientEnd, listener.End());
    EXPECT_FALSE(closed.known) << "uid " << closed.uid;
    EXPECT_FALSE(closed.error.isEmpty());

    sockaddr_in nowhere = clientEnd;
    nowhere.sin_port = htons(1);
    const struct {
        const char* what;
        sockaddr_in self;
        sockaddr_in other;
    } unknownEnds[] = {
        {"no socket has this end", nowhere, listener.End()},
        // The kernel answers with the listening socket on `self` when no connection matches;
        // that socket is not the one asked for.
        {"only a listener has this end", listener.End(), nowhere},
    };
    for (const auto& row : unknownEnds) {
        SCOPED_TRACE(row.what);
        const SocketOwner none = KernelSocketTable().OwnerOf(row.self, row.other);
        EXPECT_FALSE(none.known) << "uid " << none.uid;
        EXPECT_TRUE(none.error.contains(QLatin1String("no socket"))) << none.error.toStdString();
    }
}

TEST(KernelSocketTableTest, AnUnprivilegedProcessCanLookUp) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "runs as root and switches to another user";
    Listener listener;
    const int client = listener.ConnectHere();
    ASSERT_GE(client, 0);
    listener.AcceptOne();
    const sockaddr_in clientEnd = LocalEnd(client);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const bool switched = farmtest::BecomeUser(farmtest::kOtherUid, farmtest::kOtherGid);
        const SocketOwner owner = KernelSocketTable().OwnerOf(clientEnd, listener.End());
        const char verdict = switched && owner.known && owner.uid == 0 ? 'y' : 'n';
        (void)!::write(answer[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(answer[1]);
    char verdict = 0;
    EXPECT_EQ(::read(answer[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y') << "the other user could not read root's socket's owner";
    ::close(answer[0]);
    ::waitpid(child, nullptr, 0);
    ::close(client);
}

}  // namespace

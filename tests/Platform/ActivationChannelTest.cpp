// Activation channel: a request reaches this user's listening instance, a second instance
// cannot take the channel, with no instance listening a request reports that nobody answered
// (so the caller may start the program), and a listener of another user gets nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QUuid>

#include "FarmTestSupport/OtherUser.h"
#include "Platform/ActivationChannel.h"

using platform::ActivationChannel;

namespace {

constexpr int kWaitMs = 30000;
constexpr int kRequestTimeoutMs = 5000;

// Runs the event loop until condition holds or the deadline passes.
template <typename Condition>
bool WaitUntil(Condition condition) {
    QDeadlineTimer deadline(kWaitMs);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

class ActivationChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A channel name of this test's own, apart from consoles other tests run.
        qputenv("JOBHUB_GUARD_NAME", QUuid::createUuid().toByteArray(QUuid::WithoutBraces));
    }
    void TearDown() override { qunsetenv("JOBHUB_GUARD_NAME"); }

    int m_argc = 1;
    char m_name[16] = "ActivationTest";
    char* m_argv[1] = {m_name};
    QCoreApplication m_app{m_argc, m_argv};
};

TEST_F(ActivationChannelTest, RequestReachesTheListeningInstance) {
    ActivationChannel channel(QStringLiteral("JobHubAdmin"));
    int requests = 0;
    QObject::connect(&channel, &ActivationChannel::activationRequested, [&] { ++requests; });
    ASSERT_TRUE(channel.Listen());

    EXPECT_TRUE(ActivationChannel::RequestActivation(QStringLiteral("JobHubAdmin"),
                                                     kRequestTimeoutMs));
    EXPECT_TRUE(WaitUntil([&] { return requests == 1; }));
    EXPECT_TRUE(ActivationChannel::RequestActivation(QStringLiteral("JobHubAdmin"),
                                                     kRequestTimeoutMs));
    EXPECT_TRUE(WaitUntil([&] { return requests == 2; }));

    ActivationChannel second(QStringLiteral("JobHubAdmin"));
    EXPECT_FALSE(second.Listen()) << "one instance per user holds the channel";
}

TEST_F(ActivationChannelTest, NobodyListeningMeansNoAnswer) {
    EXPECT_FALSE(ActivationChannel::RequestActivation(QStringLiteral("JobHubAdmin"),
                                                      kRequestTimeoutMs));
    {
        ActivationChannel gone(QStringLiteral("JobHubAdmin"));
        ASSERT_TRUE(gone.Listen());
    }
    EXPECT_FALSE(ActivationChannel::RequestActivation(QStringLiteral("JobHubAdmin"),
                                                      kRequestTimeoutMs))
        << "the channel ends with its instance";
}

TEST_F(ActivationChannelTest, AListenerOfAnotherUserGetsNothing) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "needs root to listen as another user";
    // Another user binds this user's channel name before this user's console does.
    const QByteArray name = ActivationChannel::ChannelName(QStringLiteral("JobHubAdmin")).toUtf8();
    const int squatter =
        farmtest::AbstractListenerOf(farmtest::kOtherUid, farmtest::kOtherGid, name);
    ASSERT_GE(squatter, 0);

    EXPECT_FALSE(ActivationChannel::RequestActivation(QStringLiteral("JobHubAdmin"),
                                                      kRequestTimeoutMs));
    // The request has ended: it did connect, and whatever it sent waits in the squatter's
    // connection.
    ::fcntl(squatter, F_SETFL, O_NONBLOCK);
    const int connection = ::accept4(squatter, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(connection, 0) << "the request never reached the squatter's name";
    if (connection >= 0) {
        char received[64];
        EXPECT_LE(::read(connection, received, sizeof received), 0) << "the request reached it";
        ::close(connection);
    }
    ::close(squatter);
}

TEST_F(ActivationChannelTest, NameHoldsProgramUserAndTestName) {
    const QString name = ActivationChannel::ChannelName(QStringLiteral("JobHubAdmin"));
    EXPECT_TRUE(name.startsWith(QStringLiteral("JobHubAdmin-activate-%1-").arg(::getuid())));
    EXPECT_TRUE(name.endsWith(qEnvironmentVariable("JOBHUB_GUARD_NAME")));
}

}  // namespace

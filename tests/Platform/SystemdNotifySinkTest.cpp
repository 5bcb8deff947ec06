// SystemdNotifySink: which notification each status record becomes (READY only when running,
// STOPPING when a stop begins, ERRNO only for a failed end with a known cause), and when the
// process counts as started by systemd.
#include <gtest/gtest.h>

#include <QByteArrayList>
#include <cerrno>

#include "Platform/SystemdNotifySink.h"

using namespace platform;

namespace {

// Sets the variable, or removes it for a null value.
void SetOrUnset(const char* name, const char* value) {
    if (value)
        qputenv(name, value);
    else
        qunsetenv(name);
}

ServiceStatus Record(uint32_t state, uint32_t win32ExitCode = 0, uint32_t cause = 0) {
    ServiceStatus status;
    status.currentState = state;
    status.win32ExitCode = win32ExitCode;
    status.serviceSpecificExitCode = cause;
    return status;
}

TEST(SystemdNotifySink, EachStateBecomesItsNotification) {
    const struct {
        const char* name;
        ServiceStatus status;
        QByteArray message;
        bool failed;
    } cases[] = {
        {"start pending", Record(SERVICE_START_PENDING), "STATUS=Starting", false},
        {"running", Record(SERVICE_RUNNING),
         "READY=1\nSTATUS=Running: the server accepts connections", false},
        {"stop pending", Record(SERVICE_STOP_PENDING),
         "STOPPING=1\nSTATUS=Stopping: returning running tasks to the queue and saving the "
         "queue documents",
         false},
        {"stopped", Record(SERVICE_STOPPED), "STATUS=Stopped", false},
        {"server not created", Record(SERVICE_STOPPED, 0xFFFFFFFFu),
         "STATUS=Stopped after a failure (error 4294967295)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SystemdNotifySink::Message(c.status), c.message);
        EXPECT_EQ(IsFailedStop(c.status), c.failed);
    }
}

TEST(SystemdNotifySink, AFailedEndWithACauseCarriesItsErrno) {
    // The port was in use: a normal stop for the service layer (exit code 0), a failure with
    // its cause for systemd.
    const ServiceStatus portInUse = Record(SERVICE_STOPPED, 0, EADDRINUSE);
    EXPECT_TRUE(IsFailedStop(portInUse));
    const QList<QByteArray> lines = SystemdNotifySink::Message(portInUse).split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("STATUS=Stopped after a failure: ")) << lines[0].data();
    EXPECT_EQ(lines[1], "ERRNO=" + QByteArray::number(EADDRINUSE));
    // A cause with any other state is not a failed end.
    EXPECT_FALSE(IsFailedStop(Record(SERVICE_RUNNING, 0, EADDRINUSE)));

    EXPECT_EQ(SystemdNotifySink::FailureMessage("Server already\nrunning.", EADDRINUSE),
              "STATUS=Server already running.\nERRNO=" + QByteArray::number(EADDRINUSE));
    EXPECT_EQ(SystemdNotifySink::FailureMessage("Failed", 0), "STATUS=Failed");
}

TEST(SystemdNotifySink, StartedBySystemdWhenEitherVariableIsSet) {
    const QByteArray savedSocket = qgetenv("NOTIFY_SOCKET");
    const QByteArray savedInvocation = qgetenv("INVOCATION_ID");
    const struct {
        const char* socket;
        const char* invocation;
        bool expected;
    } cases[] = {
        {nullptr, nullptr, false},
        {"", "", false},
        {"/run/systemd/notify", nullptr, true},
        {nullptr, "0123456789abcdef0123456789abcdef", true},
        {"@notify", "0123456789abcdef0123456789abcdef", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.socket ? c.socket : "(unset)") << " / "
                                        << (c.invocation ? c.invocation : "(unset)"));
        SetOrUnset("NOTIFY_SOCKET", c.socket);
        SetOrUnset("INVOCATION_ID", c.invocation);
        EXPECT_EQ(StartedBySystemd(), c.expected);
    }
    SetOrUnset("NOTIFY_SOCKET", savedSocket.isNull() ? nullptr : savedSocket.constData());
    SetOrUnset("INVOCATION_ID", savedInvocation.isNull() ? nullptr : savedInvocation.constData());
}

}  // namespace

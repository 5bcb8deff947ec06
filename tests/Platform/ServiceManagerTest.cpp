// The service layer end to end: a real service program (PlatformTestService) is installed,
// started, queried, stopped and removed through ServiceManager in a temporary services folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>

#include "FarmTestSupport/OtherUser.h"
#include "Platform/ProcessProbe.h"
#include "Platform/ServiceManager.h"

using namespace platform;

namespace {

// Installs, starts, queries, stops and removes a real service process through ServiceManager and
// compares the error codes it returns. The fixture gives each of its tests a fresh services folder
// and short polling times, and kills a service that is still running afterwards. The environment
// variable PLATFORM_TEST_SERVICE_MODE, set before a start, chooses how the service program
// behaves. Other tests write a status file or a service entry by hand to see what the manager
// makes of it, and the last two check the status text and the file names without any process.
const QString kName = QStringLiteral("Tessaril Test Service");

// The condition is tried before the clock is looked at, so one that already holds succeeds without
// a sleep. It runs about every 10 ms and must bear being called many times.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QThread::msleep(10);
    }
    return true;
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Short polling keeps the tests quick, while the limits of 10 seconds leave room for a
        // slow machine.
        m_manager.m_minPollMs = 10;
        m_manager.m_maxPollMs = 50;
        m_manager.m_stopTimeoutMs = 10000;
        m_manager.m_startReportTimeoutMs = 10000;
        // A started service sees this variable, so a value left by an earlier test would change
        // how the service behaves.
        qunsetenv("PLATFORM_TEST_SERVICE_MODE");
    }
    void TearDown() override {
        ServiceStatus status;
        // Runs after a failed assertion too, so no service outlives its test. The process id must
        // be above 0, because kill with 0 would signal the test's own process group.
        if (m_manager.QueryServiceStatus(kName, &status) == 0 && status.processId > 0 &&
            status.currentState != SERVICE_STOPPED)
            ::kill(status.processId, SIGKILL);
        qunsetenv("PLATFORM_TEST_SERVICE_MODE");
    }
    // A failed query is recorded but does not end the test; the caller then gets a status with its
    // default values.
    ServiceStatus Query() {
        ServiceStatus status;
        EXPECT_EQ(m_manager.QueryServiceStatus(kName, &status), 0u);
        return status;
    }

    // Declared before the manager, whose initial value uses its path; in the other order the path
    // would be read from an object not yet constructed.
    QTemporaryDir m_dir;
    ServiceManager m_manager{m_dir.path() + QStringLiteral("/services")};
};

TEST_F(ServiceManagerTest, InstallStartQueryStopRemoveRoundTrip) {
    EXPECT_TRUE(m_manager.CanManageServices());
    EXPECT_FALSE(m_manager.ServiceExists(kName));
    ASSERT_EQ(m_manager.InstallLocalService(kName, TEST_SERVICE_PROGRAM, "A test service."), 0u);
    EXPECT_TRUE(m_manager.ServiceExists(kName));
    EXPECT_FALSE(m_manager.ServiceIsRunning(kName));
    EXPECT_EQ(Query().currentState, SERVICE_STOPPED);

    ASSERT_EQ(m_manager.StartLocalService(kName), 0u);
    // A start returns only once the service has reported that it runs, so one query without
    // waiting is enough here.
    const ServiceStatus running = Query();
    EXPECT_EQ(running.currentState, SERVICE_RUNNING);
    EXPECT_TRUE(m_manager.ServiceIsRunning(kName));
    // Has to hold before the next lines: getsid with 0 means the calling process, and the session
    // check would then compare the test with itself.
    ASSERT_GT(running.processId, 0);
    EXPECT_EQ(ProcessExecutableName(running.processId), QStringLiteral("PlatformTestService"));
    EXPECT_NE(::getsid(running.processId), ::getsid(0)) << "the service has its own session";

    EXPECT_EQ(m_manager.StartLocalService(kName), kErrorServiceAlreadyRunning);
    // Removing a running service is refused and leaves the installation as it was.
    EXPECT_EQ(m_manager.RemoveLocalService(kName), kErrorServiceAlreadyRunning);
    EXPECT_TRUE(m_manager.ServiceExists(kName));

    ASSERT_EQ(m_manager.StopLocalService(kName), 0u);
    EXPECT_EQ(Query().currentState, SERVICE_STOPPED);
    // The stopped state can be recorded while the process is still on its way out, so its end is
    // waited for separately.
    EXPECT_TRUE(WaitFor([&] { return !IsProcessAlive(running.processId); }));
    EXPECT_EQ(m_manager.StopLocalService(kName), 0u) << "stopping a stopped service succeeds";

    // A stop followed at once by a start works.
    ASSERT_EQ(m_manager.StartLocalService(kName), 0u);
    ASSERT_EQ(m_manager.StopLocalService(kName), 0u);

    ASSERT_EQ(m_manager.RemoveLocalService(kName), 0u);
    EXPECT_FALSE(m_manager.ServiceExists(kName));
    // Removal takes the status record along with the entry, so a later installation under this
    // name does not meet an old state.
    EXPECT_FALSE(QFile::exists(m_manager.StatusPath(kName)));
}

TEST_F(ServiceManagerTest, TwoStartsAtOnceStartOneService) {
    ASSERT_EQ(m_manager.InstallLocalService(kName, TEST_SERVICE_PROGRAM, ""), 0u);
    // A second manager on the same folder shares no memory with the first, much like a second
    // program would, so the decision has to be made through the folder.
    ServiceManager other(m_manager.Folder());
    // SetUp only adjusts the fixture's manager; this one gets its polling times by hand.
    other.m_minPollMs = m_manager.m_minPollMs;
    other.m_maxPollMs = m_manager.m_maxPollMs;
    // Both begin with a value that is not success, so a call that did not run cannot pass for a
    // good start.
    uint32_t first = 1, second = 1;
    std::thread racer([&] { second = other.StartLocalService(kName); });
    first = m_manager.StartLocalService(kName);
    racer.join();
    // Which thread wins is open. With results 0 and kErrorServiceAlreadyRunning in either order
    // both lines hold; two successes would give a maximum of 0 and fail the second.
    EXPECT_EQ(std::min(first, second), 0u);
    EXPECT_EQ(std::max(first, second), kErrorServiceAlreadyRunning);
    EXPECT_EQ(m_manager.StopLocalService(kName), 0u);
}

TEST_F(ServiceManagerTest, OperationsOnAServiceThatIsNotInstalledFail) {
    ServiceStatus status;
    EXPECT_EQ(m_manager.QueryServiceStatus(kName, &status), kErrorServiceDoesNotExist);
    EXPECT_EQ(m_manager.StartLocalService(kName), kErrorServiceDoesNotExist);
    // Stopping is an error here, whereas stopping an installed service that is already stopped
    // succeeds.
    EXPECT_EQ(m_manager.StopLocalService(kName), kErrorServiceDoesNotExist);
    EXPECT_EQ(m_manager.RemoveLocalService(kName), kErrorServiceDoesNotExist);
    EXPECT_FALSE(m_manager.ServiceIsRunning(kName));
}

TEST_F(ServiceManagerTest, InstallRejectsDuplicatesAndEmptyArguments) {
    ASSERT_EQ(m_manager.InstallLocalService(kName, TEST_SERVICE_PROGRAM, ""), 0u);
    EXPECT_EQ(m_manager.InstallLocalService(kName, TEST_SERVICE_PROGRAM, ""), kErrorServiceExists);
    EXPECT_EQ(m_manager.InstallLocalService("", TEST_SERVICE_PROGRAM, ""), kErrorInvalidParameter);
    EXPECT_EQ(m_manager.InstallLocalService("Other", "", ""), kErrorInvalidParameter);
    // A name that maps to the same file stem does not take over the installed service.
    EXPECT_EQ(m_manager.InstallLocalService("Tessaril/Test/Service", TEST_SERVICE_PROGRAM, ""),
              kErrorServiceExists);
    // Both names give the stem "Tessaril_Test_Service" and so the same file, but a service only
    // exists under the name stored in it.
    EXPECT_FALSE(m_manager.ServiceExists("Tessaril/Test/Service"));
}

TEST_F(ServiceManagerTest, ConfigKeepsNamePathAndDescriptionWithLineBreaks) {
    // The entry is a text file of key=value lines, so a line break, a backslash and an equals sign
    // are the characters that would damage it if they were written unchanged.
    const QString description = QStringLiteral("two\nlines \\ and = sign");
    ASSERT_EQ(m_manager.InstallLocalService(kName, TEST_SERVICE_PROGRAM, description), 0u);
    ServiceConfig config;
    ASSERT_TRUE(m_manager.ReadConfig(kName, &config));
    EXPECT_EQ(config.name, kName);
    EXPECT_EQ(config.programPath, QStringLiteral(TEST_SERVICE_PROGRAM));
    EXPECT_EQ(config.description, description);
}

struct StartFailureCase {
    const char* label;
    const char* mode;  // PLATFORM_TEST_SERVICE_MODE, or nullptr
    // Used as the index into the programs array of the test below, so the numbers and the order of
    // that array have to change together.
    int programKind;   // 0 the test service, 1 missing file, 2 not executable, 3 missing folder,
                       // 4 executable bits on a file that is no program
    uint32_t expected;
};

TEST_F(ServiceManagerTest, StartFailuresGiveTheirErrorAndLeaveTheServiceStopped) {
    // The first four cases fail before the service program runs, the last two after it. In the
    // final row the exit code the service reports comes back unchanged as the result of the start.
    const StartFailureCase cases[] = {
        {"missing program", nullptr, 1, kErrorFileNotFound},
        {"program in a missing folder", nullptr, 3, kErrorFileNotFound},
        {"program not executable", nullptr, 2, kErrorAccessDenied},
        {"executable that exec refuses", nullptr, 4, kErrorAccessDenied},
        {"exits without reporting", "exit", 0, kErrorServiceRequestTimeout},
        {"reports stopped with an exit code", "fail", 0, 0xFFFFFFFFu},
    };
    const QString plainFile = m_dir.path() + QStringLiteral("/plain");
    {
        QFile file(plainFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A valid script, but with mode 0644 the missing executable bit is what makes the start
        // fail.
        file.write("#!/bin/sh\n");
    }
    ::chmod(QFile::encodeName(plainFile).constData(), 0644);
    const QString garbage = m_dir.path() + QStringLiteral("/garbage");
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Neither a binary format nor a "#!" line, so the system refuses to execute it although
        // mode 0755 allows it.
        file.write(QByteArray(64, '\x01'));
    }
    ::chmod(QFile::encodeName(garbage).constData(), 0755);
    for (const StartFailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        const QString programs[] = {
            QStringLiteral(TEST_SERVICE_PROGRAM), m_dir.path() + QStringLiteral("/NoSuchProgram"),
            plainFile, m_dir.path() + QStringLiteral("/nofolder/NoSuchProgram"), garbage};
        // Installing succeeds even for a program that is missing or cannot run; the error shows
        // only at the start. The name is the same in each round, so the removal at the end of the
        // loop has to succeed.
        ASSERT_EQ(m_manager.InstallLocalService(kName, programs[c.programKind], ""), 0u);
        // Set or cleared in every round, so that "exit" does not carry over into a case that has
        // no mode.
        if (c.mode)
            qputenv("PLATFORM_TEST_SERVICE_MODE", c.mode);
        else
            qunsetenv("PLATFORM_TEST_SERVICE_MODE");
        EXPECT_EQ(m_manager.StartLocalService(kName), c.expected);
        EXPECT_EQ(Query().currentState, SERVICE_STOPPED);
        EXPECT_FALSE(m_manager.ServiceIsRunning(kName));
        ASSERT_EQ(m_manager.RemoveLocalService(kName), 0u);
    }
}

TEST_F(ServiceManagerTest, StartWaitsThroughStartPendingProgress) {
    // Has to come before the start, since the service gets its environment when it is launched.
    // Success then means the start waited past the pending reports for the running state.
    qputenv("PLATFORM_TEST_SERVICE_MODE", "slowstart");
    ASSERT_EQ(m_manager.InstallLocalService(kName, TEST_SERVICE_PROGRAM, ""), 0u);
    EXPECT_EQ(m_manager.StartLocalService(kName), 0u);
    EXPECT_EQ(m_manager.StopLocalService(kName), 0u);
}

TEST_F(ServiceManagerTest, AServiceKilledWithoutReportingReadsAsStopped) {
    ASSERT_EQ(m_manager.InstallLocalService(kName, TEST_SERVICE_PROGRAM, ""), 0u);
    ASSERT_EQ(m_manager.StartLocalService(kName), 0u);
    // Taken while the service runs, because the kill below leaves it no chance to write a last
    // status.
    const pid_t pid = Query().processId;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The record still says running, so the stopped state has to come from looking at the process.
    // That process may take a moment to disappear, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return Query().currentState == SERVICE_STOPPED; }));
    EXPECT_FALSE(m_manager.ServiceIsRunning(kName));
    EXPECT_EQ(m_manager.StopLocalService(kName), 0u);
    EXPECT_EQ(m_manager.StartLocalService(kName), 0u) << "a crashed service can start again";
}

TEST_F(ServiceManagerTest, ARecordedPidRunningAnotherProgramIsNeverSignalled) {
    ASSERT_EQ(m_manager.InstallLocalService(kName, TEST_SERVICE_PROGRAM, ""), 0u);
    // A stale record naming this test process (alive, but not the installed program).
    ServiceStatus stale;
    stale.currentState = SERVICE_RUNNING;
    // The process id is alive and belongs to this user, so only a comparison of its program with
    // the installed one can tell that the record is stale.
    stale.processId = ::getpid();
    QFile file(m_manager.StatusPath(kName));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(FormatServiceStatus(stale));
    // Closing writes out the buffered text; without it the query below could read an empty or
    // partial record.
    file.close();
    EXPECT_EQ(Query().currentState, SERVICE_STOPPED);
    EXPECT_FALSE(m_manager.ServiceIsRunning(kName));
    EXPECT_EQ(m_manager.StopLocalService(kName), 0u);  // and this process is still here
    EXPECT_EQ(m_manager.RemoveLocalService(kName), 0u);
}

TEST_F(ServiceManagerTest, CannotManageServicesInAReadOnlyFolder) {
    // Root is not held back by the mode bits, so the folder would be writable and the expectations
    // would not hold.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
    const QString readOnly = m_dir.path() + QStringLiteral("/ro");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    ::chmod(QFile::encodeName(readOnly).constData(), 0555);
    ServiceManager manager(readOnly);
    EXPECT_FALSE(manager.CanManageServices());
    EXPECT_EQ(manager.InstallLocalService(kName, TEST_SERVICE_PROGRAM, ""), kErrorAccessDenied);
    ::chmod(QFile::encodeName(readOnly).constData(), 0755);
}

// Measured before: a services folder below another user's folder (root's console started with
// that user's XDG_CONFIG_HOME) was read like root's own, so the program another user's entry
// named was started as root, and root's own entries were written there.
TEST_F(ServiceManagerTest, AServicesFolderAnotherUserCouldChangeIsNeitherReadNorWritten) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "another user's folder needs root";
    // Two levels, both given to the other user: the services folder itself and the folder above
    // it, whose owner could swap the services folder for another.
    const QString theirs = m_dir.path() + QStringLiteral("/theirs/services");
    ASSERT_TRUE(farmtest::MakeFolderOf(farmtest::kOtherUid, theirs, 0755));
    ASSERT_TRUE(farmtest::MakeFolderOf(farmtest::kOtherUid, m_dir.path() + "/theirs", 0755));
    // A complete entry with the right name and a program that can run, so the owner of the folder
    // is the only reason left for not finding the service.
    const QByteArray entry = "[Service]\nName=" + kName.toUtf8() +
                             "\nProgram=" TEST_SERVICE_PROGRAM "\nDescription=theirs\n";
    ASSERT_TRUE(farmtest::MakeFileOf(farmtest::kOtherUid,
                                     theirs + "/" + ServiceFileStem(kName) + ".ini", entry, 0644));
    ServiceManager manager(theirs);
    manager.m_startReportTimeoutMs = 10000;
    // The results are kept and checked later, so that a service which did start is stopped before
    // an expectation is reported.
    const bool exists = manager.ServiceExists(kName);
    const uint32_t started = manager.StartLocalService(kName);
    if (started == kErrorSuccess) manager.StopLocalService(kName);
    EXPECT_FALSE(exists);
    EXPECT_EQ(started, kErrorServiceDoesNotExist);
    EXPECT_FALSE(manager.CanManageServices());
    EXPECT_EQ(manager.InstallLocalService(QStringLiteral("Root's own"), TEST_SERVICE_PROGRAM, ""),
              kErrorAccessDenied);
    // The error code alone would not show it: no entry may have been written before the refusal.
    EXPECT_FALSE(
        QFile::exists(theirs + "/" + ServiceFileStem(QStringLiteral("Root's own")) + ".ini"));
}

TEST(ServiceStatusText, RoundTripsAndRejectsRecordsWithoutAValidState) {
    ServiceStatus status;
    status.currentState = SERVICE_STOP_PENDING;
    status.controlsAccepted = 5;
    // The largest 32-bit value, too big for a signed number of that size, so the reader has to
    // treat it as unsigned.
    status.win32ExitCode = 0xFFFFFFFFu;
    status.checkPoint = 7;
    status.waitHint = 3000;
    status.processId = 4321;
    ServiceStatus parsed;
    ASSERT_TRUE(ParseServiceStatus(FormatServiceStatus(status), &parsed));
    // Comparing the two texts covers all fields that are written, without naming them one by one.
    EXPECT_EQ(FormatServiceStatus(parsed), FormatServiceStatus(status));

    // States run from 1 to 7, so 0 and 8 are the nearest values outside. The others have no state
    // at all or one that is not a number.
    for (const char* bad : {"", "pid=3\n", "state=0\n", "state=8\n", "state=x\n", "garbage"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseServiceStatus(bad, &parsed));
    }
}

TEST(ServiceFileStemTest, KeepsPlainCharactersAndReplacesTheRest) {
    EXPECT_EQ(ServiceFileStem("Tessaril Network Rendering Server"),
              QStringLiteral("Tessaril_Network_Rendering_Server"));
    // Only the leading dot and the slashes are replaced: the first ".." becomes "_.", the second
    // stays as it is. The result has no path separator and cannot climb out of the services
    // folder, nor is it a hidden file.
    EXPECT_EQ(ServiceFileStem("../../etc/passwd"), QStringLiteral("_._.._etc_passwd"));
    // An empty name still gives a usable file name instead of a bare extension.
    EXPECT_EQ(ServiceFileStem(""), QStringLiteral("_"));
    EXPECT_FALSE(ServiceFileStem("a/b").contains(QLatin1Char('/')));
}

}  // namespace

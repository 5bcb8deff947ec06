// Both server shells started with standard output or standard error closed (`>&-`, `2>&-`):
// the closed descriptor must end up on /dev/null, never on a file the server opens, so the
// single-instance lock stays empty while the banner, the log's echo and the service's journal
// lines are printed. Each run also says one thing on standard error after the lock is taken
// (the desktop server: a display that cannot be reached; the service: its journal lines).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetServer/ServerSettings.h"

using farmtest::ProgramRun;

namespace {

constexpr int kStartMs = 30000;

struct Case {
    const char* program;
    int closed;  // the standard descriptor the server is started without
};

// The environment of one run inside root: the lock in root/run, and for the desktop server a
// display that is gone; the service runs as systemd would start it (journal lines on stderr).
QProcessEnvironment RunEnvironment(const QString& root, const Case& c) {
    QDir(root).mkpath(QStringLiteral("run"));
    ::chmod(QFile::encodeName(root + QStringLiteral("/run")).constData(), 0700);
    QProcessEnvironment env =
        QLatin1String(c.program) == QLatin1String("JobHubServer")
            ? farmtest::StaleDisplayEnvironment(root, farmtest::UnservedDisplay())
            : farmtest::IsolatedEnvironment(root);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("TMPDIR"), root);
    if (QLatin1String(c.program) == QLatin1String("JobHubService"))
        env.insert(QStringLiteral("INVOCATION_ID"), QStringLiteral("standard-descriptors-test"));
    return env;
}

// The lock files under root with what they hold.
QStringList LockFilesWithText(const QString& root) {
    QStringList found;
    QDirIterator files(root, {QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (QFileInfo(path).size() == 0) continue;
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        found << path + QStringLiteral(": ") + QString::fromUtf8(file.read(300));
    }
    return found;
}

QString DescriptorTarget(qint64 pid, int fd) {
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd));
}

}  // namespace

// Measured before: the desktop server's descriptor 1 was its single-instance lock, which took
// the banner and the whole echo of the log; with descriptor 2 closed the lock took the display
// warning, and the service's lock took its journal lines.
TEST(StandardDescriptors, AServerStartedWithoutStandardOutputOrErrorKeepsItsLockEmpty) {
    const Case cases[] = {
        {"JobHubServer", STDOUT_FILENO},
        {"JobHubServer", STDERR_FILENO},
        {"JobHubService", STDOUT_FILENO},
        {"JobHubService", STDERR_FILENO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " without descriptor " + std::to_string(c.closed));
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QProcessEnvironment env = RunEnvironment(root.path(), c);
        const quint16 port = farmtest::FreePort();
        ServerSettings settings;
        settings.Load(env.value(QStringLiteral("JOBHUB_WORKDIR")));
        ASSERT_TRUE(settings.SetPort(port));
        ASSERT_TRUE(settings.Save());

        ProgramRun server;
        const int closed = c.closed;
        server.SetChildSetup([closed] { ::close(closed); });
        // The service takes no options; the desktop server is not announced for discovery.
        const QStringList arguments = QLatin1String(c.program) == QLatin1String("JobHubServer")
                                          ? QStringList{QStringLiteral("--local")}
                                          : QStringList{};
        ASSERT_TRUE(server.Start(QLatin1String(c.program), arguments, env));
        // A client that comes and goes gives the log (and its echo) records to write.
        ASSERT_TRUE(farmtest::WaitUntil(
            [&] {
                farmtest::TestPeer peer;
                return peer.Connect(port, 100);
            },
            kStartMs))
            << server.Output().toStdString();

        EXPECT_EQ(DescriptorTarget(server.Pid(), c.closed).toStdString(), "/dev/null");
        EXPECT_EQ(LockFilesWithText(root.path()).join(QLatin1Char('\n')).toStdString(), "");

        ::kill(pid_t(server.Pid()), SIGTERM);
        int exitCode = -1;
        ASSERT_TRUE(server.WaitForExit(&exitCode, kStartMs));
        EXPECT_EQ(exitCode, 0) << server.Output().toStdString();
    }
}

namespace {

// The files under root that hold text.
QStringList FilesHolding(const QString& root, const QByteArray& text) {
    QStringList found;
    QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            found << file.fileName();
    }
    return found;
}

}  // namespace

// Measured before: NodeAgent's log file took descriptor 1, and its usage text went into it.
TEST(StandardDescriptors, EveryProgramStartedWithoutStandardOutputWritesItsTextNowhere) {
    for (const char* program : {"JobHubServer", "JobHubService", "JobHubAdmin", "NodeAgent",
                                "NodeRenderer", "FarmSubmit"}) {
        SCOPED_TRACE(program);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        ProgramRun run;
        run.SetChildSetup([] { ::close(STDOUT_FILENO); });
        ASSERT_TRUE(run.Start(QLatin1String(program), {QStringLiteral("--help")},
                              farmtest::IsolatedEnvironment(root.path())));
        int exitCode = -1;
        ASSERT_TRUE(run.WaitForExit(&exitCode, kStartMs));
        EXPECT_EQ(exitCode, 0) << run.Output().toStdString();
        EXPECT_EQ(FilesHolding(root.path(), "Usage").join(QLatin1Char(' ')).toStdString(), "");
    }
}

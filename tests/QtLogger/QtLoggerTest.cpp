/*
 * Drives the process-wide Qt message logger as a program would: Initialise with a folder and a
 * name, messages through qDebug and qWarning, Shutdown, then a look at the file on disk. All tests
 * but the last share that one instance, so each names its own target first and shuts the logger
 * down before it reads the result. The tests cover the shape and time stamp of lines, messages
 * from several threads, the switch to another file, and where the log goes when the requested
 * place is unsuitable. The test of unsuitable places also changes the umask and XDG_STATE_HOME of
 * the whole process and puts them back at its end. The last test calls the static FormatLine
 * directly and needs no file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <thread>
#include <vector>

#include "FarmTestSupport/OtherUser.h"
#include "QtLogger/QtLogger.h"

namespace {

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count in the caller. Skipping empty parts drops the piece after the final newline, which would
// otherwise count as one more line.
QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

TEST(QtLogger, RecordsDebugAndWarningLinesOfEveryThreadUnderTheName) {
    QTemporaryDir dir;
    fh::QtLogger& logger = fh::QtLogger::Instance();
    logger.Initialise(dir.path(), "ServerAdmin");
    EXPECT_EQ(logger.FilePath(), QDir(dir.path()).filePath("ServerAdmin.log"));
    const QDateTime before = QDateTime::currentDateTime();
    // Both messages are written before any thread starts, which is why they can be expected at
    // indexes 0 and 1 below. The order of the threads' lines is left open.
    qDebug() << "first message";
    qWarning("second\nline");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                qDebug().noquote() << QString("thread %1 message %2").arg(t).arg(i);
        });
    for (auto& thread : threads) thread.join();
    logger.Shutdown();

    const QStringList lines = ReadLines(QDir(dir.path()).filePath("ServerAdmin.log"));
    const QDateTime after = QDateTime::currentDateTime();
    // Two lines from this thread and 4 x 50 from the others make 202. The newline inside the
    // warning must not add a line.
    ASSERT_EQ(lines.size(), 202);
    EXPECT_TRUE(lines[0].endsWith("[debug] first message"));
    // The local time of the moment each line was written (to the millisecond).
    const QDateTime first = QDateTime::fromString(lines[0].left(23), "yyyy-MM-dd hh:mm:ss.zzz");
    // The stamp is read back from its first 23 characters, which end in milliseconds; one
    // millisecond of slack is allowed at the lower end.
    EXPECT_LE(before.addMSecs(-1), first);
    EXPECT_LE(QDateTime::fromString(lines.last().left(23), "yyyy-MM-dd hh:mm:ss.zzz"), after);
    EXPECT_TRUE(lines[1].endsWith("[warning] second line"));
    for (const QString& line : lines) {
        // Every line starts with its time stamp and no two messages share a line.
        EXPECT_TRUE(QDateTime::fromString(line.left(23), "yyyy-MM-dd hh:mm:ss.zzz").isValid())
            << line.toStdString();
        // Two messages run together on one line would count 2 here. The warning's line does not
        // hold the word at all, hence the expected 0 for it.
        EXPECT_EQ(line.count("message"), line.contains("message") ? 1 : 0);
    }
}

// A line written after the clock passed into the next second carries that second, not the one
// of the line before it.
TEST(QtLogger, ALineInANewSecondCarriesThatSecond) {
    constexpr qint64 kMsPerSecond = 1000;
    constexpr qint64 kDeadlineMs = 5000;
    QTemporaryDir dir;
    fh::QtLogger& logger = fh::QtLogger::Instance();
    logger.Initialise(dir.path(), "Seconds");
    struct Written {
        QDateTime before;
        QDateTime after;
    };
    std::vector<Written> written;
    // Brackets each message between two clock readings, so that the stamp in the file can be
    // checked against both.
    auto write = [&] {
        Written w{QDateTime::currentDateTime(), {}};
        qDebug("tick");
        w.after = QDateTime::currentDateTime();
        written.push_back(w);
    };
    write();
    // Taken from the reading after the first line, so the loop waits for a second that this line
    // cannot have reached. If that reading was 12.999 s, the next line is written at 13.000 s or
    // later.
    const qint64 second = written.back().after.toMSecsSinceEpoch() / kMsPerSecond;
    QElapsedTimer waited;
    waited.start();
    // The elapsed timer bounds the wait separately from the wall clock, so a clock that is set
    // back cannot keep the test here for long.
    while (QDateTime::currentMSecsSinceEpoch() / kMsPerSecond == second &&
           waited.elapsed() < kDeadlineMs)
        std::this_thread::yield();
    write();
    logger.Shutdown();

    const QStringList lines = ReadLines(QDir(dir.path()).filePath("Seconds.log"));
    ASSERT_EQ(lines.size(), int(written.size()));
    for (std::size_t i = 0; i < written.size(); ++i) {
        const QDateTime stamp =
            QDateTime::fromString(lines[int(i)].left(23), "yyyy-MM-dd hh:mm:ss.zzz");
        // A line that still carried the previous second would be stamped about a second too early
        // and fall below this bound: written at 13.000 s, for example, but marked 12.000.
        EXPECT_LE(written[i].before.addMSecs(-1), stamp) << lines[int(i)].toStdString();
        EXPECT_LE(stamp, written[i].after) << lines[int(i)].toStdString();
    }
}

TEST(QtLogger, WindowsTempFolderMeansTheSystemTemporaryFolderAndReinitialiseSwitchesFile) {
    QTemporaryDir dir;
    fh::QtLogger& logger = fh::QtLogger::Instance();
    // The system's temporary folder is shared with other runs, so the process id keeps this file
    // apart from theirs.
    const QString name = QString("ServerSvc-test-%1").arg(QCoreApplication::applicationPid());
    logger.Initialise("c:\\temp", name);
    EXPECT_EQ(logger.FilePath(), QDir(QDir::tempPath()).filePath(name + ".log"));
    qDebug("to the temporary folder");
    // Called without a Shutdown in between: the second Initialise alone has to move the output.
    // One line in each file then shows that no message went to both or to the wrong one.
    logger.Initialise(dir.path(), "NodeAgent");
    qDebug("to the second file");
    logger.Shutdown();
    EXPECT_EQ(ReadLines(QDir(QDir::tempPath()).filePath(name + ".log")).size(), 1);
    EXPECT_EQ(ReadLines(QDir(dir.path()).filePath("NodeAgent.log")).size(), 1);
    // This file lies outside the QTemporaryDir, which therefore does not remove it.
    QFile::remove(QDir(QDir::tempPath()).filePath(name + ".log"));
}

using farmtest::FileBytes;
using farmtest::ModeOf;

// A failed ASSERT leaves only this function, not the test that called it, so callers have to look
// at HasFatalFailure before they go on.
void Plant(const QString& path, mode_t mode, uid_t owner) {
    ASSERT_TRUE(farmtest::MakeFileOf(owner, path, "kept\n", mode)) << path.toStdString();
}

// Measured before: the log was opened by name, so a link put there had the messages appended
// to whatever it led to, another user's file there was written (and read back by that user),
// and the console's ServerAdmin.log was made 0644.
TEST(QtLogger, TheLogIsItsUsersAloneAndNeverWrittenThroughALinkOrAnotherUsersFile) {
    const struct {
        const char* name;
        bool needsRoot;
        mode_t folderMode;  // of the folder the log is asked for in
        // Puts what the case is about at log, victim being a file of the user's beside.
        std::function<void(const QString& log, const QString& victim)> plant;
        bool kept;  // the log stays where it was asked for
        // Part of the reason expected on stderr; empty in the rows where the log stays in place,
        // as nothing may be said there.
        const char* said;
    } cases[] = {
        {"nothing there", false, 0700, [](const QString&, const QString&) {}, true, ""},
        {"the user's own log others may read", false, 0700,
         [](const QString& log, const QString&) { Plant(log, 0644, ::geteuid()); }, true, ""},
        {"a link to another file", false, 0700,
         [](const QString& log, const QString& victim) { ASSERT_TRUE(QFile::link(victim, log)); },
         false, "is a symbolic link"},
        {"a second name (hard link) of another file", false, 0700,
         [](const QString& log, const QString& victim) {
             ASSERT_EQ(
                 ::link(QFile::encodeName(victim).constData(), QFile::encodeName(log).constData()),
                 0);
         },
         false, "has 2 names"},
        {"a folder anybody may write", false, 0777, [](const QString&, const QString&) {}, false,
         "may be written by group or others"},
        {"a file of another user", true, 0700,
         [](const QString& log, const QString&) { Plant(log, 0666, farmtest::kOtherUid); }, false,
         "belongs to nobody"},
        {"root's sticky folder", true, 01777, [](const QString&, const QString&) {}, true, ""},
    };
    // Under 022 a file created in the ordinary way would come out as 0644, so the 0600 expected
    // below has to be the logger's own doing and not the effect of a strict umask.
    const mode_t umaskBefore = ::umask(022);  // as a desktop session's
    const QByteArray stateBefore = qgetenv("XDG_STATE_HOME");
    fh::QtLogger& logger = fh::QtLogger::Instance();
    for (const auto& c : cases) {
        if (c.needsRoot && !farmtest::RunningAsRoot()) continue;
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // QTemporaryDir makes its folder 0700. Opening it to 0755 leaves the mode of the inner
        // folder to decide each case.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        // Points the fallback location into this row's own folder, so the real state folder of
        // whoever runs the test is left alone.
        qputenv("XDG_STATE_HOME", QFile::encodeName(dir.filePath("state")));
        const QString folder = dir.filePath("logs");
        ASSERT_TRUE(QDir().mkpath(folder));
        // Set explicitly because the mode that mkpath gives is cut by the umask: 0777 would arrive
        // as 0755.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folderMode), 0);
        const QString victim = dir.filePath("victim");
        Plant(victim, 0600, ::geteuid());
        const QString asked = folder + "/ServerAdmin.log";
        c.plant(asked, victim);
        // Leaves the loop rather than the test, so that the umask and the variable are still
        // restored below.
        if (::testing::Test::HasFatalFailure()) break;

        ::testing::internal::CaptureStderr();
        logger.Initialise(folder, "ServerAdmin");
        qDebug("secret");
        const QString used = logger.FilePath();
        logger.Shutdown();
        const std::string said = ::testing::internal::GetCapturedStderr();

        // Content and mode are both checked, since a logger that followed the link could change
        // the file by appending to it or merely by tightening its mode.
        EXPECT_EQ(FileBytes(victim), QByteArray("kept\n"));
        EXPECT_EQ(ModeOf(victim), 0600u);
        // Holds for a log that existed before as well: the row planted with 0644 must end up as
        // 0600.
        EXPECT_EQ(ModeOf(used), 0600u) << "the log is for its user alone";
        EXPECT_TRUE(FileBytes(used).endsWith("[debug] secret\n")) << FileBytes(used).toStdString();
        if (c.kept) {
            EXPECT_EQ(used, asked);
            EXPECT_EQ(said, "");
            continue;
        }
        const QString safe = dir.filePath("state") + "/Fernhollows/ServerAdmin.log";
        EXPECT_EQ(used, safe);
        // Where it went and why, on stderr and at the head of the log itself.
        const QString notice = "ServerAdmin.log is kept in " + safe + " instead: ";
        EXPECT_NE(said.find(notice.toStdString()), std::string::npos) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_TRUE(QString::fromUtf8(FileBytes(used)).section('\n', 0, 0).contains(notice))
            << FileBytes(used).toStdString();
        // isFile() follows links, so links are ruled out separately; what they lead to is the
        // victim, checked above. In the folder anybody may write, nothing exists at this path.
        if (QFileInfo(asked).isFile() && !QFileInfo(asked).isSymLink()) {
            EXPECT_FALSE(FileBytes(asked).contains("secret"));
        }
    }
    ::umask(umaskBefore);
    // A null value means that the variable was not set at all, which differs from set but empty
    // and is restored by removing it.
    if (stateBefore.isNull())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", stateBefore);
    // Comes last so that the rows which need no root have already been checked when the test
    // reports itself as skipped.
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "the rows of another user need root";
}

TEST(QtLogger, FormatLineKeepsOneMessageOnOneLine) {
    // One-digit parts show the zero padding: 7 milliseconds must be written as .007.
    const QDateTime when(QDate(2026, 12, 17), QTime(4, 5, 6, 7));
    // Each control character is replaced by one space, so the pair \r\n leaves two.
    EXPECT_EQ(fh::QtLogger::FormatLine(QtWarningMsg, "a\r\nb", when),
              QString("2026-12-17 04:05:06.007 [warning] a  b"));
    EXPECT_EQ(fh::QtLogger::FormatLine(QtDebugMsg, "x", when),
              QString("2026-12-17 04:05:06.007 [debug] x"));
}

}  // namespace

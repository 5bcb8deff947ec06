// PrintMessage's log file: the time stamp form, long texts, a file that cannot be opened, and
// what is put where the file belongs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>

#include "FarmTestSupport/OtherUser.h"
#include "JobHubServer/PrintMessage.h"

namespace {

QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

TEST(PrintMessageTest, LogLinePutsTheDayBeforeTheMonth) {
    const QDateTime utc(QDate(2026, 3, 9), QTime(7, 5, 4, 32), Qt::UTC);
    EXPECT_EQ(PrintLogLine(QStringLiteral("hello"), utc),
              QStringLiteral("[2026/09/03:07:05:04.032] : hello"));
}

TEST(PrintMessageTest, AppendsEveryMessageWholeAndInOrder) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("server.log"));
    SetPrintLogFile(path);
    const QString longText(1000, QLatin1Char('x'));
    EXPECT_EQ(PrintMessage("%s", qPrintable(longText)), 0);
    EXPECT_EQ(PrintMessage("    port number      : %d ", 6000), 0);
    EXPECT_EQ(PrintMessage(nullptr), 0);
    EXPECT_EQ(PrintMessage(QStringLiteral("second")), 0);
    SetPrintLogFile(QString());
    EXPECT_EQ(PrintMessage(QStringLiteral("not logged")), 0);

    const QStringList lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 4);
    const QString stamp = QStringLiteral("[yyyy/dd/MM:hh:mm:ss.zzz] : ");
    EXPECT_EQ(lines[0].mid(stamp.size()), longText);
    EXPECT_EQ(lines[1].mid(stamp.size()), QStringLiteral("    port number      : 6000 "));
    EXPECT_EQ(lines[2].mid(stamp.size()), QString());
    EXPECT_EQ(lines[3].mid(stamp.size()), QStringLiteral("second"));
    EXPECT_TRUE(lines[0].startsWith(QLatin1Char('[')) &&
                lines[0].mid(24, 4) == QStringLiteral("] : "));
}

TEST(PrintMessageTest, ALogFileInAMissingFolderFailsEveryCallButStillPrints) {
    QTemporaryDir dir;
    SetPrintLogFile(dir.filePath(QStringLiteral("missing/server.log")));
    EXPECT_EQ(PrintMessage("first"), -1);
    EXPECT_EQ(PrintMessage("second"), -1);
    SetPrintLogFile(QString());
}

using farmtest::FileBytes;
using farmtest::ModeOf;

void Plant(const QString& path, const QByteArray& bytes, mode_t mode, uid_t owner) {
    ASSERT_TRUE(farmtest::MakeFileOf(owner, path, bytes, mode)) << path.toStdString();
}

// Measured before: the file was opened by name with fopen, so a link put there had the
// messages appended to whatever it led to, and a file of another user there was written and
// read back by that user.
TEST(PrintMessageTest, TheLogIsNeverWrittenThroughALinkOrIntoAFileThatIsNotTheServersOwn) {
    const QByteArray kept("victim's own bytes\n");
    const struct {
        const char* name;
        bool needsRoot;
        // Puts what the case is about at log (the --log path), with victim a file of root's
        // beside the log folder.
        std::function<void(const QString& log, const QString& victim)> plant;
        const char* logIn;  // the log's folder below the test's folder
        bool written;
        const char* said;
    } cases[] = {
        {"a link to another file", false,
         [](const QString& log, const QString& victim) { ASSERT_TRUE(QFile::link(victim, log)); },
         "logs", false, "is a symbolic link"},
        {"a second name (hard link) of another file", false,
         [](const QString& log, const QString& victim) {
             ASSERT_EQ(
                 ::link(QFile::encodeName(victim).constData(), QFile::encodeName(log).constData()),
                 0);
         },
         "logs", false, "has 2 names"},
        {"a FIFO", false,
         [](const QString& log, const QString&) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
         },
         "logs", false, "is not a regular file"},
        {"a file of another user others may write", true,
         [kept](const QString& log, const QString&) {
             Plant(log, kept, 0666, farmtest::kOtherUid);
         },
         "logs", false, "belongs to"},
        {"a folder of another user", true,
         [](const QString& log, const QString&) {
             ASSERT_TRUE(farmtest::MakeFolderOf(farmtest::kOtherUid, QFileInfo(log).path(), 0755));
         },
         "theirs", false, "uid 65534"},
        {"the server's own file others may read", false,
         [kept](const QString& log, const QString&) { Plant(log, kept, 0644, ::geteuid()); },
         "logs", true, ""},
        {"nothing, in root's sticky folder", true,
         [](const QString& log, const QString&) {
             ASSERT_TRUE(farmtest::MakeFolderOf(::geteuid(), QFileInfo(log).path(), 01777));
         },
         "tmp", true, ""},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !farmtest::RunningAsRoot()) continue;
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString victim = dir.filePath("victim");
        Plant(victim, kept, 0600, ::geteuid());
        ASSERT_TRUE(QDir().mkpath(dir.filePath(c.logIn)));
        const QString log = dir.filePath(c.logIn) + "/server.log";
        c.plant(log, victim);
        if (::testing::Test::HasFatalFailure()) return;
        const QByteArray before = QFileInfo(log).isFile() ? FileBytes(log) : QByteArray();

        ::testing::internal::CaptureStderr();
        SetPrintLogFile(log);
        const int first = PrintMessage("secret");
        const int second = PrintMessage("secret again");
        SetPrintLogFile(QString());
        const std::string said = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(FileBytes(victim), kept);
        EXPECT_EQ(ModeOf(victim), 0600u);
        if (c.written) {
            EXPECT_EQ(first, 0);
            EXPECT_TRUE(FileBytes(log).startsWith(before));
            EXPECT_TRUE(FileBytes(log).endsWith("] : secret again\n"));
            EXPECT_EQ(ModeOf(log), 0600u) << "the log is for the server's user alone";
            EXPECT_EQ(said, "");
            continue;
        }
        EXPECT_EQ(first, -1);
        EXPECT_EQ(second, -1);
        if (QFileInfo(log).isFile()) EXPECT_EQ(FileBytes(log), before);
        // Said once, naming the file and why.
        EXPECT_NE(said.find("The --log file is not written: "), std::string::npos) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find(log.toStdString()), std::string::npos) << said;
        EXPECT_EQ(said.find("not written", said.find("not written") + 1), std::string::npos)
            << said;
    }
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "the rows of another user need root";
}

}  // namespace

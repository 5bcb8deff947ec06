// PrintMessage's log file: the time stamp form, long texts, a file that cannot be opened, and
// what is put where the file belongs.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include "FarmTestSupport/LogFileRows.h"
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

// Measured before: the file was opened by name with fopen, so a link put there had the
// messages appended to whatever it led to, and a file of another user there was written and
// read back by that user.
TEST(PrintMessageTest, TheLogIsNeverWrittenThroughALinkOrIntoAFileThatIsNotTheServersOwn) {
    farmtest::CheckLogFileRows([](const QString& log) { SetPrintLogFile(log); },
                               [](const char* text) { return PrintMessage("%s", text); },
                               "JobHubServer: The --log file is not written: ");
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "the rows of another user need root";
}

}  // namespace

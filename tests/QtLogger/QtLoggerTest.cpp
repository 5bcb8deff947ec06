#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <thread>
#include <vector>

#include "QtLogger/QtLogger.h"

namespace {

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
    qDebug() << "first message";
    qWarning("second\nline");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) qDebug().noquote() << QString("thread %1 message %2").arg(t).arg(i);
        });
    for (auto& thread : threads) thread.join();
    logger.Shutdown();

    const QStringList lines = ReadLines(QDir(dir.path()).filePath("ServerAdmin.log"));
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_EQ(lines.size(), 202);
    EXPECT_TRUE(lines[0].endsWith("[debug] first message"));
    // The local time of the moment each line was written (to the millisecond).
    const QDateTime first = QDateTime::fromString(lines[0].left(23), "yyyy-MM-dd hh:mm:ss.zzz");
    EXPECT_LE(before.addMSecs(-1), first);
    EXPECT_LE(QDateTime::fromString(lines.last().left(23), "yyyy-MM-dd hh:mm:ss.zzz"), after);
    EXPECT_TRUE(lines[1].endsWith("[warning] second line"));
    for (const QString& line : lines) {
        // Every line starts with its time stamp and no two messages share a line.
        EXPECT_TRUE(QDateTime::fromString(line.left(23), "yyyy-MM-dd hh:mm:ss.zzz").isValid()) << line.toStdString();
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
    auto write = [&] {
        Written w{QDateTime::currentDateTime(), {}};
        qDebug("tick");
        w.after = QDateTime::currentDateTime();
        written.push_back(w);
    };
    write();
    const qint64 second = written.back().after.toMSecsSinceEpoch() / kMsPerSecond;
    QElapsedTimer waited;
    waited.start();
    while (QDateTime::currentMSecsSinceEpoch() / kMsPerSecond == second && waited.elapsed() < kDeadlineMs)
        std::this_thread::yield();
    write();
    logger.Shutdown();

    const QStringList lines = ReadLines(QDir(dir.path()).filePath("Seconds.log"));
    ASSERT_EQ(lines.size(), int(written.size()));
    for (std::size_t i = 0; i < written.size(); ++i) {
        const QDateTime stamp = QDateTime::fromString(lines[int(i)].left(23), "yyyy-MM-dd hh:mm:ss.zzz");
        EXPECT_LE(written[i].before.addMSecs(-1), stamp) << lines[int(i)].toStdString();
        EXPECT_LE(stamp, written[i].after) << lines[int(i)].toStdString();
    }
}

TEST(QtLogger, WindowsTempFolderMeansTheSystemTemporaryFolderAndReinitialiseSwitchesFile) {
    QTemporaryDir dir;
    fh::QtLogger& logger = fh::QtLogger::Instance();
    const QString name = QString("ServerSvc-test-%1").arg(QCoreApplication::applicationPid());
    logger.Initialise("c:\\temp", name);
    EXPECT_EQ(logger.FilePath(), QDir(QDir::tempPath()).filePath(name + ".log"));
    qDebug("to the temporary folder");
    logger.Initialise(dir.path(), "NodeAgent");
    qDebug("to the second file");
    logger.Shutdown();
    EXPECT_EQ(ReadLines(QDir(QDir::tempPath()).filePath(name + ".log")).size(), 1);
    EXPECT_EQ(ReadLines(QDir(dir.path()).filePath("NodeAgent.log")).size(), 1);
    QFile::remove(QDir(QDir::tempPath()).filePath(name + ".log"));
}

TEST(QtLogger, FormatLineKeepsOneMessageOnOneLine) {
    const QDateTime when(QDate(2026, 12, 17), QTime(4, 5, 6, 7));
    EXPECT_EQ(fh::QtLogger::FormatLine(QtWarningMsg, "a\r\nb", when),
              QString("2026-12-17 04:05:06.007 [warning] a  b"));
    EXPECT_EQ(fh::QtLogger::FormatLine(QtDebugMsg, "x", when), QString("2026-12-17 04:05:06.007 [debug] x"));
}

}  // namespace

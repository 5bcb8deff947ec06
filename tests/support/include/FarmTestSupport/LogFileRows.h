// What may be found where a program's --log file belongs (a link, a second name, a FIFO,
// another user's file or folder, the program's own file) and what the program must do with
// each: the table the tests of every program with such a file run. Header only, for GoogleTest
// programs (they link gtest and FarmTestSupport themselves). Rows of another user need root
// and are left out elsewhere; the caller skips with a message then.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <string>

#include "FarmTestSupport/OtherUser.h"

namespace farmtest {

// Runs every row: setLog(log) sets the program's log file (an empty path turns it off again),
// print(text) prints text and returns what the program's print call returned (0 written, -1
// not). `said` is the program's word for a refusal on its standard error ("The --log file is
// not written: "), which must come once for two prints, naming the file and why; the victim (a
// file of this user's beside the log) must keep its bytes and mode.
inline void CheckLogFileRows(const std::function<void(const QString& log)>& setLog,
                             const std::function<int(const char* text)>& print,
                             const std::string& said) {
    const QByteArray kept("victim's own bytes\n");
    const auto plantFile = [](const QString& path, const QByteArray& bytes, mode_t mode,
                              uid_t owner) {
        ASSERT_TRUE(MakeFileOf(owner, path, bytes, mode)) << path.toStdString();
    };
    const struct {
        const char* name;
        bool needsRoot;
        // Puts what the row is about at log, with victim a file of this user's.
        std::function<void(const QString& log, const QString& victim)> plant;
        const char* logIn;  // the log's folder below the test's folder
        bool written;
        const char* why;
    } rows[] = {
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
        {"a FIFO nobody reads", false,
         [](const QString& log, const QString&) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(log).constData(), 0666), 0);
         },
         "logs", false, "is not a regular file"},
        {"another user's link in root's sticky folder", true,
         [](const QString& log, const QString& victim) {
             ASSERT_TRUE(MakeFolderOf(::geteuid(), QFileInfo(log).path(), 01777));
             ASSERT_TRUE(RunAs(kOtherUid, kOtherGid, [&] {
                 return ::symlink(QFile::encodeName(victim).constData(),
                                  QFile::encodeName(log).constData()) == 0;
             }));
         },
         "tmp", false, "is a symbolic link"},
        {"a file of another user others may write", true,
         [kept, plantFile](const QString& log, const QString&) {
             plantFile(log, kept, 0666, kOtherUid);
         },
         "logs", false, "belongs to"},
        {"a folder of another user", true,
         [](const QString& log, const QString&) {
             ASSERT_TRUE(MakeFolderOf(kOtherUid, QFileInfo(log).path(), 0755));
         },
         "theirs", false, "uid 65534"},
        {"the program's own file others may read", false,
         [kept, plantFile](const QString& log, const QString&) {
             plantFile(log, kept, 0644, ::geteuid());
         },
         "logs", true, ""},
        {"nothing, in root's sticky folder", true,
         [](const QString& log, const QString&) {
             ASSERT_TRUE(MakeFolderOf(::geteuid(), QFileInfo(log).path(), 01777));
         },
         "tmp", true, ""},
    };
    for (const auto& row : rows) {
        if (row.needsRoot && !RunningAsRoot()) continue;
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        // The other user passes through the test's folder to the log's.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString victim = dir.filePath("victim");
        plantFile(victim, kept, 0600, ::geteuid());
        ASSERT_TRUE(QDir().mkpath(dir.filePath(row.logIn)));
        const QString log = dir.filePath(row.logIn) + "/program.log";
        row.plant(log, victim);
        if (::testing::Test::HasFatalFailure()) return;
        // A FIFO is never opened here: that would wait for a writer.
        const QByteArray before = QFileInfo(log).isFile() ? FileBytes(log) : QByteArray();

        ::testing::internal::CaptureStderr();
        setLog(log);
        const int first = print("secret");
        const int second = print("secret again");
        setLog(QString());
        const std::string stderrText = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(FileBytes(victim), kept);
        EXPECT_EQ(ModeOf(victim), 0600u);
        if (row.written) {
            EXPECT_EQ(first, 0);
            EXPECT_EQ(second, 0);
            EXPECT_TRUE(FileBytes(log).startsWith(before));
            EXPECT_TRUE(FileBytes(log).endsWith("] : secret again\n"));
            EXPECT_EQ(ModeOf(log), 0600u) << "the log is for the program's user alone";
            EXPECT_EQ(stderrText, "");
            continue;
        }
        EXPECT_EQ(first, -1);
        EXPECT_EQ(second, -1);
        if (QFileInfo(log).isFile()) EXPECT_EQ(FileBytes(log), before);
        // Said once, naming the file and why.
        EXPECT_NE(stderrText.find(said), std::string::npos) << stderrText;
        EXPECT_NE(stderrText.find(row.why), std::string::npos) << stderrText;
        EXPECT_NE(stderrText.find(log.toStdString()), std::string::npos) << stderrText;
        EXPECT_EQ(stderrText.find(said, stderrText.find(said) + 1), std::string::npos)
            << stderrText;
    }
}

}  // namespace farmtest

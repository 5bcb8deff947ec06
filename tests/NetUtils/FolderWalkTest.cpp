// The whole way to a folder the server keeps its files in, and the folder worked on through
// its descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "FarmTestSupport/OtherUser.h"
#include "NetUtils/FolderHandle.h"
#include "NetUtils/Folders.h"
#include "NetUtils/LogFiles.h"

namespace {

using farmtest::kOtherGid;
using farmtest::kOtherUid;

QByteArray Name(const QString& path) {
    return QFile::encodeName(path);
}

mode_t ModeOf(const QString& path) {
    struct stat info {};
    if (::lstat(Name(path).constData(), &info) != 0) return mode_t(-1);
    return info.st_mode & 07777;
}

void MakeFolder(const QString& path, mode_t mode, uid_t owner = ::geteuid()) {
    ASSERT_TRUE(farmtest::MakeFolderOf(owner, path, mode)) << path.toStdString();
}

void MakeLink(const QString& target, const QString& link, uid_t owner = ::geteuid()) {
    ASSERT_EQ(::symlink(Name(target).constData(), Name(link).constData()), 0);
    if (owner != ::geteuid()) ASSERT_EQ(::lchown(Name(link).constData(), owner, kOtherGid), 0);
}

bool Exists(const QString& path) {
    struct stat info {};
    return ::lstat(Name(path).constData(), &info) == 0;
}

}  // namespace

// Measured before: only the last folder of the path was looked at, so a working folder below a
// folder of another user (who could rename it and put a link in its place at any time), or
// below a folder anybody may write, was taken.
TEST(FolderWalkTest, EveryFolderOnTheWayBelongsToRootOrTheUserAndNobodyElseMayWriteIt) {
    const bool asRoot = farmtest::RunningAsRoot();
    const struct {
        const char* name;
        bool needsRoot;
        // Makes what lies between the test's folder d and the working folder (d + where).
        std::function<void(const QString& d)> make;
        const char* where;
        bool usable;
        QStringList said;  // in the refusal; the folder it names is always there
        const char* named;
    } cases[] = {
        {"own parents, 0755",
         false,
         [](const QString& d) { MakeFolder(d + "/p", 0755); },
         "/p/work",
         true,
         {},
         ""},
        {"a parent the group may write",
         false,
         [](const QString& d) { MakeFolder(d + "/p", 0775); },
         "/p/work",
         false,
         {"on the way to", "mode 0775", "chmod go-w"},
         "/p"},
        {"a parent anybody may write, not root's sticky folder",
         false,
         [](const QString& d) { MakeFolder(d + "/p", 0757); },
         "/p/work",
         false,
         {"mode 0757", "chmod go-w"},
         "/p"},
        {"a parent of another user",
         true,
         [](const QString& d) { MakeFolder(d + "/p", 0755, kOtherUid); },
         "/p/work",
         false,
         {"on the way to", "uid 65534", "mode 0755", "chown root"},
         "/p"},
        {"a grandparent of another user",
         true,
         [](const QString& d) {
             MakeFolder(d + "/g", 0755, kOtherUid);
             MakeFolder(d + "/g/p", 0700);
         },
         "/g/p/work",
         false,
         {"uid 65534"},
         "/g"},
        {"root's sticky folder holding the user's own",
         true,
         [](const QString& d) { MakeFolder(d + "/tmp", 01777); },
         "/tmp/work",
         true,
         {},
         ""},
        {"root's sticky folder holding a folder of another user on the way",
         true,
         [](const QString& d) {
             MakeFolder(d + "/tmp", 01777);
             MakeFolder(d + "/tmp/p", 0755, kOtherUid);
         },
         "/tmp/p/work",
         false,
         {"which everybody may write", "uid 65534"},
         "/tmp/p"},
        {"an own link on the way to an own folder",
         false,
         [](const QString& d) {
             MakeFolder(d + "/real", 0700);
             MakeLink(d + "/real", d + "/l");
         },
         "/l/work",
         true,
         {},
         ""},
        {"an own relative link with .. on the way",
         false,
         [](const QString& d) {
             MakeFolder(d + "/a/real", 0700);
             MakeFolder(d + "/b", 0700);
             MakeLink("../a/real", d + "/b/l");
         },
         "/b/l/work",
         true,
         {},
         ""},
        {"a link of another user on the way",
         true,
         [](const QString& d) {
             MakeFolder(d + "/real", 0700);
             MakeLink(d + "/real", d + "/l", kOtherUid);
         },
         "/l/work",
         false,
         {"symbolic link made by", "uid 65534"},
         "/l"},
        {"an own link that leads through a folder of another user",
         true,
         [](const QString& d) {
             MakeFolder(d + "/theirs/real", 0700);
             ASSERT_EQ(::chown(Name(d + "/theirs").constData(), kOtherUid, kOtherGid), 0);
             MakeLink(d + "/theirs/real", d + "/l");
         },
         "/l/work",
         false,
         {"uid 65534"},
         "/theirs"},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !asRoot) continue;
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_EQ(::chmod(Name(dir.path()).constData(), 0755), 0);
        c.make(dir.path());
        if (::testing::Test::HasFatalFailure()) return;
        const QString work = dir.path() + c.where;
        FolderHandle opened;
        const FileResult result = PrepareServerWorkingFolder(work, nullptr, &opened);
        EXPECT_EQ(result.ok, c.usable) << result.error.toStdString();
        EXPECT_EQ(opened.IsOpen(), c.usable);
        if (c.usable) {
            struct stat viaHandle {};
            struct stat viaName {};
            ASSERT_TRUE(opened.Stat(&viaHandle));
            ASSERT_EQ(::stat(Name(work).constData(), &viaName), 0);
            EXPECT_EQ(viaHandle.st_ino, viaName.st_ino) << "the handle is the folder";
            EXPECT_EQ(viaName.st_mode & 07777, 0700u);
            continue;
        }
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(Exists(work)) << "nothing is made below a folder that was refused";
        const QString named = dir.path() + c.named;
        EXPECT_TRUE(result.error.contains("'" + named + "'") || result.error.contains(named + " "))
            << result.error.toStdString();
        for (const QString& said : c.said)
            EXPECT_TRUE(result.error.contains(said))
                << said.toStdString() << " in " << result.error.toStdString();
    }
    if (!asRoot) GTEST_SKIP() << "the rows of another user need root";
}

// Measured before: for a user other than root, every folder on the way had to be readable, not
// only passable, so a home below a folder of root's with mode 0711 (a usual hardening of /home)
// had the server refuse its working folder, the lock go untaken and a log go unwritten, though
// nobody else could change that way.
TEST(FolderWalkTest, AFolderTheUserMayOnlyPassThroughIsAWayLikeAnyOther) {
    if (!farmtest::RunningAsRoot())
        GTEST_SKIP() << "needs root for a folder of root's the user may only pass through";
    const struct {
        const char* name;
        // Called as the other user with the folder it may only pass through and its home there.
        std::function<FileResult(const QString& pass, const QString& home)> use;
    } cases[] = {
        {"the working folder",
         [](const QString&, const QString& home) {
             return PrepareServerWorkingFolder(home + "/work");
         }},
        {"a folder that is only checked (the lock folder)",
         [](const QString&, const QString& home) {
             return CheckOwnFolder(home, FolderOthers::MayNotEnter);
         }},
        {"a log file below it",
         [](const QString&, const QString& home) {
             int fd = -1;
             const FileResult opened = OpenLogFile(home + "/logs/x.log", true, &fd);
             if (fd >= 0) ::close(fd);
             return opened;
         }},
        {"a log file of the user's in it",
         [](const QString& pass, const QString&) {
             int fd = -1;
             const FileResult opened = OpenLogFile(pass + "/own.log", false, &fd);
             if (fd >= 0) ::close(fd);
             return opened;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user's own folder in the temporary folder, as a home kept there would be.
        QTemporaryDir dir;
        MakeFolder(dir.path(), 0755, kOtherUid);
        const QString pass = dir.path() + "/pass";
        const QString home = pass + "/home";
        MakeFolder(home, 0700, kOtherUid);
        ASSERT_EQ(::chmod(Name(pass).constData(), 0711), 0);
        ASSERT_TRUE(farmtest::MakeFileOf(kOtherUid, pass + "/own.log", QByteArray(), 0600));
        const bool usable = farmtest::RunAs(kOtherUid, kOtherGid, [&] {
            const FileResult result = c.use(pass, home);
            if (!result) std::fprintf(stderr, "%s\n", qPrintable(result.error));
            return result.ok;
        });
        EXPECT_TRUE(usable);
    }
}

// Measured before: another user who swaps their own folder and their own link to a folder of
// root's at the working folder's name, without pause, had the server start on root's folder in
// about a third of the starts, and the narrowing chmod set root's 0755 folder to 0700.
TEST(FolderWalkTest, AFolderSwappedForALinkWhileItIsCheckedIsNeverTaken) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "needs root for another user's folder";
    QTemporaryDir dir;
    const QString shared = dir.path() + "/tmp";  // as /tmp: root's, sticky, everybody writes
    MakeFolder(shared, 01777);
    const QString victim = dir.path() + "/victim";
    MakeFolder(victim, 0755);
    MakeFolder(shared + "/work", 0755, kOtherUid);
    MakeLink(victim, shared + "/swap", kOtherUid);

    const int sharedFd = ::open(Name(shared).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sharedFd, 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            ::syscall(SYS_renameat2, sharedFd, "work", sharedFd, "swap", RENAME_EXCHANGE);
        }
    });
    int taken = 0;
    for (int i = 0; i < 300; ++i) {
        FolderHandle opened;
        if (PrepareServerWorkingFolder(shared + "/work", nullptr, &opened)) ++taken;
    }
    stop = true;
    swapper.join();
    ::close(sharedFd);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(ModeOf(victim), 0755u) << "the folder behind the link was narrowed";
    EXPECT_TRUE(QDir(victim).isEmpty());
}

// What the handle opens below its folder is never reached through a link, and renaming the
// folder or putting a link at its name afterwards changes nothing of where things go.
TEST(FolderHandleTest, WhatIsMadeBelowReachesTheOpenedFolderNeverALink) {
    QTemporaryDir dir;
    const QString work = dir.path() + "/work";
    const QString elsewhere = dir.path() + "/elsewhere";
    MakeFolder(elsewhere, 0700);
    FolderHandle folder;
    ASSERT_TRUE(PrepareServerWorkingFolder(work, nullptr, &folder));

    FolderHandle sub;
    ASSERT_TRUE(folder.OpenFolder("session", true, &sub));
    EXPECT_EQ(ModeOf(work + "/session"), 0700u);
    EXPECT_EQ(sub.Path(), work + "/session");

    MakeLink(elsewhere, work + "/planted");
    FolderHandle through;
    const FileResult refused = folder.OpenFolder("planted", true, &through);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(refused.error.contains(work + "/planted")) << refused.error.toStdString();
    EXPECT_FALSE(through.IsOpen());
    MakeLink(elsewhere + "/file", work + "/file");
    EXPECT_EQ(folder.OpenFile("file", O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(Exists(elsewhere + "/file"));

    for (const QString name : {QString(), QString("."), QString(".."), QString("a/b")}) {
        EXPECT_EQ(folder.OpenFile(name, O_RDONLY), -1) << name.toStdString();
        EXPECT_EQ(errno, EINVAL);
    }

    // The folder moves away and a link to another folder takes its name: the handle still
    // reaches the folder it opened.
    ASSERT_EQ(::rename(Name(work).constData(), Name(dir.path() + "/moved").constData()), 0);
    MakeLink(elsewhere, work);
    const int fd = folder.OpenFile("data", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(Exists(dir.path() + "/moved/data"));
    EXPECT_FALSE(Exists(elsewhere + "/data"));
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FarmTestSupport/OtherUser.h"
#include "NetUtils/AtomicWrite.h"
#include "NetUtils/DocumentFiles.h"
#include "NetUtils/FileLock.h"
#include "NetUtils/Folders.h"
#include "NetUtils/GroupCommit.h"
#include "NetUtils/ReadRegularFile.h"
#include "NetUtils/StagedFile.h"
#include "NetUtils/Version.h"

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void Write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

mode_t ModeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return mode_t(-1);
    return info.st_mode & 07777;
}

// Makes path a folder of this process's user (or of owner) with the mode.
void MakeFolder(const QString& path, mode_t mode, uid_t owner = ::geteuid()) {
    ASSERT_TRUE(farmtest::MakeFolderOf(owner, path, mode));
}

// Files in a folder other than the ones a test made itself (temporary leftovers).
QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Waits for a condition with a deadline; the condition's value at the end.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

ssize_t FailNoSpace(int, const void*, std::size_t) {
    errno = ENOSPC;
    return -1;
}
// Writes a few bytes, then reports the device full: the interrupted write of a large file.
ssize_t ShortThenNoSpace(int fd, const void* buf, std::size_t count) {
    static thread_local int calls = 0;
    if (calls++ % 2 == 0) return ::write(fd, buf, count < 3 ? count : 3);
    errno = ENOSPC;
    return -1;
}
ssize_t NoProgress(int, const void*, std::size_t) {
    return 0;
}

class ScopedWriteFault {
public:
    explicit ScopedWriteFault(AtomicWriteSyscall fn)
        : previous_(SetAtomicWriteSyscallForTesting(fn)) {}
    ~ScopedWriteFault() { SetAtomicWriteSyscallForTesting(previous_); }

private:
    AtomicWriteSyscall previous_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value.isNull())
            ::unsetenv(name);
        else
            ::setenv(name, value.constData(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.constData(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    QByteArray old_;
};

}  // namespace

TEST(VersionStringTest, ShortAndLongForms) {
    EXPECT_EQ(VersionString(false), QStringLiteral("2.0"));
    EXPECT_EQ(VersionString(true), QStringLiteral("2.0.00000"));
    EXPECT_EQ(VersionString(), QStringLiteral("2.0"));
}

TEST(AtomicWriteTest, CreatesAndReplacesWithExactBytes) {
    QTemporaryDir dir;
    const QString path = dir.filePath("data.dat");
    const QByteArray binary("a\0b\r\nc", 6);
    ASSERT_TRUE(AtomicWrite(path, binary));
    EXPECT_EQ(ReadAll(path), binary);

    ASSERT_TRUE(AtomicWrite(path, QByteArray("second")));
    EXPECT_EQ(ReadAll(path), QByteArray("second"));

    ASSERT_TRUE(AtomicWrite(path, nullptr, 0));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_EQ(Entries(dir.path()), QStringList{"data.dat"});
}

TEST(AtomicWriteTest, ReplacedFileKeepsItsMode) {
    QTemporaryDir dir;
    const QString path = dir.filePath("doc.fhx");
    Write(path, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    ASSERT_TRUE(AtomicWrite(path, QByteArray("new")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Measured before: a file rewritten by the server kept whatever mode an earlier version or
// another program had given it (a settings document the console saved 0644 stayed 0644).
TEST(AtomicWriteTest, UnderTheServersUmaskEveryFileWrittenIsForItsOwnerOnly) {
    QTemporaryDir dir;
    const mode_t before = ::umask(022);
    ::umask(before);
    SetFileCreationMask(kOwnerOnlyUmask);
    const struct {
        const char* name;
        std::function<FileResult(const QString& path)> write;
    } writes[] = {
        {"replaced", [](const QString& p) { return AtomicWrite(p, QByteArray("new")); }},
        {"document", [](const QString& p) { return SaveDocumentWithBackup(p, p + ".bak", "new"); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        const QString earlier = dir.filePath(QString(w.name) + "-earlier");
        const QString fresh = dir.filePath(QString(w.name) + "-fresh");
        Write(earlier, "old");
        ASSERT_EQ(::chmod(QFile::encodeName(earlier).constData(), 0644), 0);
        ASSERT_TRUE(w.write(earlier));
        ASSERT_TRUE(w.write(fresh));
        EXPECT_EQ(ModeOf(earlier), 0600u);
        EXPECT_EQ(ModeOf(fresh), 0600u);
    }
    SetFileCreationMask(before);
    // A program with the usual umask can still write a file for its owner only.
    const QString settings = dir.filePath("settings");
    Write(settings, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(settings).constData(), 0644), 0);
    ASSERT_TRUE(AtomicWriteWithMode(settings, QByteArray("new"), 0600));
    EXPECT_EQ(ModeOf(settings), 0600u);
    EXPECT_EQ(ReadAll(settings), QByteArray("new"));
}

TEST(AtomicWriteTest, FailedWriteLeavesOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        AtomicWriteSyscall fault;
        const char* reason;
    };
    const Case cases[] = {
        {"full disk", FailNoSpace, "No space left"},
        {"short write then full", ShortThenNoSpace, "No space left"},
        {"write without progress", NoProgress, "No space left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("Resources.fhx");
        Write(path, "last good document");
        FileResult result;
        {
            ScopedWriteFault fault(c.fault);
            result = AtomicWrite(path, QByteArray(1000, 'x'));
        }
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.error.contains(c.reason)) << result.error.toStdString();
        EXPECT_TRUE(result.error.contains(path)) << result.error.toStdString();
        EXPECT_EQ(ReadAll(path), QByteArray("last good document"));
        EXPECT_EQ(Entries(dir.path()), QStringList{"Resources.fhx"});
    }
}

TEST(AtomicWriteTest, UnwritableTargetsFailWithReason) {
    QTemporaryDir dir;
    Write(dir.filePath("plainfile"), "x");
    const QString cases[] = {
        dir.filePath("missing/folder/file.dat"),  // folder does not exist
        dir.filePath("plainfile/file.dat"),       // "folder" is a file
        QString(),                                // no name
    };
    for (const QString& path : cases) {
        SCOPED_TRACE(path.toStdString());
        const FileResult result = AtomicWrite(path, QByteArray("x"));
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.error.isEmpty());
    }
    EXPECT_EQ(ReadAll(dir.filePath("plainfile")), QByteArray("x"));
}

TEST(FoldersTest, WorkingFolderFromEnvironment) {
    struct Case {
        QByteArray workdir;
        QByteArray dataHome;
        QByteArray home;
        QString expected;
    };
    const QString app = QStringLiteral("/Fernhollows/Tessaril Network Rendering Server");
    const Case cases[] = {
        {"/tmp/wd", "/tmp/data", "/tmp/home", "/tmp/wd"},
        {"/tmp/wd/", QByteArray(), "/tmp/home", "/tmp/wd"},
        {QByteArray(), "/tmp/data", "/tmp/home", "/tmp/data" + app},
        {"", "/tmp/data", "/tmp/home", "/tmp/data" + app},
        {QByteArray(), QByteArray(), "/tmp/home", "/tmp/home/.local/share" + app},
        {QByteArray(), "relative/data", "/tmp/home", "/tmp/home/.local/share" + app},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        ScopedEnv workdir("JOBHUB_WORKDIR", c.workdir);
        ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(ServerWorkingFolder(), c.expected);
    }
}

TEST(FoldersTest, ExecutableFolderHoldsThisProgram) {
    const QString folder = ExecutableFolder();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/NetUtilsTests")));
    EXPECT_FALSE(folder.endsWith(QLatin1Char('/')));
}

// Measured before: the shells took any folder that existed as their working folder, whoever
// owned it and whoever could write into it, and an earlier version's 0755 folder stayed
// open to every local user.
TEST(FoldersTest, TheWorkingFolderIsTheServerUsersAloneOrRefusedUntouched) {
    const bool asRoot = farmtest::RunningAsRoot();
    const struct {
        const char* name;
        bool needsRoot;
        std::function<void(const QString& dir, const QString& work)> make;
        bool usable;
        mode_t modeAfter;  // of the folder (through a link: of the folder it leads to)
        QStringList said;  // in the refusal, or in the narrowing note ("" for none)
    } cases[] = {
        {"missing, with a missing parent",
         false,
         [](const QString&, const QString&) {},
         true,
         0700,
         {}},
        {"own, 0700",
         false,
         [](const QString&, const QString& w) { MakeFolder(w, 0700); },
         true,
         0700,
         {}},
        {"own, 0755 as earlier versions made it",
         false,
         [](const QString&, const QString& w) { MakeFolder(w, 0755); },
         true,
         0700,
         {"mode 0755", "mode 0700"}},
        {"own, anybody may write (0777)",
         false,
         [](const QString&, const QString& w) { MakeFolder(w, 0777); },
         false,
         0777,
         {"mode 0777", "may be written by group or others", "chmod go-w"}},
        {"own, the group may write (0770)",
         false,
         [](const QString&, const QString& w) { MakeFolder(w, 0770); },
         false,
         0770,
         {"mode 0770", "chmod go-w"}},
        {"own, sticky as /tmp (1777)",
         false,
         [](const QString&, const QString& w) { MakeFolder(w, 01777); },
         false,
         01777,
         {"mode 1777"}},
        {"a file in its place",
         false,
         [](const QString&, const QString& w) {
             MakeFolder(QFileInfo(w).absolutePath(), 0700);
             Write(w, "x");
             ASSERT_EQ(::chmod(QFile::encodeName(w).constData(), 0644), 0);
         },
         false,
         0644,
         {"cannot create the folder", "File exists"}},
        {"own link to an own folder",
         false,
         [](const QString& d, const QString& w) {
             MakeFolder(d + "/real", 0700);
             MakeFolder(QFileInfo(w).absolutePath(), 0700);
             ASSERT_TRUE(QFile::link(d + "/real", w));
         },
         true,
         0700,
         {}},
        {"another user's folder",
         true,
         [](const QString&, const QString& w) { MakeFolder(w, 0755, farmtest::kOtherUid); },
         false,
         0755,
         {"belongs to", "uid 65534", "mode 0755", "chown"}},
        {"another user's link to an own folder",
         true,
         [](const QString& d, const QString& w) {
             MakeFolder(d + "/real", 0700);
             MakeFolder(QFileInfo(w).absolutePath(), 0700);
             ASSERT_TRUE(QFile::link(d + "/real", w));
             ASSERT_EQ(::lchown(QFile::encodeName(w).constData(), farmtest::kOtherUid,
                                farmtest::kOtherGid),
                       0);
         },
         false,
         0700,
         {"symbolic link made by", "uid 65534"}},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !asRoot) continue;
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString work = dir.filePath("data/work");
        c.make(dir.path(), work);
        if (::testing::Test::HasFatalFailure()) return;
        QString narrowed = "not set";
        errno = 0;
        const FileResult result = PrepareServerWorkingFolder(work, &narrowed);
        EXPECT_EQ(result.ok, c.usable) << result.error.toStdString();
        if (!c.usable) {
            EXPECT_NE(errno, 0) << "errno says why";
        }
        struct stat folder {};
        ::stat(QFile::encodeName(work).constData(), &folder);
        EXPECT_EQ(folder.st_mode & 07777, c.modeAfter);
        const QString text = c.usable ? narrowed : result.error;
        if (c.usable && c.said.isEmpty()) {
            EXPECT_EQ(narrowed, QString());
        }
        if (!c.said.isEmpty()) {
            EXPECT_TRUE(text.contains(work)) << text.toStdString();
        }
        for (const QString& said : c.said)
            EXPECT_TRUE(text.contains(said)) << said.toStdString() << " in " << text.toStdString();
    }
    if (!asRoot) GTEST_SKIP() << "the rows of another user need root";
}

// What others may do in a folder: nothing (the lock folders), read (the working folder, before
// it is narrowed), or write as the owner's group (a render bin a team shares).
TEST(FoldersTest, AFolderPassesOnlyWhenOthersMayDoNoMoreThanAllowed) {
    const struct {
        mode_t mode;
        FolderOthers others;
        bool passes;
    } cases[] = {
        {02770, FolderOthers::GroupMayWrite, true}, {02770, FolderOthers::MayNotWrite, false},
        {0757, FolderOthers::GroupMayWrite, false}, {0755, FolderOthers::MayNotWrite, true},
        {0755, FolderOthers::MayNotEnter, false},   {0700, FolderOthers::MayNotEnter, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        QTemporaryDir dir;
        const QString folder = dir.filePath("bin");
        MakeFolder(folder, c.mode);
        const FileResult result = CheckOwnFolder(folder, c.others);
        EXPECT_EQ(result.ok, c.passes) << result.error.toStdString();
        EXPECT_EQ(ModeOf(folder), c.mode) << "a check changes nothing";
    }
}

namespace {

// The size cap the document tests load with; its own tests use smaller ones.
constexpr qint64 kDocumentCap = 1 << 20;

// A parser that accepts documents starting with "<doc" and records what it accepted.
struct FakeParser {
    QByteArray accepted;
    DocumentParser fn() {
        return [this](const QByteArray& bytes, QString* error) {
            if (!bytes.startsWith("<doc")) {
                *error = QStringLiteral("not a document");
                return false;
            }
            accepted = bytes;
            return true;
        };
    }
};

}  // namespace

namespace {
// A Unix socket bound at path (the descriptor stays open for the test's life).
bool MakeSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (fd < 0 || name.size() >= static_cast<int>(sizeof address.sun_path)) return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}
}  // namespace

TEST(ReadRegularFileTest, ReadsOnlyRegularFilesUpToTheCap) {
    using Outcome = FileRead::Outcome;
    const qint64 cap = 16;
    struct Case {
        const char* name;
        std::function<bool(const QString& path)> make;
        qint64 cap;
        Outcome outcome;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"empty file",
         [](const QString& p) {
             Write(p, "");
             return true;
         },
         cap, Outcome::Read, ""},
        {"exactly the cap",
         [](const QString& p) {
             Write(p, QByteArray(16, 'a'));
             return true;
         },
         cap, Outcome::Read, QByteArray(16, 'a')},
        {"one byte past the cap",
         [](const QString& p) {
             Write(p, QByteArray(17, 'a'));
             return true;
         },
         cap, Outcome::TooLarge, ""},
        {"link to a regular file",
         [](const QString& p) {
             Write(p + ".target", "linked");
             return QFile::link(p + ".target", p);
         },
         cap, Outcome::Read, "linked"},
        {"missing", [](const QString&) { return true; }, cap, Outcome::Missing, ""},
        {"folder", [](const QString& p) { return QDir().mkpath(p); }, cap, Outcome::NotRegular, ""},
        {"FIFO nobody writes",
         [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; },
         cap, Outcome::NotRegular, ""},
        {"link to /dev/zero", [](const QString& p) { return QFile::link("/dev/zero", p); }, cap,
         Outcome::NotRegular, ""},
        {"socket", MakeSocket, cap, Outcome::NotRegular, ""},
        // No retry resolves a loop; a link whose target is gone is there but cannot be read.
        {"loop of symbolic links",
         [](const QString& p) { return QFile::link(QFileInfo(p).fileName(), p); }, cap,
         Outcome::NotRegular, ""},
        {"link to nothing", [](const QString& p) { return QFile::link(p + ".gone", p); }, cap,
         Outcome::Failed, ""},
        // A regular file whose size says 0 but which has more to read, as if it grew meanwhile.
        {"longer than its size says, past the cap",
         [](const QString& p) { return QFile::link("/proc/self/status", p); }, cap,
         Outcome::TooLarge, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("Server_Settings.fhx");
        ASSERT_TRUE(c.make(path));
        QByteArray bytes = "left over";
        const FileRead read = ReadRegularFile(path, c.cap, &bytes);
        EXPECT_EQ(read.outcome, c.outcome) << read.error.toStdString();
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(read.error.isEmpty(), c.outcome == Outcome::Read);
        EXPECT_EQ(read.Refused(),
                  c.outcome == Outcome::NotRegular || c.outcome == Outcome::TooLarge);
    }
    // The same kind of file within a larger cap is read whole, however long it turns out.
    QByteArray status;
    ASSERT_TRUE(ReadRegularFile("/proc/self/status", 1 << 20, &status));
    EXPECT_TRUE(status.contains("VmHWM:"));
}

TEST(DocumentFilesTest, LoadPrefersParsingBackupAndSetsAsideBadFiles) {
    struct Case {
        const char* name;
        QByteArray main;    // null: no such file
        QByteArray backup;  // null: no such file
        DocumentLoad::Source source;
        QByteArray loaded;
        int corruptFiles;
    };
    const Case cases[] = {
        {"neither", QByteArray(), QByteArray(), DocumentLoad::Source::None, QByteArray(), 0},
        {"main only", "<doc main", QByteArray(), DocumentLoad::Source::Main, "<doc main", 0},
        {"backup only", QByteArray(), "<doc bak", DocumentLoad::Source::Backup, "<doc bak", 0},
        {"good backup, truncated main", "<do", "<doc bak", DocumentLoad::Source::Backup, "<doc bak",
         0},
        {"empty backup", "<doc main", "", DocumentLoad::Source::Main, "<doc main", 1},
        {"unparsable main", "garbage", QByteArray(), DocumentLoad::Source::None, QByteArray(), 1},
        {"both unparsable", "garbage", "junk", DocumentLoad::Source::None, QByteArray(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString main = dir.filePath("Resources.fhx");
        const QString bak = dir.filePath("Resources.bak");
        if (!c.main.isNull()) Write(main, c.main);
        if (!c.backup.isNull()) Write(bak, c.backup);

        FakeParser parser;
        const DocumentLoad load = LoadDocumentWithBackup(main, bak, kDocumentCap, parser.fn());
        EXPECT_EQ(load.source, c.source);
        EXPECT_EQ(parser.accepted, c.loaded);
        EXPECT_EQ(load.backupFound, !c.backup.isNull());
        EXPECT_EQ(load.errors.size(), c.corruptFiles) << load.errors.join('\n').toStdString();

        // Nothing is ever deleted: each unparsable file now sits under a .corrupt- name.
        const QStringList corrupt =
            QDir(dir.path()).entryList(QStringList{"*.corrupt-*"}, QDir::Files);
        EXPECT_EQ(corrupt.size(), c.corruptFiles);
        for (const QString& name : corrupt) {
            EXPECT_TRUE(name.contains(QRegularExpression("\\.corrupt-\\d{14}$")))
                << name.toStdString();
        }
    }
}

// A symbolic link in place of a document is never taken for "no document": a loop is set aside
// like any other file that can never be read as one, a link to nothing is reported and left.
TEST(DocumentFilesTest, LinksThatLeadNowhereAreReportedAndLoopsSetAside) {
    struct Case {
        const char* name;
        const char* mainTarget;    // the main document is a link to this; null: "<doc main"
        const char* backupTarget;  // the backup is a link to this; null: no backup
        DocumentLoad::Source source;
        const char* reported;  // part of the one error reported
        QStringList after;     // the entries afterwards, ".corrupt-<time>" written ".*"
    };
    const Case cases[] = {
        {"main is a loop",
         "Active.fhx",
         nullptr,
         DocumentLoad::Source::None,
         "Active.fhx leads into a loop of symbolic links, not to a regular file; kept as",
         {"Active.fhx.*"}},
        {"backup is a loop",
         nullptr,
         "Active.bak",
         DocumentLoad::Source::Main,
         "Active.bak leads into a loop of symbolic links",
         {"Active.bak.*", "Active.fhx"}},
        {"main links to nothing",
         "gone.fhx",
         nullptr,
         DocumentLoad::Source::None,
         "Active.fhx is a symbolic link to nothing",
         {"Active.fhx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString main = dir.filePath("Active.fhx");
        const QString bak = dir.filePath("Active.bak");
        if (c.mainTarget) {
            ASSERT_TRUE(QFile::link(c.mainTarget, main));
        } else {
            Write(main, "<doc main");
        }
        if (c.backupTarget) {
            ASSERT_TRUE(QFile::link(c.backupTarget, bak));
        }

        FakeParser parser;
        const DocumentLoad load = LoadDocumentWithBackup(main, bak, kDocumentCap, parser.fn());
        EXPECT_EQ(load.source, c.source);
        EXPECT_EQ(load.backupFound, c.backupTarget != nullptr);
        ASSERT_EQ(load.errors.size(), 1) << load.errors.join('\n').toStdString();
        EXPECT_TRUE(load.errors.front().contains(QLatin1String(c.reported)))
            << load.errors.front().toStdString();
        QStringList after =
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        after.replaceInStrings(QRegularExpression("\\.corrupt-\\d{14}$"), ".*");
        EXPECT_EQ(after, c.after);
    }
}

TEST(DocumentFilesTest, SetAsideNeverReplacesAnEarlierCorruptFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Server_Settings.fhx");
    QStringList asides;
    for (int i = 0; i < 3; ++i) {
        Write(path, QByteArray::number(i));
        QString aside;
        ASSERT_TRUE(SetAsideCorruptFile(path, &aside));
        asides << aside;
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    asides.removeDuplicates();
    ASSERT_EQ(asides.size(), 3);
    QByteArray contents;
    for (const QString& aside : asides) contents += ReadAll(aside);
    QByteArray sorted = contents;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, QByteArray("012"));
}

TEST(DocumentFilesTest, SaveReplacesDocumentAndRemovesBackup) {
    struct Case {
        const char* name;
        QByteArray main;
        QByteArray staleBackup;
    };
    const Case cases[] = {
        {"first save", QByteArray(), QByteArray()},
        {"replace", "<doc old", QByteArray()},
        {"stale backup from a crash", "<doc old", "<doc older"},
        {"only a backup left", QByteArray(), "<doc older"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString main = dir.filePath("Active.fhx");
        const QString bak = dir.filePath("Active.bak");
        if (!c.main.isNull()) Write(main, c.main);
        if (!c.staleBackup.isNull()) Write(bak, c.staleBackup);
        ASSERT_TRUE(SaveDocumentWithBackup(main, bak, "<doc new"));
        EXPECT_EQ(ReadAll(main), QByteArray("<doc new"));
        EXPECT_FALSE(QFileInfo::exists(bak));
        EXPECT_EQ(Entries(dir.path()), QStringList{"Active.fhx"});
    }
}

namespace {
int g_writeCalls = 0;
int g_failAtCall = 0;
// Fails the g_failAtCall-th write with a full disk; the others go through.
ssize_t FailNthWrite(int fd, const void* buf, std::size_t n) {
    if (++g_writeCalls == g_failAtCall) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buf, n);
}
}  // namespace

TEST(DocumentFilesTest, SaveAfterLoadingTheBackupNeverLosesIt) {
    // A crash left a good backup and a damaged document, and the load used the backup. However
    // the next save fails, the last good document (or the new one) must stay loadable.
    for (int failAt : {1, 2, 3}) {
        SCOPED_TRACE(failAt);
        QTemporaryDir dir;
        const QString main = dir.filePath("Active.fhx");
        const QString bak = dir.filePath("Active.bak");
        Write(main, "<do");
        Write(bak, "<doc good");
        FakeParser parser;
        ASSERT_EQ(LoadDocumentWithBackup(main, bak, kDocumentCap, parser.fn()).source,
                  DocumentLoad::Source::Backup);
        g_writeCalls = 0;
        g_failAtCall = failAt;
        {
            ScopedWriteFault fault(FailNthWrite);
            SaveDocumentWithBackup(main, bak, "<doc next");
        }
        FakeParser reload;
        EXPECT_NE(LoadDocumentWithBackup(main, bak, kDocumentCap, reload.fn()).source,
                  DocumentLoad::Source::None);
        EXPECT_TRUE(reload.accepted == "<doc good" || reload.accepted == "<doc next")
            << reload.accepted.toStdString();
    }
}

TEST(DocumentFilesTest, InterruptedSaveKeepsLastGoodDocumentLoadable) {
    QTemporaryDir dir;
    const QString main = dir.filePath("Resources.fhx");
    const QString bak = dir.filePath("Resources.bak");
    Write(main, "<doc good");
    {
        // The backup is a link to the current document (no bytes written); the document
        // write meets a full disk.
        ScopedWriteFault fault([](int, const void*, std::size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        });
        const FileResult result = SaveDocumentWithBackup(main, bak, "<doc new");
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.error.contains("No space left")) << result.error.toStdString();
    }
    // The document is untouched; a backup left behind can only be the same good text.
    EXPECT_EQ(ReadAll(main), QByteArray("<doc good"));
    if (QFile::exists(bak)) {
        EXPECT_EQ(ReadAll(bak), QByteArray("<doc good"));
    }
    FakeParser parser;
    const DocumentLoad load = LoadDocumentWithBackup(main, bak, kDocumentCap, parser.fn());
    EXPECT_NE(load.source, DocumentLoad::Source::None);
    EXPECT_EQ(parser.accepted, QByteArray("<doc good"));
}

namespace {
QString Numbered(int attempt) {
    return attempt == 1 ? QStringLiteral("frame.png")
                        : QStringLiteral("frame (%1).png").arg(attempt);
}
}  // namespace

TEST(AtomicWriteNewTest, TakesTheFirstFreeNameAndNeverReplaces) {
    QTemporaryDir dir;
    Write(dir.filePath("frame.png"), "first");
    Write(dir.filePath("frame (3).png"), "third");
    QString chosen;
    ASSERT_TRUE(AtomicWriteNew(dir.path(), Numbered, "new", 3, &chosen));
    EXPECT_EQ(chosen, QStringLiteral("frame (2).png"));
    ASSERT_TRUE(AtomicWriteNew(dir.path(), Numbered, "newer", 5, &chosen));
    EXPECT_EQ(chosen, QStringLiteral("frame (4).png"));
    EXPECT_EQ(ReadAll(dir.filePath("frame.png")), QByteArray("first"));
    EXPECT_EQ(ReadAll(dir.filePath("frame (3).png")), QByteArray("third"));
    EXPECT_EQ(ReadAll(dir.filePath("frame (4).png")), QByteArray("newer"));
    EXPECT_EQ(Entries(dir.path()).size(), 4);
}

TEST(AtomicWriteNewTest, ConcurrentWritersGetDistinctCompleteFiles) {
    QTemporaryDir dir;
    constexpr int kWriters = 8;
    constexpr int kFilesEach = 20;
    std::vector<std::thread> threads;
    std::vector<QStringList> names(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const QByteArray body = QByteArray(4096, char('a' + w));
            for (int i = 0; i < kFilesEach; ++i) {
                QString chosen;
                if (AtomicWriteNew(dir.path(), Numbered, body.constData(), body.size(), &chosen))
                    names[w] << chosen;
            }
        });
    }
    for (auto& t : threads) t.join();
    QStringList all;
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(names[w].size(), kFilesEach);
        for (const QString& name : names[w]) {
            EXPECT_EQ(ReadAll(dir.filePath(name)), QByteArray(4096, char('a' + w)));
        }
        all << names[w];
    }
    all.removeDuplicates();
    EXPECT_EQ(all.size(), kWriters * kFilesEach);
    EXPECT_EQ(Entries(dir.path()).size(), kWriters * kFilesEach);
}

TEST(AtomicWriteNewTest, FailuresLeaveNothingBehind) {
    QTemporaryDir dir;
    {
        ScopedWriteFault fault(FailNoSpace);
        QString chosen;
        const FileResult result = AtomicWriteNew(dir.path(), Numbered, "x", 1, &chosen);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.error.contains("No space left"));
        EXPECT_TRUE(chosen.isEmpty());
    }
    Write(dir.filePath("frame.png"), "taken");
    const FileResult full = AtomicWriteNew(dir.path(), Numbered, "x", 1, nullptr, 1);
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(Entries(dir.path()), QStringList{"frame.png"});
    EXPECT_FALSE(AtomicWriteNew(dir.filePath("missing"), Numbered, "x", 1, nullptr).ok);
}

TEST(AtomicWriteTest, ProcessKilledWhileWritingLeavesACompleteVersion) {
    // A child rewrites the file over and over with versions of different sizes and reports
    // each completed write; it is killed in the middle of a later one.
    QTemporaryDir dir;
    const QString path = dir.filePath("Active.fhx");
    ASSERT_TRUE(AtomicWrite(path, QByteArray(1000, 'a')));
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(progress[0]);
        for (int i = 0;; ++i) {
            const QByteArray version(1000 + (i % 7) * 300000, char('b' + i % 20));
            if (!AtomicWrite(path, version)) ::_exit(1);
            (void)!::write(progress[1], "x", 1);
        }
    }
    ::close(progress[1]);
    char buffer[5];
    std::size_t seen = 0;
    while (seen < sizeof buffer) {
        const ssize_t n = ::read(progress[0], buffer, sizeof buffer - seen);
        ASSERT_GT(n, 0);
        seen += static_cast<std::size_t>(n);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(progress[0]);

    const QByteArray bytes = ReadAll(path);
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_EQ((bytes.size() - 1000) % 300000, 0) << bytes.size();
    EXPECT_EQ(bytes.count(bytes.at(0)), bytes.size());  // one version, not a mix
}

TEST(GroupCommitTest, WritersOnManyThreadsShareCommitsAndEachHearsItsOwnOutcome) {
    QTemporaryDir dir;
    GroupCommit commit;
    constexpr int kThreads = 8;
    constexpr int kFilesEach = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFilesEach; ++i) {
                const QString name = QStringLiteral("f%1-%2.dat").arg(t).arg(i);
                const QByteArray bytes = name.toUtf8().repeated(100);
                if (!commit.Replace(dir.filePath(name), bytes.constData(), bytes.size()))
                    ++failures;
            }
        });
    }
    // One write into a folder that does not exist fails alone, in the middle of the others.
    const FileResult missing = commit.Replace(dir.filePath(QStringLiteral("none/x.dat")), "x", 1);
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFilesEach; ++i) {
            const QString name = QStringLiteral("f%1-%2.dat").arg(t).arg(i);
            EXPECT_EQ(ReadAll(dir.filePath(name)), name.toUtf8().repeated(100));
        }
    EXPECT_EQ(Entries(dir.path()).size(), kThreads * kFilesEach);  // no temporary files left
}

TEST(GroupCommitTest, AStagedWriteAppearsOnlyWithItsCommitAndTicketsCompleteInOrder) {
    QTemporaryDir dir;
    GroupCommit commit;
    const QString path = dir.filePath(QStringLiteral("task.dat"));
    Write(path, "old");
    std::vector<GroupCommit::Ticket> done;
    std::mutex lock;
    GroupCommit::Ticket last = 0;
    for (int i = 0; i < 50; ++i) {
        const QByteArray bytes = QByteArray::number(i);
        last = commit.StageReplace(path, bytes.constData(), bytes.size(),
                                   [&, i](const FileResult& result, const QString&) {
                                       EXPECT_TRUE(result.ok) << result.error.toStdString();
                                       std::lock_guard<std::mutex> guard(lock);
                                       done.push_back(GroupCommit::Ticket(i));
                                   });
        const QByteArray now = ReadAll(path);
        EXPECT_TRUE(now == "old" || now.toInt() <= i) << now.constData();  // never torn
    }
    EXPECT_EQ(last, commit.LastStaged());
    commit.Wait(last);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(done.size(), 50u);
    for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i);
    EXPECT_EQ(ReadAll(path), QByteArray("49"));
}

// A document staged after another one's placement lands only if that one did, whether the
// earlier write fails while staging (missing folder) or while being put in place (its backup
// cannot be made), and it says why. The same holds for a document's removal (with its backup).
TEST(GroupCommitTest, ADocumentStagedAfterAnotherLandsOnlyIfThatOneDid) {
    enum class First { Lands, FailsStaging, FailsPlacing };
    for (First first : {First::Lands, First::FailsStaging, First::FailsPlacing}) {
        for (bool removal : {false, true}) {
            SCOPED_TRACE(static_cast<int>(first) * 2 + removal);
            QTemporaryDir dir;
            GroupCommit commit;
            const QString firstPath = first == First::FailsStaging
                                          ? dir.filePath(QStringLiteral("none/first.fhx"))
                                          : dir.filePath(QStringLiteral("first.fhx"));
            const QString firstBackup = dir.filePath(QStringLiteral("first.bak"));
            if (first == First::FailsPlacing) {
                commit.SetPlaceHook([firstPath](const QString& path) {
                    return path == firstPath ? FileResult::Failure(QStringLiteral("not placed"))
                                             : FileResult::Success();
                });
            }
            const QString secondPath = dir.filePath(QStringLiteral("second.fhx"));
            const QString secondBackup = dir.filePath(QStringLiteral("second.bak"));
            if (first != First::FailsStaging) Write(firstPath, "old first");
            Write(secondPath, "old second");
            if (removal) Write(secondBackup, "older second");

            FileResult firstResult = FileResult::Success();
            FileResult secondResult = FileResult::Success();
            const GroupCommit::Placement placed = GroupCommit::NewPlacement();
            commit.StageDocument(
                firstPath, firstBackup, "new first",
                [&](const FileResult& result, const QString&) { firstResult = result; }, placed,
                GroupCommit::Placement());
            const auto secondDone = [&](const FileResult& result, const QString&) {
                secondResult = result;
            };
            commit.Wait(removal
                            ? commit.StageRemoval(secondPath, secondBackup, secondDone,
                                                  GroupCommit::Placement(), placed)
                            : commit.StageDocument(secondPath, secondBackup, "new second",
                                                   secondDone, GroupCommit::Placement(), placed));

            const bool lands = first == First::Lands;
            EXPECT_EQ(firstResult.ok, lands) << firstResult.error.toStdString();
            EXPECT_EQ(secondResult.ok, lands) << secondResult.error.toStdString();
            const QByteArray newSecond = removal ? QByteArray() : QByteArray("new second");
            EXPECT_EQ(ReadAll(secondPath), lands ? newSecond : QByteArray("old second"));
            if (removal) {
                EXPECT_EQ(QFile::exists(secondBackup), !lands);
            }
            if (!lands) {
                EXPECT_TRUE(secondResult.error.contains(firstResult.error));
            }
            if (first == First::FailsPlacing) {
                EXPECT_EQ(ReadAll(firstPath), QByteArray("old first"));
            }
            // No temporary files are left behind.
            const int firsts = first == First::FailsStaging ? 0 : 1;
            const int seconds = removal ? (lands ? 0 : 2) : 1;
            EXPECT_EQ(Entries(dir.path()).size(), firsts + seconds);
        }
    }
}

// A file staged piece by piece in one folder (a payload written as it arrives, big enough that
// the disk is asked to start on it several times on the way) is renamed into another folder by
// the commit with its bytes and the target's mode; a copy from a descriptor
// lands the same way; a write that fails on the way leaves no file in either folder and hands
// its reason to the commit.
TEST(StagedFileTest, PiecesAndCopiesLandWholeAndFailuresLeaveNothing) {
    QTemporaryDir dir;
    const QString incoming = dir.filePath("incoming");
    const QString target = dir.filePath("session");
    ASSERT_TRUE(QDir().mkpath(incoming) && QDir().mkpath(target));
    GroupCommit& commit = GroupCommit::Instance();

    StagedFile pieces = StagedFile::Open(incoming, "resource");
    QByteArray expected;
    for (char c = 'a'; c <= 'e'; ++c) {
        const QByteArray piece((3 << 20) + 1, c);
        ASSERT_TRUE(pieces.Append(piece.constData(), std::size_t(piece.size())).ok);
        expected += piece;
        if (c % 2 == 0) pieces.Park();  // the next piece opens the file again
    }
    pieces.Park();  // and a parked file is committed as it stands
    EXPECT_EQ(pieces.Size(), std::size_t(expected.size()));
    QString chosen;
    ASSERT_TRUE(commit
                    .CreateNew(
                        target, [](int n) { return QString("resource%1.dat").arg(n); },
                        std::move(pieces), 10, &chosen)
                    .ok);
    EXPECT_EQ(chosen, "resource1.dat");
    EXPECT_EQ(ReadAll(target + "/resource1.dat"), expected);

    const int source = ::open(QFile::encodeName(target + "/resource1.dat").constData(), O_RDONLY);
    ASSERT_GE(source, 0);
    StagedFile copy = StagedFile::Copy(target, "copy.dat", source);
    ::close(source);
    ASSERT_TRUE(commit.Replace(target + "/copy.dat", std::move(copy)).ok);
    EXPECT_EQ(ReadAll(target + "/copy.dat"), expected);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target + "/copy.dat").constData(), &st), 0);
    const mode_t umask = ::umask(0);
    ::umask(umask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask) << "a new file's mode";

    StagedFile failing = StagedFile::Open(incoming, "result.0.dat");
    {
        ScopedWriteFault fault(ShortThenNoSpace);
        EXPECT_FALSE(failing.Append(expected.constData(), std::size_t(expected.size())).ok);
    }
    EXPECT_TRUE(failing.Path().isEmpty()) << "its temporary file is gone at once";
    const FileResult result = commit.Replace(target + "/result.0.dat", std::move(failing));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.contains("No space left")) << result.error.toStdString();
    EXPECT_TRUE(Entries(incoming).isEmpty());
    EXPECT_EQ(Entries(target), (QStringList{"copy.dat", "resource1.dat"}));
}

// Measured before: in a folder others may write (a render bin a team shares through its group),
// a member who put a FIFO in the place of a staged file's temporary file held the writer in
// open(2) for good when the file was opened again by its name: the thread that gave it its mode
// (a store lane of the server), the commit's flush thread (and with it every write of the
// process), or the next piece of a parked file.
TEST(StagedFileTest, AFifoPutInTheTemporaryFilesPlaceHoldsNoWriteAndIsNeverPutInPlace) {
    using Swap = std::function<void(const StagedFile& file)>;
    const struct {
        const char* name;
        std::function<StagedFile(const FolderHandle& folder, const Swap& swap)> stage;
    } cases[] = {
        {"swapped once the file is closed (its mode is set on the file again)",
         [](const FolderHandle& folder, const Swap& swap) {
             StagedFile file = StagedFile::Write(folder, "result.png", "picture", 7);
             swap(file);
             return file;
         }},
        {"swapped while the file is still open (the flush opens it again)",
         [](const FolderHandle& folder, const Swap& swap) {
             StagedFile file = StagedFile::Open(folder, "result.png");
             file.Append("picture", 7);
             swap(file);
             return file;
         }},
        {"swapped while the file waits parked for its next piece",
         [](const FolderHandle& folder, const Swap& swap) {
             StagedFile file = StagedFile::Open(folder, "result.png");
             file.Append("pic", 3);
             file.Park();
             swap(file);
             file.Append("ture", 4);
             return file;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        FolderHandle folder;
        ASSERT_TRUE(FolderHandle::OpenPath(dir.path(), &folder));
        GroupCommit commit;
        QByteArray fifo;  // where the FIFO took the temporary file's place
        const Swap swap = [&](const StagedFile& file) {
            fifo = file.Path();
            const QByteArray made = QFile::encodeName(dir.filePath("fifo"));
            ASSERT_EQ(::mkfifo(made.constData(), 0666), 0);
            ASSERT_EQ(::rename(made.constData(), fifo.constData()), 0);
        };
        auto written = std::async(std::launch::async, [&] {
            return commit.Replace(folder, "result.png", c.stage(folder, swap));
        });
        const bool ended = written.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // A writer held by the FIFO is let go (and every later open of it too).
        const int holder = ended ? -1 : ::open(fifo.constData(), O_RDWR | O_CLOEXEC);
        const FileResult result = written.get();
        if (holder >= 0) ::close(holder);
        EXPECT_TRUE(ended) << "the write waited on the FIFO";
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.error.contains(dir.filePath("result.png")) &&
                    result.error.contains("taken its place"))
            << result.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("result.png"))) << "nothing put in place";
    }
}

// The test seam: a write it fails is not put in place, and one it holds back holds back every
// later write; a removal of files that are not there is no error.
TEST(GroupCommitTest, PlaceHookFailsOrHoldsBackTheWritesItChooses) {
    QTemporaryDir dir;
    GroupCommit commit;
    const QString kept = dir.filePath(QStringLiteral("kept.dat"));
    const QString held = dir.filePath(QStringLiteral("held.dat"));
    Write(kept, "old");
    std::atomic<bool> release{false};
    commit.SetPlaceHook([&](const QString& path) {
        if (path == kept) return FileResult::Failure(QStringLiteral("refused by the test"));
        if (path == held) WaitUntil([&] { return release.load(); });
        return FileResult::Success();
    });
    EXPECT_FALSE(commit.Replace(kept, "new", 3));
    EXPECT_EQ(ReadAll(kept), QByteArray("old"));

    const GroupCommit::Ticket first = commit.StageReplace(held, "held", 4);
    const GroupCommit::Ticket second = commit.StageRemoval(
        dir.filePath(QStringLiteral("none.fhx")), dir.filePath(QStringLiteral("none.bak")),
        GroupCommit::Callback(), GroupCommit::Placement(), GroupCommit::Placement());
    std::thread waiter([&] { commit.Wait(second); });
    EXPECT_TRUE(WaitUntil([&] { return commit.Waiting() == 1; }));
    EXPECT_FALSE(QFile::exists(held)) << "held back";
    release = true;
    waiter.join();
    EXPECT_EQ(commit.Waiting(), 0);
    commit.Wait(first);
    EXPECT_EQ(ReadAll(held), QByteArray("held"));
    commit.SetPlaceHook(nullptr);
    EXPECT_EQ(Entries(dir.path()).size(), 2);
}

// Only this program's user can take the lock: the lock file is made 0600, a file of this user
// that others could open is narrowed to 0600 first, and anything else in its place (a link, a
// folder, a fifo, another user's file) is refused and left as it is.
TEST(FileLockTest, OnlyAPrivateRegularFileOfThisUserIsLocked) {
    constexpr uid_t kOtherUid = 65534;
    const struct Case {
        const char* name;
        std::function<void(const QString& path, const QString& folder)> prepare;
        const char* error;  // nullptr: the lock is held
        bool needsRoot;
    } cases[] = {
        {"missing: created", [](const QString&, const QString&) {}, nullptr, false},
        {"this user's file open to others",
         [](const QString& path, const QString&) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
         },
         nullptr, false},
        {"a symbolic link to a file",
         [](const QString& path, const QString& folder) {
             QFile target(folder + QStringLiteral("/target"));
             ASSERT_TRUE(target.open(QIODevice::WriteOnly));
             ASSERT_TRUE(QFile::link(target.fileName(), path));
         },
         "is a symbolic link", false},
        {"a symbolic link to nothing",
         [](const QString& path, const QString& folder) {
             ASSERT_TRUE(QFile::link(folder + QStringLiteral("/nothing"), path));
         },
         "is a symbolic link", false},
        {"a folder", [](const QString& path, const QString&) { ASSERT_TRUE(QDir().mkdir(path)); },
         "cannot open", false},
        {"a fifo",
         [](const QString& path, const QString&) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
         },
         "not a regular file", false},
        {"another user's file",
         [](const QString& path, const QString&) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kOtherUid, kOtherUid), 0);
         },
         "belongs to uid 65534", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("document.lock"));
        c.prepare(path, dir.path());
        struct stat before {};
        ::lstat(QFile::encodeName(path).constData(), &before);

        const FileLock lock(path, 0);
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &after), 0);
        if (!c.error) {
            EXPECT_TRUE(lock.Held()) << lock.Error().toStdString();
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_mode & 07777, 0600u);
            EXPECT_EQ(after.st_uid, ::geteuid());
            continue;
        }
        EXPECT_FALSE(lock.Held());
        EXPECT_TRUE(lock.Error().contains(QLatin1String(c.error))) << lock.Error().toStdString();
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("nothing"))));
    }
}

// Programs that read, change and write a file take turns through the lock; one that holds it
// too long delays the next by the wait it allows, not more.
TEST(FileLockTest, HoldersTakeTurnsAndAWaitEndsAtItsBound) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("document.lock"));
    {
        const FileLock first(path, 0);
        ASSERT_TRUE(first.Held()) << first.Error().toStdString();
        EXPECT_TRUE(first.Error().isEmpty());
        const FileLock second(path, 20);
        EXPECT_FALSE(second.Held());
        EXPECT_TRUE(second.Error().contains("held the lock")) << second.Error().toStdString();
    }
    {
        const FileLock after(path, 0);
        EXPECT_TRUE(after.Held()) << after.Error().toStdString();
    }

    // A holder that lets go while another waits hands the lock over.
    auto holder = std::make_unique<FileLock>(path, 0);
    ASSERT_TRUE(holder->Held());
    std::thread release([&holder] { holder.reset(); });
    const FileLock waiting(path, 30000);
    release.join();
    EXPECT_TRUE(waiting.Held()) << waiting.Error().toStdString();

    const FileLock missing(dir.filePath(QStringLiteral("not-there/document.lock")), 0);
    EXPECT_FALSE(missing.Held());
    EXPECT_TRUE(missing.Error().contains("cannot open")) << missing.Error().toStdString();
}

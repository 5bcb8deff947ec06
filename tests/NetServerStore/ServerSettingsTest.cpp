/*
 * Checks how server settings are read from, merged into and written back to one XML document in a
 * working folder. Most tests write a document by hand or through Save, load it into fresh
 * ServerSettings objects and compare values, file bytes and captured log lines. Load comes first:
 * it fixes the folder, and a Save without one writes nothing. Later tests let two objects stand
 * for two programs sharing the document, so that the order of their Loads, setters and Saves
 * decides which value remains. Full disks are simulated by swapping the write call, which has to
 * be put back afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <functional>
#include <thread>

#include "FarmTestSupport/OtherUser.h"
#include "NetServer/ServerSettings.h"
#include "NetUtils/AtomicWrite.h"
#include "StoreTestSupport.h"

namespace {

// The name is spelled out rather than taken from ServerSettings::kFileName, so the FilePath
// comparison in the first test fails if the constant changes.
QString FileIn(const QTemporaryDir& dir) {
    return dir.filePath("Server_Settings.fhx");
}

// A failed ASSERT returns from this helper only; the calling test runs on with whatever file was
// there before. The bytes are flushed when f goes out of scope.
void Write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A file that cannot be opened and an empty one give equal results, so a comparison with non-empty
// bytes is what proves that a file exists.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The body goes in unescaped, so callers pass finished XML. The root name is free, while the inner
// ServerSettings element is fixed.
QByteArray Document(const QByteArray& rootName, const QByteArray& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + rootName +
           " type=\"settings\" name=\"server settings\">\n<ServerSettings>" + body +
           "</ServerSettings>\n</" + rootName + ">\n";
}

}  // namespace

TEST(ServerSettingsTest, DefaultsWithoutFileAndNoSaveBeforeLoad) {
    QTemporaryDir dir;
    ServerSettings settings;
    EXPECT_TRUE(settings.Save());  // nothing to write to yet
    // Hidden is included so that a temporary file with a leading dot would be counted too.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);

    settings.Load(dir.path());
    EXPECT_EQ(settings.Port(), 5125);
    EXPECT_EQ(settings.RenderBinFolder(), QString());
    EXPECT_EQ(settings.Language(), QStringLiteral("system"));
    EXPECT_EQ(settings.SettingsFolder(), dir.path());
    EXPECT_EQ(settings.FilePath(), FileIn(dir));
}

TEST(ServerSettingsTest, LoadOfMissingFolderRemembersFolderButNeverWrites) {
    QTemporaryDir dir;
    // Two levels are absent, so creating even the first of them would be a side effect of Load or
    // Save.
    const QString missing = dir.filePath("not/there");
    ServerSettings settings;
    settings.Load(missing);
    EXPECT_EQ(settings.SettingsFolder(), missing);
    EXPECT_TRUE(settings.FilePath().isEmpty());
    EXPECT_TRUE(settings.Save());
    EXPECT_FALSE(QFileInfo::exists(missing));

    // Nor into the folder of an earlier Load.
    settings.Load(dir.path());
    // The second Load must drop the path taken from the first. If it stayed, the Save below would
    // put the document into dir while SettingsFolder names another folder.
    settings.Load(missing);
    EXPECT_TRUE(settings.FilePath().isEmpty());
    EXPECT_TRUE(settings.Save());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(ServerSettings::kFileName)));
}

TEST(ServerSettingsTest, SaveAndLoadRoundTrip) {
    QTemporaryDir dir;
    {
        // The writing object is gone before the document is read again, so the values compared
        // below can only have come from the file.
        ServerSettings settings;
        settings.Load(dir.path());
        ASSERT_TRUE(settings.SetPort(6001));
        // Ampersand, angle brackets and quotes need escaping in an XML attribute, and the umlaut
        // depends on the encoding, so one value covers both.
        settings.SetRenderBinFolder(QStringLiteral("/srv/bin & <pictures> \"ü\""));
        settings.SetLanguage(QStringLiteral("german"));
        ASSERT_TRUE(settings.Save());
    }
    ServerSettings reread;
    reread.Load(dir.path());
    EXPECT_EQ(reread.Port(), 6001);
    EXPECT_EQ(reread.RenderBinFolder(), QStringLiteral("/srv/bin & <pictures> \"ü\""));
    EXPECT_EQ(reread.Language(), QStringLiteral("german"));

    // The written document has the declaration, the named root and the three values in order.
    QDomDocument document;
    ASSERT_TRUE(document.setContent(ReadAll(FileIn(dir))));
    // QDom presents the XML declaration as a processing instruction, and it has to be the first
    // node.
    EXPECT_TRUE(document.firstChild().isProcessingInstruction());
    const QDomElement root = document.documentElement();
    EXPECT_EQ(root.tagName(), QStringLiteral("ServerSettingsDocument"));
    EXPECT_EQ(root.attribute("type"), QStringLiteral("settings"));
    EXPECT_EQ(root.attribute("name"), QStringLiteral("server settings"));
    QStringList order;
    for (QDomElement e = root.firstChildElement("ServerSettings").firstChildElement(); !e.isNull();
         e = e.nextSiblingElement())
        order << e.tagName();
    EXPECT_EQ(order, (QStringList{"Port", "RenderBinFolder", "Language"}));
    // The DOM comparison above would accept any layout; this one looks at the bytes and fixes the
    // indent of four spaces.
    EXPECT_TRUE(ReadAll(FileIn(dir)).contains("\n    <Port value=\"6001\"/>"));
}

TEST(ServerSettingsTest, ReadsWhatTheDocumentHasAndKeepsTheRest) {
    // The expected values are what Load leaves in a fresh object: the default where the document
    // has no usable value, otherwise the document's own. The count covers port warnings only.
    struct Case {
        const char* name;
        QByteArray file;
        quint16 port;
        QString bin;
        QString language;
        int warnings;
    };
    // An absent Language element keeps "system", but one without a value attribute gives an empty
    // language and no warning. A Port without a value is different: it warns and keeps 5125. The
    // limits are tried from both sides, 65535 being taken and 65536 refused. In the last case the
    // replacement renames only the inner element, because the root is R and the name attribute is
    // in lower case.
    const Case cases[] = {
        {"other root name", Document("Whatever", "<Port value=\"7000\"/><Language value=\"de\"/>"),
         7000, QString(), "de", 0},
        {"only a port", Document("ServerSettingsDocument", "<Port value=\"7001\"/>"), 7001,
         QString(), "system", 0},
        {"no declaration",
         "<ServerSettingsDocument><ServerSettings><RenderBinFolder value=\"/b\"/>"
         "</ServerSettings></ServerSettingsDocument>",
         5125, "/b", "system", 0},
        {"attribute missing", Document("R", "<Language/>"), 5125, QString(), QString(), 0},
        {"port zero", Document("R", "<Port value=\"0\"/>"), 5125, QString(), "system", 1},
        {"port too large", Document("R", "<Port value=\"65536\"/>"), 5125, QString(), "system", 1},
        {"port negative", Document("R", "<Port value=\"-80\"/>"), 5125, QString(), "system", 1},
        {"port not a number", Document("R", "<Port value=\"http\"/>"), 5125, QString(), "system",
         1},
        {"port without value", Document("R", "<Port/>"), 5125, QString(), "system", 1},
        {"highest port", Document("R", "<Port value=\"65535\"/>"), 65535, QString(), "system", 0},
        {"no ServerSettings element", Document("R", "").replace("ServerSettings", "Other"), 5125,
         QString(), "system", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        QTemporaryDir dir;
        Write(FileIn(dir), c.file);
        ServerSettings settings;
        settings.Load(dir.path());
        EXPECT_EQ(settings.Port(), c.port);
        EXPECT_EQ(settings.RenderBinFolder(), c.bin);
        EXPECT_EQ(settings.Language(), c.language);
        EXPECT_EQ(log.Count("LM_WARNING", "not a port number"), c.warnings);
    }
}

// SetPort and ParsePort share the range 1 to 65535. A refused SetPort leaves the old value, here
// the default 5125, in place.
TEST(ServerSettingsTest, PortsOutsideTheRangeAreRefused) {
    ServerSettings settings;
    EXPECT_FALSE(settings.SetPort(0));
    EXPECT_EQ(settings.Port(), 5125);

    struct Case {
        const char* text;
        bool ok;
        quint16 port;
    };
    // Blanks around the digits are accepted, but trailing letters and the hexadecimal form are
    // not. 65536 would become 0 if it were cut to 16 bits, and the last number does not fit in 32
    // bits, so both show that the range is checked before narrowing.
    const Case cases[] = {{"1", true, 1},           {"65535", true, 65535}, {" 8080 ", true, 8080},
                          {"0", false, 0},          {"65536", false, 0},    {"-1", false, 0},
                          {"", false, 0},           {"12ab", false, 0},     {"0x50", false, 0},
                          {"99999999999", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        quint16 port = 0;
        EXPECT_EQ(ServerSettings::ParsePort(QString::fromLatin1(c.text), &port), c.ok);
        // What a refused text leaves in the output is not laid down, so it is compared after a
        // success only.
        if (c.ok) {
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(ServerSettingsTest, UnparsableDocumentIsSetAsideAndNeverOverwritten) {
    CapturedLog log;
    QTemporaryDir dir;
    // The text breaks off inside an attribute value, as a half-written file would. The 7 must not
    // be taken as a port.
    Write(FileIn(dir), "<ServerSettingsDocument><ServerSettings><Port value=\"7");
    ServerSettings settings;
    settings.Load(dir.path());
    EXPECT_EQ(settings.Port(), 5125);
    EXPECT_EQ(log.Count("LM_ERROR", "Server settings not loaded"), 1);

    // The part of the name after "corrupt-" varies, hence the pattern.
    const QStringList aside =
        QDir(dir.path()).entryList(QStringList{"Server_Settings.fhx.corrupt-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // This Save has to write beside the damaged copy; the bytes compared next show that it left
    // the copy alone.
    ASSERT_TRUE(settings.Save());
    EXPECT_EQ(ReadAll(dir.filePath(aside.first())),
              QByteArray("<ServerSettingsDocument><ServerSettings><Port value=\"7"));
}

namespace {
// Stands in for the write call and has its signature. Returning -1 with errno set to ENOSPC is how
// write reports a full disk, and the errno text turns up in LastError.
ssize_t DiskFull(int, const void*, std::size_t) {
    errno = ENOSPC;
    return -1;
}
}  // namespace

TEST(ServerSettingsTest, FailedSaveIsReportedAndKeepsThePreviousFile) {
    CapturedLog log;
    QTemporaryDir dir;
    ServerSettings settings;
    settings.Load(dir.path());
    ASSERT_TRUE(settings.Save());
    const QByteArray before = ReadAll(FileIn(dir));

    // Save skips the write when this program has changed nothing, so without a new port the
    // failing call would not be reached.
    settings.SetPort(6100);
    AtomicWriteSyscall previous = SetAtomicWriteSyscallForTesting(DiskFull);
    const bool saved = settings.Save();
    // The replacement applies to each later atomic write in the process, so it is taken back
    // before the results are checked.
    SetAtomicWriteSyscallForTesting(previous);
    EXPECT_FALSE(saved);
    EXPECT_TRUE(settings.LastError().contains("No space left"))
        << settings.LastError().toStdString();
    EXPECT_EQ(ReadAll(FileIn(dir)), before);
    EXPECT_EQ(log.Count("LM_ERROR", "Server settings not saved"), 1);

    // The working folder vanished under the server: also a reported failure.
    ASSERT_TRUE(QDir(dir.path()).removeRecursively());
    // Port 6100 still has not reached the file, so this Save has something to write and runs into
    // the lost folder.
    EXPECT_FALSE(settings.Save());
    EXPECT_FALSE(settings.LastError().isEmpty());
}

TEST(ServerSettingsTest, InstanceIsOneObject) {
    EXPECT_EQ(ServerSettings::Instance(), ServerSettings::Instance());
    // Two null pointers would also pass the comparison above.
    EXPECT_NE(ServerSettings::Instance(), nullptr);
}

namespace {
// Qt takes a plain function pointer as message handler, which cannot capture anything, so the
// messages are gathered in a global.
QStringList g_qtMessages;
void CaptureQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    g_qtMessages << message;
}
}  // namespace

TEST(ServerSettingsTest, WithoutServerLogProblemsGoToQtMessages) {
    // With a server log present the problems would go there, and the Qt messages counted below
    // would not come.
    ASSERT_FALSE(HasServerLog());
    QTemporaryDir dir;
    Write(FileIn(dir), Document("R", "<Port value=\"99999\"/>"));
    g_qtMessages.clear();
    QtMessageHandler previous = qInstallMessageHandler(CaptureQtMessage);
    // Two objects are needed because each holds its own problems for later: this one the refused
    // port 99999, broken the unreadable document.
    ServerSettings settings;
    settings.Load(dir.path());
    Write(FileIn(dir), "not xml");
    ServerSettings broken;
    broken.Load(dir.path());
    // The old handler is back before the ASSERT, which may leave the test early.
    qInstallMessageHandler(previous);
    ASSERT_EQ(g_qtMessages.size(), 2);
    EXPECT_TRUE(g_qtMessages[0].contains("99999"));
    EXPECT_TRUE(g_qtMessages[1].contains("Server settings not loaded"));

    // The shell starts its server log next: the document set aside is reported there too,
    // once.
    CapturedLog log;
    // The first call hands over what is held and the second finds nothing more, so the count stays
    // at 1.
    broken.ReportHeldToServerLog();
    broken.ReportHeldToServerLog();
    EXPECT_EQ(log.Count("LM_ERROR", "Server settings not loaded"), 1) << log.Text().toStdString();
    EXPECT_EQ(log.Count("LM_ERROR", "kept as"), 1);
    settings.ReportHeldToServerLog();
    EXPECT_EQ(log.Count("LM_WARNING", "99999"), 1);
}

// The list form drops blanks and empty entries: two hosts come from a text with three
// comma-separated parts. The stored text loses only its outer blanks and keeps the empty middle
// part. Setting an empty text removes the element altogether.
TEST(ServerSettingsTest, AdminHostsAreOptionalAndKeptWhenPresent) {
    QTemporaryDir dir;
    Write(FileIn(dir),
          Document("ServerSettingsDocument",
                   "<Port value=\"5125\"/><AdminHosts value=\" 10.0.0.2, ,10.0.0.3 \"/>"));
    ServerSettings settings;
    settings.Load(dir.path());
    EXPECT_EQ(settings.AdminHostList(), (QStringList{"10.0.0.2", "10.0.0.3"}));
    ASSERT_TRUE(settings.Save());
    EXPECT_TRUE(ReadAll(FileIn(dir)).contains("<AdminHosts value=\"10.0.0.2, ,10.0.0.3\"/>"));

    // Without the element the document keeps its three values only.
    settings.SetAdminHosts(QString());
    ASSERT_TRUE(settings.Save());
    EXPECT_FALSE(ReadAll(FileIn(dir)).contains("AdminHosts"));
    ServerSettings reread;
    reread.Load(dir.path());
    EXPECT_TRUE(reread.AdminHostList().isEmpty());
}

// --- several programs writing the document --------------------------------------------------

namespace {

// The file's inode: a Save that wrote replaced the file (atomic rename), one that did not
// left it.
ino_t Inode(const QString& path) {
    // A file that is not there gives 0, so two equal results prove an untouched file only if it
    // exists.
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// A fresh object is loaded because a running one keeps its own values and does not show what
// others saved.
QString StoredBin(const QTemporaryDir& dir) {
    ServerSettings stored;
    stored.Load(dir.path());
    return stored.RenderBinFolder();
}

// A Save that cannot write (the disk is full).
bool SaveOnFullDisk(ServerSettings& settings) {
    // Both objects of a test write through this call, so it is put back before returning;
    // otherwise the other program's next Save would fail too.
    AtomicWriteSyscall previous = SetAtomicWriteSyscallForTesting(DiskFull);
    const bool saved = settings.Save();
    SetAtomicWriteSyscallForTesting(previous);
    return saved;
}

}  // namespace

// Measured before: Save wrote every value the object held, so the server's save (at a
// command or at its stop) put back the port and language it had loaded over the ones the
// console had saved meanwhile.
TEST(ServerSettingsTest, SaveWritesThisProgramsChangesOverTheFileAsItIsNow) {
    CapturedLog log;
    QTemporaryDir dir;
    Write(FileIn(dir), Document("ServerSettingsDocument",
                                "<Port value=\"6000\"/><RenderBinFolder value=\"/a\"/>"
                                "<Language value=\"system\"/><AdminHosts value=\"10.0.0.9\"/>"));
    // Both programs start from the same document: port 6000, bin /a, language system. From here on
    // each object's copy of the other's values grows stale.
    ServerSettings server;
    server.Load(dir.path());

    ServerSettings console;
    console.Load(dir.path());
    console.SetPort(6001);
    console.SetLanguage(QStringLiteral("german"));
    ASSERT_TRUE(console.Save());

    // Only the bin is this program's change. Save reads the file again, finds 6001 and german,
    // puts /b over /a and leaves the rest, including the admin hosts that neither program touched.
    server.SetRenderBinFolder(QStringLiteral("/b"));
    ASSERT_TRUE(server.Save());
    ServerSettings stored;
    stored.Load(dir.path());
    EXPECT_EQ(stored.Port(), 6001);
    EXPECT_EQ(stored.Language(), QStringLiteral("german"));
    EXPECT_EQ(stored.RenderBinFolder(), QStringLiteral("/b"));
    EXPECT_EQ(stored.AdminHosts(), QStringLiteral("10.0.0.9"));
    // The running program keeps what it loaded and set.
    EXPECT_EQ(server.Port(), 6000);
    EXPECT_EQ(server.Language(), QStringLiteral("system"));

    // Nothing of its own left to write: the file stays as it is.
    const ino_t before = Inode(FileIn(dir));
    ASSERT_TRUE(server.Save());
    EXPECT_EQ(Inode(FileIn(dir)), before);
    EXPECT_EQ(log.Count("LM_WARNING", "Server settings"), 0) << log.Text().toStdString();
}

// "Later" is the order in which the changes reached the file; a change that could not be
// written at once is dated by the Save that tried.
TEST(ServerSettingsTest, TheLaterOfTwoChangesToOneValueWins) {
    struct Case {
        const char* name;
        std::function<void(ServerSettings& server, ServerSettings& console)> steps;
        const char* bin;      // in the file at the end
        int droppedWarnings;  // "keeping the file's" lines
    };
    const auto serverSets = [](ServerSettings& server) {
        server.SetRenderBinFolder(QStringLiteral("/server"));
    };
    // The ASSERT returns from the lambda only, so a failed Save here is recorded but the remaining
    // steps still run.
    const auto consoleSaves = [](ServerSettings& console) {
        console.SetRenderBinFolder(QStringLiteral("/console"));
        ASSERT_TRUE(console.Save());
    };
    // A saved change is finished and does not come back at the next Save. A failed one stays
    // pending, but yields with one warning if the file's value for the same setting has changed
    // since the try. The fourth case shows that this is judged per value: the console's new port
    // does not push out the server's bin. In the last case, setting /start again counts as a
    // change although the server already held it.
    const Case cases[] = {
        {"server saved, then console",
         [&](ServerSettings& server, ServerSettings& console) {
             serverSets(server);
             ASSERT_TRUE(server.Save());
             consoleSaves(console);
             ASSERT_TRUE(server.Save());
         },
         "/console", 0},
        {"console saved, then server",
         [&](ServerSettings& server, ServerSettings& console) {
             consoleSaves(console);
             serverSets(server);
             ASSERT_TRUE(server.Save());
         },
         "/server", 0},
        {"server's write failed, then console, then server again",
         [&](ServerSettings& server, ServerSettings& console) {
             serverSets(server);
             EXPECT_FALSE(SaveOnFullDisk(server));
             consoleSaves(console);
             ASSERT_TRUE(server.Save());
             ASSERT_TRUE(server.Save());  // the dropped change is not tried again
         },
         "/console", 1},
        {"server's write failed, nobody else changed it, server again",
         [&](ServerSettings& server, ServerSettings& console) {
             serverSets(server);
             EXPECT_FALSE(SaveOnFullDisk(server));
             console.SetPort(6002);
             ASSERT_TRUE(console.Save());
             ASSERT_TRUE(server.Save());
         },
         "/server", 0},
        {"console, then the server sets the value it had already",
         [&](ServerSettings& server, ServerSettings& console) {
             consoleSaves(console);
             server.SetRenderBinFolder(QStringLiteral("/start"));
             ASSERT_TRUE(server.Save());
         },
         "/start", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        QTemporaryDir dir;
        Write(FileIn(dir), Document("ServerSettingsDocument",
                                    "<Port value=\"6000\"/><RenderBinFolder value=\"/start\"/>"));
        ServerSettings server;
        server.Load(dir.path());
        ServerSettings console;
        console.Load(dir.path());
        c.steps(server, console);
        EXPECT_EQ(StoredBin(dir), QLatin1String(c.bin));
        EXPECT_EQ(log.Count("LM_WARNING", "keeping the file's"), c.droppedWarnings)
            << log.Text().toStdString();
    }
}

// Two programs saving at the same moment each read the file and write it back: they take
// turns through the folder lock, so neither write carries the other's old value.
TEST(ServerSettingsTest, ProgramsSavingAtTheSameTimeLoseNeitherChange) {
    QTemporaryDir dir;
    Write(FileIn(dir), Document("ServerSettingsDocument", "<Port value=\"6000\"/>"));
    // A lost change depends on timing, so one round would prove little.
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ServerSettings server;
        // Both objects load before either saves, so each holds the other's old value and would put
        // it back if Save did not read the file under the lock.
        server.Load(dir.path());
        ServerSettings console;
        console.Load(dir.path());
        // Values carry the round number, so what an earlier round left in the file cannot pass for
        // this one's.
        const QString bin = QStringLiteral("/bin%1").arg(round);
        const QString language = QStringLiteral("language%1").arg(round);
        server.SetRenderBinFolder(bin);
        console.SetLanguage(language);
        std::thread other([&console] { EXPECT_TRUE(console.Save()); });
        EXPECT_TRUE(server.Save());
        other.join();
        ServerSettings stored;
        stored.Load(dir.path());
        ASSERT_EQ(stored.RenderBinFolder(), bin);
        ASSERT_EQ(stored.Language(), language);
    }
}

// Measured before: the lock was the working folder itself, which every local user may open and
// lock: another user held it, and each save waited 2 s and then wrote without it.
TEST(ServerSettingsTest, AnotherLocalUserCannotHoldTheSaveLock) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir dir;
    // A working folder others may enter, as the usual umask made it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ServerSettings server;
    server.Load(dir.path());
    ASSERT_TRUE(server.SetPort(6001));
    ASSERT_TRUE(server.Save());
    const QString lockFile = FileIn(dir) + QLatin1String(ServerSettings::kLockSuffix);

    // The other user locks whatever it can open: the folder and the document, not the lock.
    std::vector<int> held;
    for (const QString& path : {dir.path(), FileIn(dir), lockFile}) {
        const QByteArray name = QFile::encodeName(path);
        const int fd = farmtest::DescriptorMadeAs(farmtest::kOtherUid, farmtest::kOtherGid, [&] {
            const int opened = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
            // LOCK_NB makes a busy lock fail at once instead of blocking the test. An flock lasts
            // as long as its open descriptor, so the ones kept in held stay in force during the
            // Save below.
            if (opened >= 0 && ::flock(opened, LOCK_EX | LOCK_NB) == 0) return opened;
            if (opened >= 0) ::close(opened);
            return -1;
        });
        if (fd >= 0) held.push_back(fd);
        // Locks on the folder and the document may be won; they just must not matter to Save. Only
        // the lock file has to be out of reach.
        if (path == lockFile) EXPECT_EQ(fd, -1) << "the other user holds the lock file";
    }

    CapturedLog log;
    server.SetLanguage(QStringLiteral("german"));
    EXPECT_TRUE(server.Save());
    EXPECT_EQ(log.Count("LM_WARNING", "saved without the"), 0) << log.Text().toStdString();
    for (int fd : held) ::close(fd);
    ServerSettings stored;
    stored.Load(dir.path());
    EXPECT_EQ(stored.Language(), QStringLiteral("german"));
    EXPECT_EQ(stored.Port(), 6001);
}

// Measured before: a Save after the file was removed wrote it again from the values loaded at
// the start, without a word.
TEST(ServerSettingsTest, ARemovedFileIsWrittenAgainOnlyWithAChangeOfThisProgram) {
    CapturedLog log;
    QTemporaryDir dir;
    Write(FileIn(dir), Document("ServerSettingsDocument", "<Port value=\"6000\"/>"));
    ServerSettings server;
    server.Load(dir.path());
    ASSERT_TRUE(QFile::remove(FileIn(dir)));

    // Nothing was set, so the removal is respected: Save reports success, leaves the file absent
    // and logs that once.
    EXPECT_TRUE(server.Save());
    EXPECT_FALSE(QFile::exists(FileIn(dir)));
    EXPECT_EQ(log.Count("LM_WARNING", "was removed while in use; not writing it again"), 1)
        << log.Text().toStdString();

    // A change of its own makes Save write a complete document again, with the port 6000 still
    // held from Load.
    server.SetRenderBinFolder(QStringLiteral("/server"));
    EXPECT_TRUE(server.Save());
    ServerSettings stored;
    stored.Load(dir.path());
    EXPECT_EQ(stored.RenderBinFolder(), QStringLiteral("/server"));
    EXPECT_EQ(stored.Port(), 6000);
    EXPECT_EQ(log.Count("LM_WARNING", "was removed while in use; writing it again"), 1);

    // A file that was never there is simply created (the first start).
    QTemporaryDir fresh;
    ServerSettings first;
    first.Load(fresh.path());
    EXPECT_TRUE(first.Save());
    EXPECT_TRUE(QFile::exists(FileIn(fresh)));
    // The two warnings are those from above; the first start adds none, because no file was seen
    // there before.
    EXPECT_EQ(log.Count("LM_WARNING", "was removed"), 2);
}

// A document damaged while in use is set aside (never overwritten) and written again with
// this program's values, and both are logged.
TEST(ServerSettingsTest, ADocumentDamagedWhileInUseIsSetAsideAtTheSave) {
    CapturedLog log;
    QTemporaryDir dir;
    Write(FileIn(dir), Document("ServerSettingsDocument", "<Port value=\"6000\"/>"));
    ServerSettings server;
    server.Load(dir.path());
    // The damage comes after Load, so it is Save that discovers it.
    Write(FileIn(dir), "<ServerSettingsDocument><Serv");

    EXPECT_TRUE(server.Save());
    const QStringList aside =
        QDir(dir.path()).entryList(QStringList{"Server_Settings.fhx.corrupt-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(ReadAll(dir.filePath(aside.first())), QByteArray("<ServerSettingsDocument><Serv"));
    ServerSettings stored;
    stored.Load(dir.path());
    // The default is 5125, so 6000 shows that the document was written again from the loaded
    // values, although nothing had been set.
    EXPECT_EQ(stored.Port(), 6000);
    EXPECT_EQ(log.Count("LM_ERROR", "Server settings damaged"), 1) << log.Text().toStdString();
}

// The session store works on its opened working folder, not on paths: links planted where its
// folders and files belong, also again and again while it works, and its folder renamed with a
// link put at its name, never take what it writes nor hand out what such a link leads to.
#include <ace/Recursive_Thread_Mutex.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "NetServer/RenderBin.h"
#include "NetServer/SessionsManager.h"
#include "StoreTestSupport.h"

namespace {

using fhnr::Uuid;

const QByteArray kSecret("root's secret");

QByteArray Name(const QString& path) {
    return QFile::encodeName(path);
}

// Everything below root (files, links and folders), hidden ones too.
QStringList EntriesBelow(const QString& root) {
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) entries << QDir(root).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

// The bytes of a stored file opened for sending (empty when it was not opened).
QByteArray ReadSent(SessionsManager::StoredFile file) {
    const int fd = file.Release();
    QByteArray bytes;
    if (fd < 0) return bytes;
    QFile sent;
    if (sent.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) bytes = sent.readAll();
    return bytes;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A store on <dir>/work beside a folder and a file that belong to somebody else: what a link
// planted in the store would lead to.
class StoreLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir().mkpath(Victim()));
        QFile secret(SecretFile());
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
        ASSERT_EQ(secret.write(kSecret), kSecret.size());
        secret.close();
        ASSERT_EQ(::chmod(Name(SecretFile()).constData(), 0600), 0);
        store_.reset(new SessionsManager(lock_));
        ASSERT_TRUE(store_->Open(Root()));
        store_->GetRenderBin()->SetPath(dir_.filePath("bin"));
    }
    QString Root() const { return dir_.filePath("work"); }
    QString Victim() const { return dir_.filePath("victim"); }
    QString SecretFile() const { return dir_.filePath("secret"); }
    QString SessionFolder(const Uuid& id) const { return Root() + "/" + id.toString(); }

    // Everything a client and an agent store for one session with one task.
    void StoreAll(const Uuid& session, const Uuid& task) {
        store_->CreateSession(session, "scene");
        store_->CreateTask(session, task, "shot\\frame.png");
        EXPECT_TRUE(store_->SetSessionData(session, "session", 7, "T"));
        EXPECT_TRUE(store_->SetTaskData(session, task, "task", 4, "snapshot"));
        EXPECT_TRUE(store_->SetResourceData(session, "tex", "texture", 7));
        EXPECT_TRUE(store_->StoreResult(session, task, 0, "result", 6));
    }

    QTemporaryDir dir_;
    ACE_Recursive_Thread_Mutex lock_;
    std::unique_ptr<SessionsManager> store_;
};

}  // namespace

// Measured before: a client choosing session ids while another program put a link at each of
// them again and again had files of its sessions land where the links led, although the log
// said the link was removed (removing it and then making the folder by its name followed a link
// that came back in between). Now every folder is made and opened without following a link, so
// a link that comes back is removed again and nothing lands behind it.
TEST_F(StoreLinksTest, LinksPlantedAgainAndAgainWhereFoldersBelongNeverTakeAFile) {
    CapturedLog log;
    constexpr int kSessions = 100;
    std::vector<Uuid> sessions(kSessions);
    for (Uuid& id : sessions) id = Uuid::createUuid();
    const Uuid task = Uuid::createUuid();
    // The planter works on the folder the store is about to make: a session folder first, then
    // the result folder inside it (planted only inside a real session folder, never through a
    // link of its own).
    std::atomic<int> current{0};
    std::atomic<bool> inSession{false};
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        const QByteArray victim = Name(Victim());
        const QByteArray taskName = Name(task.toString());
        while (!stop.load()) {
            const int at = current.load();
            if (at >= kSessions) continue;
            const QByteArray folder = Name(SessionFolder(sessions[at]));
            if (!inSession.load()) {
                ::symlink(victim.constData(), folder.constData());
                continue;
            }
            const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (fd < 0) continue;
            ::symlinkat(victim.constData(), fd, taskName.constData());
            ::close(fd);
        }
    });
    for (int i = 0; i < kSessions; ++i) {
        const Uuid& session = sessions[i];
        // However the planter is scheduled, the first session meets a link in each place.
        if (i == 0) ::symlink(Name(Victim()).constData(), Name(SessionFolder(session)).constData());
        store_->CreateSession(session, "scene");
        store_->CreateTask(session, task, "shot\\frame.png");
        store_->SetSessionData(session, "session", 7, "T");
        store_->SetTaskData(session, task, "task", 4, "snapshot");
        store_->SetResourceData(session, "tex", "texture", 7);
        inSession = true;
        if (i == 0) {
            // (Unless the planter kept the session folder a link: the store then refused it.)
            const int fd = ::open(Name(SessionFolder(session)).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (fd >= 0) {
                ::symlinkat(Name(Victim()).constData(), fd, Name(task.toString()).constData());
                ::close(fd);
            }
        }
        store_->StoreResult(session, task, 0, "result", 6);
        inSession = false;
        current = i + 1;
    }
    stop = true;
    planter.join();
    EXPECT_EQ(EntriesBelow(Victim()), QStringList());
    // Each link found was removed (LM_WARNING), or, when it kept coming back, refused
    // (LM_ERROR); the first session met one either way.
    EXPECT_TRUE(
        log.Text().contains(SessionFolder(sessions[0]) + " was a symbolic link to " + Victim()) ||
        log.Text().contains("a link came back there"))
        << log.Text().toStdString();
}

// Measured before: a link put in place of session.dat or resource0000.dat made the server hand
// a root-only file to an agent as session data and as a resource. Each data file, and a link
// where the session folder belongs, is now answered as missing and logged; what it leads to is
// never opened.
TEST_F(StoreLinksTest, DataFilesThatAreLinksAreAnsweredAsMissingNeverReadThrough) {
    const Uuid session = Uuid::createUuid();
    const Uuid task = Uuid::createUuid();
    StoreAll(session, task);
    const QString folder = SessionFolder(session);
    const struct {
        const char* name;
        QString link;   // replaced by a link (to the secret file, or to a folder holding it)
        bool toFolder;  // the link leads to a folder with the store's file names in it
        std::function<QByteArray()> read;
        const char* said;  // in the LM_WARNING record
    } cases[] = {
        {"session data", folder + "/session.dat", false,
         [&] { return store_->ReadSessionData(session); }, "Session data answered as missing"},
        {"task data", folder + "/" + task.toString() + ".dat", false,
         [&] { return store_->ReadTaskData(session, task); }, "Task data answered as missing"},
        {"resource", folder + "/resource0000.dat", false,
         [&] { return store_->ReadResource(session, "tex"); }, nullptr},
        {"result", folder + "/" + task.toString() + "/result.0.dat", false,
         [&] { return store_->ReadResult(session, task, 0); }, "Result 0 answered as missing"},
        {"session data, opened to send", folder + "/session.dat", false,
         [&] { return ReadSent(store_->OpenSessionData(session)); },
         "Session data answered as missing"},
        {"task data, opened to send", folder + "/" + task.toString() + ".dat", false,
         [&] { return ReadSent(store_->OpenTaskData(session, task)); },
         "Task data answered as missing"},
        {"resource, opened to send", folder + "/resource0000.dat", false,
         [&] {
             QString missing;
             const QByteArray sent = ReadSent(store_->OpenResource(session, "tex", &missing));
             EXPECT_TRUE(missing.contains("is a symbolic link, which is not followed"))
                 << missing.toStdString();
             return sent;
         },
         nullptr},
        {"the session folder, opened to send", folder, true,
         [&] { return ReadSent(store_->OpenSessionData(session)); },
         "Session data answered as missing"},
        {"session data, two calls", folder + "/session.dat", false,
         [&] {
             QByteArray bytes(int(store_->ReadSessionData(session, nullptr, 0)), '\0');
             bytes.resize(int(store_->ReadSessionData(session, bytes.data(), bytes.size())));
             return bytes;
         },
         nullptr},
        {"the session folder", folder, true, [&] { return store_->ReadSessionData(session); },
         "Session data answered as missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        const QString aside = c.link + ".kept";
        ASSERT_EQ(::rename(Name(c.link).constData(), Name(aside).constData()), 0);
        QString target = SecretFile();
        if (c.toFolder) {
            // A folder of the same layout whose session.dat is the secret.
            const QString planted = dir_.filePath("planted");
            ASSERT_TRUE(QDir().mkpath(planted));
            QFile::remove(planted + "/session.dat");
            ASSERT_TRUE(QFile::link(SecretFile(), planted + "/session.dat"));
            target = planted;
        }
        ASSERT_EQ(::symlink(Name(target).constData(), Name(c.link).constData()), 0);

        EXPECT_FALSE(c.read().contains(kSecret));
        QByteArray resource;
        QString missing;
        if (QByteArray(c.name) == "resource") {
            EXPECT_FALSE(store_->TryReadResource(session, "tex", &resource, &missing));
            EXPECT_TRUE(missing.contains("is a symbolic link, which is not followed"))
                << missing.toStdString();
        }
        if (c.said) {
            EXPECT_EQ(log.Count("LM_WARNING", c.said), 1) << log.Text().toStdString();
            EXPECT_EQ(log.Count("LM_WARNING", c.link), 1) << log.Text().toStdString();
        }
        ASSERT_EQ(::unlink(Name(c.link).constData()), 0);
        ASSERT_EQ(::rename(Name(aside).constData(), Name(c.link).constData()), 0);
    }
    EXPECT_EQ(ReadAll(SecretFile()), kSecret);
}

// The store keeps working in the folder it opened: once that folder is renamed and a link to
// another folder put at its name, everything it stores, reads and removes still happens in
// the renamed folder and nothing reaches the other one.
TEST_F(StoreLinksTest, AfterItsFolderIsRenamedAndALinkPutAtItsNameTheStoreStaysInItsFolder) {
    const Uuid before = Uuid::createUuid();
    const Uuid after = Uuid::createUuid();
    const Uuid task = Uuid::createUuid();
    StoreAll(before, task);
    const QString moved = dir_.filePath("moved");
    ASSERT_EQ(::rename(Name(Root()).constData(), Name(moved).constData()), 0);
    ASSERT_EQ(::symlink(Name(Victim()).constData(), Name(Root()).constData()), 0);

    StoreAll(after, task);
    EXPECT_EQ(store_->ReadSessionData(before), QByteArray("session"));
    EXPECT_EQ(store_->ReadTaskData(after, task), QByteArray("task"));
    EXPECT_EQ(store_->ReadResource(after, "tex"), QByteArray("texture"));
    EXPECT_EQ(store_->ReadResult(after, task, 0), QByteArray("result"));
    EXPECT_TRUE(store_->HasSession(after));
    store_->DestroyTask(after, task);
    store_->DestroySession(before, false);

    EXPECT_EQ(EntriesBelow(Victim()), QStringList());
    const QString kept = moved + "/" + after.toString();
    EXPECT_EQ(ReadAll(kept + "/session.dat"), QByteArray("session"));
    EXPECT_EQ(ReadAll(kept + "/resource0000.dat"), QByteArray("texture"));
    EXPECT_EQ(ReadAll(kept + "/" + task.toString() + "/result.0.dat"), QByteArray("result"));
    EXPECT_TRUE(QFileInfo::exists(kept + "/Resources.fhx"));
    EXPECT_FALSE(QFileInfo::exists(kept + "/" + task.toString() + ".dat")) << "destroyed";
    EXPECT_FALSE(QFileInfo::exists(moved + "/" + before.toString())) << "destroyed";
}

/*
 * Checks the store that keeps sessions, tasks, resources and results, partly in memory and partly
 * as files below a working folder. The fixture opens a SessionsManager on a temporary folder, and
 * tests send it commands in the order a client might, then compare its answers, the files on disk,
 * the queued replies and the log. Opening a second store on the same folder plays a server
 * restart: files remain, records do not, and resource lists return only once they are loaded.
 * Finished images are also copied to a render bin, whose folder names come from the task
 * description.
 */
#include <ace/Recursive_Thread_Mutex.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "NetServer/RenderBin.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerSettings.h"
#include "NetServer/SessionsManager.h"
#include "NetUtils/AtomicWrite.h"
#include "NetUtils/Folders.h"
#include "StoreTestSupport.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

using fhnr::Uuid;

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Missing parent folders are made first. A failed ASSERT leaves only this helper, not the calling
// test.
void Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Paths are relative to root and sorted, since a directory iterator promises no order. Hidden
// files count, so a forgotten temporary file shows up; empty folders do not. A root that does not
// exist gives an empty list.
QStringList FilesBelow(const QString& root) {
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Takes the place of the write call and fails the way write does on a full disk: -1 with ENOSPC in
// errno.
ssize_t DiskFull(int, const void*, std::size_t) {
    errno = ENOSPC;
    return -1;
}

// A store on a temporary working folder with its render bin in the same folder.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { Reopen(); }

    // A new store on the same folder: what a server restart sees.
    void Reopen() {
        // The new store is constructed before reset deletes the old one, but Open runs only after
        // the old one is gone.
        store_.reset(new SessionsManager(lock_));
        ASSERT_TRUE(store_->Open(dir_.filePath("work")));
        // The bin's path is set directly, so these tests do not depend on the settings object that
        // the whole process shares.
        store_->GetRenderBin()->SetPath(BinFolder());
    }
    QString Root() const { return dir_.filePath("work"); }
    QString BinFolder() const { return dir_.filePath("bin"); }
    QString SessionFolder(const Uuid& id) const { return Root() + "/" + id.toString(); }

    // Members are destroyed in reverse order: the store goes first, then the lock it was given,
    // then the folder. Moving store_ above either of them would leave it with a dead lock or a
    // removed folder.
    QTemporaryDir dir_;
    ACE_Recursive_Thread_Mutex lock_;
    std::unique_ptr<SessionsManager> store_;
    // Ids are random in each test, so no test may assume which of two sorts first.
    const Uuid s1_ = Uuid::createUuid();
    const Uuid s2_ = Uuid::createUuid();
    const Uuid t1_ = Uuid::createUuid();
    const Uuid t2_ = Uuid::createUuid();
    const Uuid t3_ = Uuid::createUuid();
};

}  // namespace

TEST_F(StoreTest, LayoutOfSessionAndTaskData) {
    store_->CreateSession(s1_, "Scene");
    EXPECT_TRUE(QFileInfo(SessionFolder(s1_)).isDir());
    // The length is given because the data starts with a zero byte: 2 control bytes, 7 letters and
    // 2 line-end bytes make 11.
    const QByteArray session("\x00\x01session\r\n", 11);
    ASSERT_TRUE(store_->SetSessionData(s1_, session.constData(), session.size(), "SceneType"));
    ASSERT_TRUE(store_->SetTaskData(s1_, t1_, "task", 4, "Snapshot"));
    EXPECT_EQ(ReadAll(SessionFolder(s1_) + "/session.dat"), session);
    EXPECT_EQ(ReadAll(SessionFolder(s1_) + "/" + t1_.toString() + ".dat"), QByteArray("task"));

    EXPECT_EQ(store_->ReadSessionData(s1_), session);
    EXPECT_EQ(store_->ReadTaskData(s1_, t1_), QByteArray("task"));
    // A null buffer of size 0 asks for the length only; the caller then reads into a buffer of
    // that size.
    EXPECT_EQ(store_->ReadSessionData(s1_, nullptr, 0), 11u);
    char buffer[11];
    EXPECT_EQ(store_->ReadSessionData(s1_, buffer, sizeof buffer), 11u);
    EXPECT_EQ(QByteArray(buffer, 11), session);
    EXPECT_EQ(store_->ReadTaskData(s1_, t1_, nullptr, 0), 4u);
    EXPECT_EQ(store_->GetSessionDataType(s1_), "SceneType");
    EXPECT_EQ(store_->GetTaskType(t1_), "Snapshot");

    // A second delivery replaces the data; an empty one only replaces the type.
    ASSERT_TRUE(store_->SetSessionData(s1_, "v2", 2, "Type2"));
    EXPECT_EQ(store_->ReadSessionData(s1_), QByteArray("v2"));
    // Both forms of no data are tried, a null pointer and an empty text. Neither may empty the
    // stored file.
    ASSERT_TRUE(store_->SetSessionData(s1_, nullptr, 0, "Type3"));
    ASSERT_TRUE(store_->SetTaskData(s1_, t1_, "", 0, "Type4"));
    EXPECT_EQ(store_->ReadSessionData(s1_), QByteArray("v2"));
    EXPECT_EQ(store_->ReadTaskData(s1_, t1_), QByteArray("task"));
    EXPECT_EQ(store_->GetSessionDataType(s1_), "Type3");
    EXPECT_EQ(store_->GetTaskType(t1_), "Type4");

    EXPECT_EQ(FilesBelow(Root()), (QStringList{s1_.toString() + "/" + t1_.toString() + ".dat",
                                               s1_.toString() + "/session.dat"}));
}

// Measured before: a link found in the session folder's place was taken as the folder, and
// the session's data was written wherever it led.
TEST_F(StoreTest, ALinkInTheSessionFoldersPlaceIsReplacedByAFolderNotWrittenThrough) {
    CapturedLog log;
    const QString elsewhere = dir_.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The link is there before the session is created, so CreateSession meets something that looks
    // like an existing folder when followed.
    ASSERT_TRUE(QFile::link(elsewhere, SessionFolder(s1_)));
    store_->CreateSession(s1_, "Scene");
    ASSERT_TRUE(store_->SetSessionData(s1_, "data", 4, "T"));
    ASSERT_TRUE(store_->SetTaskData(s1_, t1_, "task", 4, "Snapshot"));
    EXPECT_EQ(FilesBelow(elsewhere), QStringList());
    // The link itself is removed and a real folder takes its place; the folder it led to stays
    // empty and the log names it.
    EXPECT_FALSE(QFileInfo(SessionFolder(s1_)).isSymLink());
    EXPECT_EQ(ReadAll(SessionFolder(s1_) + "/session.dat"), QByteArray("data"));
    EXPECT_EQ(log.Count("LM_WARNING", "was a symbolic link to " + elsewhere), 1)
        << log.Text().toStdString();
}

TEST_F(StoreTest, DataForASessionWithoutFolderIsReportedNotWrittenElsewhere) {
    CapturedLog log;
    // CreateSession was not called, so there is no folder. The store must refuse the data rather
    // than make the folder itself.
    EXPECT_FALSE(store_->SetSessionData(s1_, "data", 4, "T"));
    EXPECT_FALSE(store_->SetTaskData(s1_, t1_, "data", 4, "T"));
    EXPECT_FALSE(store_->SetResourceData(s1_, "tex", "data", 4));
    EXPECT_EQ(log.Count("LM_ERROR", "Session data not saved"), 1);
    EXPECT_EQ(log.Count("LM_ERROR", "Task data not saved"), 1);
    EXPECT_EQ(log.Count("LM_ERROR", "does not exist"), 1);
    // The search starts at the temporary folder, above both the working folder and the bin, so a
    // file in either would be found.
    EXPECT_EQ(FilesBelow(dir_.path()), QStringList());
    // The data type and the task record are kept all the same.
    EXPECT_EQ(store_->GetSessionDataType(s1_), "T");
    EXPECT_EQ(store_->GetTaskSession(t1_), s1_);
}

TEST_F(StoreTest, UnknownIdsReadAsDefaultsAndUpdatesDoNothing) {
    const Uuid unknown = Uuid::createUuid();
    store_->SetTaskState(unknown, SessionTaskState::Completed);
    store_->SetTaskProgress(unknown, 50.0f);
    store_->SetTaskError(unknown, 5, "x");
    // Null means that the id is unknown, while an empty text belongs to a known record without
    // one. Callers can tell the two apart, so isNull is checked and not isEmpty.
    EXPECT_TRUE(store_->GetTaskDescription(unknown).isNull());
    EXPECT_TRUE(store_->GetTaskType(unknown).isNull());
    EXPECT_TRUE(store_->GetTaskErrorMessage(unknown).isNull());
    // An unknown task reads as Failed, not as Created, so that it cannot pass for one still
    // waiting to run.
    EXPECT_EQ(store_->GetTaskState(unknown), SessionTaskState::Failed);
    EXPECT_EQ(store_->GetTaskWarning(unknown), 0);
    EXPECT_EQ(store_->GetTaskProgress(unknown), 0.0f);
    EXPECT_EQ(store_->GetTaskErrorCode(unknown), 0u);
    EXPECT_TRUE(store_->GetTaskSession(unknown).isNull());
    EXPECT_TRUE(store_->GetSessionName(unknown).isNull());
    EXPECT_TRUE(store_->GetSessionDataType(unknown).isNull());
    EXPECT_TRUE(store_->ReadSessionData(unknown).isEmpty());
    EXPECT_EQ(store_->ReadTaskData(unknown, unknown, nullptr, 0), 0u);
    EXPECT_EQ(store_->GetResultCount(unknown), 0u);
    EXPECT_TRUE(store_->ReadResource(unknown, "x").isEmpty());
    // The setters above must not have made a record for the unknown id.
    EXPECT_TRUE(store_->TaskRecords().empty());
    store_->DestroyTask(unknown, unknown);  // nothing to do, nothing fails
    store_->DestroySession(unknown, false);
}

TEST_F(StoreTest, TaskRecordsFollowTheOrderOfCommands) {
    // Task data before the task: a record with an empty description that the later create
    // under the same session fills in.
    store_->SetTaskData(s1_, t1_, nullptr, 0, "T");
    EXPECT_EQ(store_->GetTaskDescription(t1_), "");
    // The comparison with "" also holds for a null text, so this check is what shows that a record
    // exists.
    EXPECT_FALSE(store_->GetTaskDescription(t1_).isNull());
    store_->CreateTask(s1_, t1_, "shots\\shot12\\frame.png");
    // CreateTask fills in the record begun by the task data instead of adding a second one, and
    // the type T set earlier survives.
    ASSERT_EQ(store_->TaskRecords().size(), 1u);
    EXPECT_EQ(store_->GetTaskDescription(t1_), "shots\\shot12\\frame.png");
    EXPECT_EQ(store_->GetTaskType(t1_), "T");

    // The same task id under another session adds a record; look-ups find the first.
    store_->CreateTask(s2_, t1_, "other");
    ASSERT_EQ(store_->TaskRecords().size(), 2u);
    EXPECT_EQ(store_->GetTaskSession(t1_), s1_);
    // Removal needs both ids to match, so only the record under s1 goes and the look-up by task id
    // now reaches the one under s2.
    store_->DestroyTask(s1_, t1_);
    EXPECT_EQ(store_->GetTaskSession(t1_), s2_);
    EXPECT_EQ(store_->GetTaskDescription(t1_), "other");

    // A new record starts Created with zero values, and takes the updates.
    store_->CreateTask(s1_, t2_, "d");
    SessionsManager::TaskRecord r;
    ASSERT_TRUE(store_->GetTaskRecord(t2_, &r));
    EXPECT_EQ(r.state, SessionTaskState::Created);
    EXPECT_EQ(r.progress, 0.0f);
    EXPECT_EQ(r.renderTime, 0u);
    EXPECT_TRUE(r.agent.isEmpty());
    store_->SetTaskState(t2_, SessionTaskState::Completed);
    store_->SetTaskProgress(t2_, 33.5f);
    // Warnings are signed and error codes use all 32 bits without a sign, so a negative number and
    // the largest code are tried.
    store_->SetTaskWarning(t2_, -2);
    store_->SetTaskRenderTime(t2_, 1234);
    store_->SetTaskAgent(t2_, "node (10.0.0.1:4000)");
    store_->SetTaskError(t2_, 0xFFFFFFFFu, "boom");
    ASSERT_TRUE(store_->GetTaskRecord(t2_, &r));
    EXPECT_EQ(r.state, SessionTaskState::Completed);
    // 33.5 has an exact float form, so an exact comparison is sound here.
    EXPECT_EQ(r.progress, 33.5f);
    EXPECT_EQ(r.warning, -2);
    EXPECT_EQ(r.renderTime, 1234u);
    EXPECT_EQ(r.agent, "node (10.0.0.1:4000)");
    EXPECT_EQ(store_->GetTaskErrorCode(t2_), 0xFFFFFFFFu);
    EXPECT_EQ(store_->GetTaskErrorMessage(t2_), "boom");
}

// Only the task's own data file and its record go. The result file and its index stay, so a client
// can still fetch a finished image after the task is destroyed.
TEST_F(StoreTest, DestroyTaskRemovesDataButKeepsResults) {
    store_->CreateSession(s1_, "S");
    store_->CreateTask(s1_, t1_, "a\\b.png");
    store_->SetTaskData(s1_, t1_, "td", 2, "T");
    ASSERT_TRUE(store_->StoreResult(s1_, t1_, 0, "r", 1));
    store_->DestroyTask(s1_, t1_);
    EXPECT_FALSE(QFileInfo::exists(SessionFolder(s1_) + "/" + t1_.toString() + ".dat"));
    EXPECT_EQ(store_->ReadResult(s1_, t1_, 0), QByteArray("r"));
    EXPECT_EQ(store_->GetResultCount(t1_), 1u);
    EXPECT_TRUE(store_->TaskRecords().empty());
}

TEST_F(StoreTest, StatesMapToTaskDetailsStatus) {
    // Created maps to Pending and Queued to Active; the other three keep their names.
    const std::pair<SessionTaskState, TaskDetails::Status> cases[] = {
        {SessionTaskState::Created, TaskDetails::Pending},
        {SessionTaskState::Queued, TaskDetails::Active},
        {SessionTaskState::Completed, TaskDetails::Completed},
        {SessionTaskState::Failed, TaskDetails::Failed},
        {SessionTaskState::Cancelled, TaskDetails::Cancelled},
    };
    store_->CreateSession(s1_, "S");
    std::vector<Uuid> tasks;
    for (const auto& c : cases) {
        const Uuid task = Uuid::createUuid();
        tasks.push_back(task);
        store_->CreateTask(s1_, task, "d");
        store_->SetTaskState(task, c.first);
        EXPECT_EQ(StatusForState(c.first), c.second);
    }
    // This task must be absent from the replies for s1, yet present among the created records,
    // which cover all sessions.
    store_->CreateTask(s2_, t3_, "another session");

    const auto replies = store_->SessionTasksReplies(s1_);
    ASSERT_EQ(replies.size(), std::size(cases));
    // Replies come in the order the tasks were created, so index i belongs to the same case in all
    // three lists.
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_TRUE(replies[i].isTaskDetails);
        EXPECT_EQ(replies[i].details.taskID, tasks[i]);
        EXPECT_EQ(replies[i].details.sessionID, s1_);
        EXPECT_EQ(replies[i].details.description, "d");
        EXPECT_EQ(replies[i].details.status, cases[i].second);
    }

    const std::vector<SessionsManager::TaskRecord> created = store_->CreatedTaskRecords();
    ASSERT_EQ(created.size(), 2u);  // the Created one and t3
    EXPECT_EQ(created[0].taskID, tasks[0]);
    EXPECT_EQ(created[1].taskID, t3_);
    EXPECT_EQ(created[1].state, SessionTaskState::Created);
}

// Swapping moves records, not ids: from one, two, three the exchange of t1 and t3 gives three,
// two, one, while a look-up by id still finds the right record. Any index kept by id has to be
// updated together with the positions.
TEST_F(StoreTest, SwapExchangesPositionsAndKeepsLookups) {
    store_->CreateTask(s1_, t1_, "one");
    store_->CreateTask(s1_, t2_, "two");
    store_->CreateTask(s1_, t3_, "three");
    store_->SwapTaskRecords(t1_, t3_);
    auto order = [this] {
        QStringList d;
        for (const auto& r : store_->TaskRecords()) d << r.description;
        return d;
    };
    EXPECT_EQ(order(), (QStringList{"three", "two", "one"}));
    EXPECT_EQ(store_->GetTaskDescription(t1_), "one");
    EXPECT_EQ(store_->GetTaskDescription(t3_), "three");
    // Swapping a task with itself or with an unknown id leaves the order alone.
    store_->SwapTaskRecords(t2_, t2_);
    store_->SwapTaskRecords(t2_, Uuid::createUuid());
    EXPECT_EQ(order(), (QStringList{"three", "two", "one"}));
    // Removing the first record moves the others up; the order shows that no gap is left.
    store_->DestroyTask(s1_, t3_);
    EXPECT_EQ(order(), (QStringList{"two", "one"}));
}

TEST_F(StoreTest, SessionListShowsNamedSessionsInIdOrder) {
    store_->CreateSession(s1_, "First");
    store_->CreateSession(s2_, "");  // never listed, though it exists
    const Uuid s3 = Uuid::createUuid();
    store_->CreateSession(s3, QString::fromUtf8("Zweite Szene ü"));
    EXPECT_EQ(store_->GetSessionName(s2_), "");
    EXPECT_FALSE(store_->GetSessionName(s2_).isNull());
    EXPECT_TRUE(QFileInfo(SessionFolder(s2_)).isDir());

    const auto replies = store_->SessionListReplies();
    ASSERT_EQ(replies.size(), 2u);
    // The list is ordered by id and the ids are random, so the expected order is worked out at run
    // time.
    const bool s1First = s1_ < s3;
    const Uuid expectedOrder[] = {s1First ? s1_ : s3, s1First ? s3 : s1_};
    for (std::size_t i = 0; i < 2; ++i) {
        const fhnr::Packet& p = replies[i].packet;
        EXPECT_FALSE(replies[i].isTaskDetails);
        EXPECT_EQ(p.header.messageID, fhnr::INFO_SESSION_DETAILS);
        EXPECT_EQ(p.header.sessionID, expectedOrder[i]);
        EXPECT_TRUE(p.header.taskID.isNull());
        EXPECT_EQ(p.header.parameter, 0u);
        QString text;
        ASSERT_TRUE(fhnr::DecodeText(p.payload, &text));
        const QString name = store_->GetSessionName(expectedOrder[i]);
        EXPECT_EQ(text, name + "|" + expectedOrder[i].toString());
        // Text travels as two bytes per UTF-16 unit with two more at the end, so 10 units take 22
        // bytes. The size of a QString counts units, which keeps the sum right for the umlaut.
        EXPECT_EQ(p.payload.size(), 2 * text.size() + 2);
    }
    EXPECT_EQ(store_->SessionDetailsReplies(s1_).size(), 1u);
    // A session with an empty name gets no details reply, the same as an unknown id.
    EXPECT_TRUE(store_->SessionDetailsReplies(s2_).empty());
    EXPECT_TRUE(store_->SessionDetailsReplies(Uuid::createUuid()).empty());
}

TEST_F(StoreTest, DestroySessionWithAndWithoutRecords) {
    for (bool keepRecords : {true, false}) {
        SCOPED_TRACE(keepRecords ? "keep records" : "drop records");
        // The same store serves both turns, so new ids keep what the first turn left behind out of
        // the second.
        const Uuid session = Uuid::createUuid();
        const Uuid task = Uuid::createUuid();
        store_->CreateSession(session, "S");
        store_->SetSessionData(session, "d", 1, "T");
        store_->CreateTask(session, task, "x\\y.png");
        ASSERT_TRUE(store_->SetResourceData(session, "tex", "r", 1));
        ASSERT_TRUE(store_->StoreResult(session, task, 0, "p", 1));
        // A link planted in the session folder must not lead the removal elsewhere.
        Write(dir_.filePath("outside/keep.txt"), "keep");
        // The removal has to delete the link itself and not what lies behind it; keep.txt is the
        // witness.
        ASSERT_TRUE(
            QFile::link(dir_.filePath("outside"), Root() + "/" + session.toString() + "/link"));

        store_->DestroySession(session, keepRecords);
        EXPECT_FALSE(QFileInfo::exists(Root() + "/" + session.toString()));
        EXPECT_EQ(ReadAll(dir_.filePath("outside/keep.txt")), QByteArray("keep"));
        // Name, data type and resource names follow keepRecords together, while the folder is
        // removed in both turns.
        EXPECT_EQ(store_->GetSessionName(session).isNull(), !keepRecords);
        EXPECT_EQ(store_->GetSessionDataType(session).isNull(), !keepRecords);
        EXPECT_EQ(store_->ResourceNames(session).isEmpty(), !keepRecords);
        EXPECT_EQ(store_->SessionDetailsReplies(session).size(), keepRecords ? 1u : 0u);
        // Task records and result indexes stay either way.
        EXPECT_EQ(store_->GetTaskSession(task), session);
        EXPECT_EQ(store_->GetResultCount(task), 1u);
        // Even when the resource is still listed, its file has gone with the folder, so reading it
        // gives nothing.
        EXPECT_TRUE(store_->ReadResource(session, "tex").isEmpty());
        // Folders with this prefix must not be left over from a removal; Hidden is needed because
        // the name starts with a dot.
        EXPECT_TRUE(QDir(Root())
                        .entryList(QStringList{".removing-*"}, QDir::Dirs | QDir::Hidden)
                        .isEmpty());
    }
}

// Each delivery takes the next number, also for a name already known: wood.png gets 0000 and later
// 0002, a|b gets 0001 and empty gets 0003. The list points to the newest file, and the older one
// stays on disk.
TEST_F(StoreTest, ResourcesAreNumberedAndListedWithBareNames) {
    store_->CreateSession(s1_, "S");
    ASSERT_TRUE(store_->SetResourceData(s1_, "wood.png", "w1", 2));
    ASSERT_TRUE(store_->SetResourceData(s1_, "a|b", "pipe", 4));
    ASSERT_TRUE(store_->SetResourceData(s1_, "wood.png", "w2", 2));  // re-sent: a new file
    ASSERT_TRUE(store_->SetResourceData(s1_, "empty", "", 0));
    const QString folder = SessionFolder(s1_);
    EXPECT_EQ(ReadAll(folder + "/resource0000.dat"), QByteArray("w1"));  // stays on disk
    EXPECT_EQ(ReadAll(folder + "/resource0001.dat"), QByteArray("pipe"));
    EXPECT_EQ(ReadAll(folder + "/resource0002.dat"), QByteArray("w2"));
    EXPECT_TRUE(QFileInfo::exists(folder + "/resource0003.dat"));
    EXPECT_EQ(store_->ReadResource(s1_, "wood.png"), QByteArray("w2"));
    EXPECT_EQ(store_->ReadResource(s1_, "a|b"), QByteArray("pipe"));
    EXPECT_EQ(store_->ReadResource(s1_, "empty", nullptr, 0), 0u);
    EXPECT_EQ(store_->ReadResource(s1_, "wood.png", nullptr, 0), 2u);
    EXPECT_TRUE(store_->ReadResource(s2_, "wood.png").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder + "/Resources.bak"));

    const QString document = QString::fromUtf8(ReadAll(folder + "/Resources.fhx"));
    EXPECT_TRUE(document.startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
    EXPECT_TRUE(document.contains("<ResourceDocument")) << document.toStdString();
    // A key is the session id, a bar and the name. The name may itself contain bars, so only the
    // first one separates.
    EXPECT_TRUE(document.contains("value=\"" + s1_.toString() + "|a|b\""));
    EXPECT_TRUE(document.contains("<ResourceFileName value=\"resource0002.dat\"/>"));
    EXPECT_FALSE(document.contains(Root()));  // bare names only
    const int keyA = document.indexOf("|a|b");
    const int keyE = document.indexOf("|empty");
    const int keyW = document.indexOf("|wood.png");
    EXPECT_TRUE(keyA < keyE && keyE < keyW);  // key order

    Reopen();  // restart: the map comes back from the document
    // Opening the store does not read resource lists; the names are unknown until
    // LoadSessionResources runs for the session.
    EXPECT_TRUE(store_->ReadResource(s1_, "wood.png").isEmpty());
    store_->LoadSessionResources(s1_);
    EXPECT_EQ(store_->ResourceNames(s1_), (QStringList{"a|b", "empty", "wood.png"}));
    EXPECT_EQ(store_->ReadResource(s1_, "wood.png"), QByteArray("w2"));
    ASSERT_TRUE(store_->SetResourceData(s1_, "new", "n", 1));
    // Numbering goes on after the highest number in use. Starting again at 0000 would overwrite
    // files that the list still refers to.
    EXPECT_EQ(ReadAll(folder + "/resource0004.dat"), QByteArray("n"));
}

// Any client may name a resource with characters an XML document cannot carry; every name
// must come back exactly after a restart, next to ordinary names, from the document written.
TEST_F(StoreTest, ResourcesWithOddNamesReloadAfterRestart) {
    // The two halves of a UTF-16 pair. Alone, neither is a character, so neither can be stored as
    // UTF-8 text in the document.
    const QChar loneHigh(char16_t(0xD800));
    const QChar loneLow(char16_t(0xDC00));
    const QString pair = QString::fromUcs4(U"\U0001F600");
    // U+0000, U+0001, U+FFFE, U+FFFF and lone surrogates are not allowed in XML 1.0, not even as
    // character references. Tabs and line ends are allowed, but turn into blanks in an attribute
    // unless they are written as references. "%0041" checks that a name is not decoded by
    // accident: read as an escape it would come back as "A".
    const QStringList names = {
        QStringLiteral("plain.png"),
        QString("a") + QChar(char16_t(1)) + "b",
        QString("nul") + QChar(char16_t(0)) + "end",
        QString("u") + QChar(char16_t(0xFFFE)) + QChar(char16_t(0xFFFF)),
        QString("high") + loneHigh,
        loneLow + QString("low"),
        QString(loneLow) + loneHigh,  // reversed pair: two lone surrogates
        QString("emoji") + pair,
        QStringLiteral("tab\tline\ncr\r"),
        QStringLiteral("  spaced  "),
        QStringLiteral("<&>\"'"),
        QStringLiteral("100%"),
        QStringLiteral("%0041") + QChar(char16_t(2)),  // escape-like text in an escaped key
        QStringLiteral("%0041"),                       // and in a plain one
        QString(),
    };
    store_->CreateSession(s1_, "S");
    for (int i = 0; i < names.size(); ++i) {
        // Each resource holds its own position in the list, so two names that fell together would
        // show up as wrong data and not merely as a wrong count.
        const QByteArray data = QByteArray::number(i);
        ASSERT_TRUE(store_->SetResourceData(s1_, names[i], data.constData(), data.size())) << i;
    }
    const QString folder = SessionFolder(s1_);
    const QByteArray written = ReadAll(folder + "/Resources.fhx");
    EXPECT_TRUE(
        written.contains("<ResourceKey value=\"" + s1_.toString().toUtf8() + "|plain.png\"/>"))
        << "ordinary names keep the plain form";

    CapturedLog log;
    Reopen();
    store_->LoadSessionResources(s1_);
    EXPECT_EQ(log.Count("LM_ERROR", "Resource list"), 0) << log.Text().toStdString();
    EXPECT_EQ(log.Count("LM_WARNING", "Resource list"), 0) << log.Text().toStdString();
    QStringList expected = names;
    // ResourceNames answers in sorted order, so the expected names are sorted too.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(store_->ResourceNames(s1_), expected);
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(store_->ReadResource(s1_, names[i]), QByteArray::number(i)) << i;
    // Loading a good list must not write it again.
    EXPECT_EQ(ReadAll(folder + "/Resources.fhx"), written) << "the document was kept";
}

TEST_F(StoreTest, ResourceKeysWithABrokenEncodingAreSkipped) {
    const QString folder = SessionFolder(s1_);
    store_->CreateSession(s1_, "S");
    const QByteArray prefix = s1_.toString().toUtf8() + "|";
    // Builds one list entry. The caller supplies the attributes of the key, which is where the
    // entries below differ.
    auto entry = [&](const QByteArray& keyAttributes, const char* file) {
        return "<Resource><ResourceKey " + keyAttributes + "/><ResourceFileName value=\"" +
               QByteArray(file) + "\"/></Resource>";
    };
    // Only the first entry can be decoded: %0001 stands for U+0001 between a and b. The second
    // breaks off after two of the four digits, the third has letters that are not hexadecimal, and
    // the fourth names an encoding that is not known. Each is skipped with a warning, without
    // losing the readable one.
    Write(
        folder + "/Resources.fhx",
        "<ResourceDocument type=\"list\" name=\"session resources list\">" +
            entry("value=\"" + prefix + "a%0001b\" encoding=\"percent-utf16\"",
                  "resource0000.dat") +
            entry("value=\"" + prefix + "cut%00\" encoding=\"percent-utf16\"", "resource0001.dat") +
            entry("value=\"" + prefix + "bad%00zz\" encoding=\"percent-utf16\"",
                  "resource0002.dat") +
            entry("value=\"" + prefix + "x\" encoding=\"base64\"", "resource0003.dat") +
            "</ResourceDocument>");
    Write(folder + "/resource0000.dat", "A");
    CapturedLog log;
    store_->LoadSessionResources(s1_);
    EXPECT_EQ(store_->ResourceNames(s1_), QStringList{QString("a") + QChar(char16_t(1)) + "b"});
    EXPECT_EQ(log.Count("LM_WARNING", "cannot be read"), 3) << log.Text().toStdString();
}

TEST_F(StoreTest, ResourceListRestoreFromEveryBackupState) {
    // The good list names one resource; each case damages the main document or the backup.
    store_->CreateSession(s1_, "S");
    ASSERT_TRUE(store_->SetResourceData(s1_, "tex", "T", 1));
    const QString folder = SessionFolder(s1_);
    const QByteArray good = ReadAll(folder + "/Resources.fhx");
    ASSERT_FALSE(good.isEmpty());
    // A list without the XML declaration is still well-formed and has to load.
    const QByteArray noDeclaration = good.mid(good.indexOf("<ResourceDocument"));

    // What stands on disk before the load, and what must hold afterwards. A null array means no
    // file at all, whereas "" means a file of zero bytes, and the two lead to different results.
    struct Case {
        const char* name;
        QByteArray main;    // null: absent
        QByteArray backup;  // null: absent
        bool restored;
        int setAside;  // files renamed *.corrupt-*
        bool mainRewritten;
    };
    // A good backup wins over a truncated main document, which is then rewritten and not set
    // aside. An empty backup beside a good main is set aside instead, and the main is used. Where
    // neither file parses, both are set aside, giving two renamed files and two errors, and the
    // list stays empty.
    const Case cases[] = {
        {"main only", good, QByteArray(), true, 0, false},
        {"main without declaration", noDeclaration, QByteArray(), true, 0, false},
        {"only the backup", QByteArray(), good, true, 0, true},
        {"good backup, truncated main", good.left(good.size() / 2), good, true, 0, true},
        {"empty backup, good main", good, "", true, 1, false},
        {"unparsable main", "<ResourceDocument><Resource>", QByteArray(), false, 1, false},
        {"neither parses", "garbage", "junk", false, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        // Clearing the folder also removes files set aside by the previous case, which would spoil
        // the count.
        QDir(folder).removeRecursively();
        Write(folder + "/resource0000.dat", "T");
        if (!c.main.isNull()) Write(folder + "/Resources.fhx", c.main);
        if (!c.backup.isNull()) Write(folder + "/Resources.bak", c.backup);
        // A new store is needed because the old one still has the list of the previous case in
        // memory.
        Reopen();
        store_->LoadSessionResources(s1_);
        EXPECT_EQ(store_->ReadResource(s1_, "tex"), c.restored ? QByteArray("T") : QByteArray());
        const QStringList aside = QDir(folder).entryList(QStringList{"*.corrupt-*"}, QDir::Files);
        EXPECT_EQ(aside.size(), c.setAside);
        EXPECT_EQ(log.Count("LM_ERROR", "Resource list"), c.setAside);
        // No state leaves a backup behind: it is used, discarded or set aside by the end of the
        // load.
        EXPECT_FALSE(QFileInfo::exists(folder + "/Resources.bak"));
        if (c.mainRewritten) {
            EXPECT_EQ(ReadAll(folder + "/Resources.fhx"), good);
        }
    }
}

TEST_F(StoreTest, ResourceDocumentCannotPointOutsideTheSession) {
    CapturedLog log;
    store_->CreateSession(s1_, "S");
    const QString folder = SessionFolder(s1_);
    // The file really exists where the first two entries lead: two levels above the session folder
    // is the temporary folder itself. A load that followed either entry would therefore return its
    // contents.
    Write(dir_.filePath("secret.dat"), "secret");
    Write(folder + "/resource0007.dat", "ok");
    const QString key = s1_.toString() + "|";
    // Three entries must be skipped: a relative path leading upwards, an absolute path, and a key
    // that belongs to another session. The fourth holds a full Windows path; only its last part,
    // resource0007.dat, is used, and that file is looked up in this session's folder.
    const QByteArray doc =
        "<ResourceDocument type=\"list\" name=\"session resources list\">"
        "<Resource><ResourceKey value=\"" +
        key.toUtf8() +
        "up\"/>"
        "<ResourceFileName value=\"../../secret.dat\"/></Resource>"
        "<Resource><ResourceKey value=\"" +
        key.toUtf8() +
        "abs\"/>"
        "<ResourceFileName value=\"" +
        dir_.filePath("secret.dat").toUtf8() +
        "\"/></Resource>"
        "<Resource><ResourceKey value=\"" +
        s2_.toString().toUtf8() +
        "|other\"/>"
        "<ResourceFileName value=\"resource0007.dat\"/></Resource>"
        "<Resource><ResourceKey value=\"" +
        key.toUtf8() +
        "old form\"/>"
        "<ResourceFileName value=\"C:\\Server\\" +
        s1_.toString().toUtf8() +
        "\\resource0007.dat\"/></Resource>"
        "</ResourceDocument>";
    Write(folder + "/Resources.fhx", doc);
    store_->LoadSessionResources(s1_);
    EXPECT_EQ(store_->ResourceNames(s1_), QStringList{"old form"});
    EXPECT_EQ(store_->ReadResource(s1_, "old form"), QByteArray("ok"));
    EXPECT_TRUE(store_->ReadResource(s1_, "up").isEmpty());
    EXPECT_TRUE(store_->ReadResource(s1_, "abs").isEmpty());
    EXPECT_EQ(log.Count("LM_WARNING", "skipped"), 3);
}

TEST_F(StoreTest, ConcurrentResourcesGetTheirOwnFiles) {
    store_->CreateSession(s1_, "S");
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread number times 100 plus the counter gives each resource its own content, up
                // to 309, so a file shared by two threads would show as a wrong value.
                const QByteArray body = QByteArray::number(t * 100 + i);
                store_->SetResourceData(s1_, QString("r%1-%2").arg(t).arg(i), body.constData(),
                                        body.size());
            }
        });
    }
    // The threads use the fixture's store, and the checks read it, so all of them have to finish
    // first.
    for (auto& t : threads) t.join();
    ASSERT_EQ(store_->ResourceNames(s1_).size(), kThreads * kEach);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(store_->ReadResource(s1_, QString("r%1-%2").arg(t).arg(i)),
                      QByteArray::number(t * 100 + i));
    Reopen();
    store_->LoadSessionResources(s1_);
    // All 40 names must also be in the saved document: a thread that wrote an older state of the
    // list last would lose some, although memory looked complete.
    EXPECT_EQ(store_->ResourceNames(s1_).size(), kThreads * kEach);
}

TEST_F(StoreTest, ResultsAreStoredCopiedToTheBinAndAnnounced) {
    store_->CreateSession(s1_, "S");
    // The last folder and the file name of this description become shot12/frame_0001.png in the
    // bin. The second task's description has no separator, so its result gets no copy there.
    store_->CreateTask(s1_, t1_, "C:\\renders\\shot12\\frame_0001.png");
    store_->CreateTask(s1_, t2_, "nobackslash.png");
    store_->SetTaskState(t1_, SessionTaskState::Completed);
    store_->SetTaskRenderTime(t1_, 900);
    store_->SetTaskAgent(t1_, "agent");

    ASSERT_TRUE(store_->StoreResult(s1_, t1_, 0, "first", 5));
    // The same index overwrites result.0.dat, but it is recorded again and copied again. That
    // makes a count of 3 from only two result files.
    ASSERT_TRUE(store_->StoreResult(s1_, t1_, 0, "again", 5));  // same index twice
    ASSERT_TRUE(store_->StoreResult(s1_, t1_, 3, "third", 5));
    ASSERT_TRUE(store_->StoreResult(s1_, t2_, 0, "nobin", 5));

    const QString taskFolder = SessionFolder(s1_) + "/" + t1_.toString();
    EXPECT_EQ(ReadAll(taskFolder + "/result.0.dat"), QByteArray("again"));
    EXPECT_EQ(ReadAll(taskFolder + "/result.3.dat"), QByteArray("third"));
    EXPECT_EQ(store_->ReadResult(s1_, t1_, 0), QByteArray("again"));
    EXPECT_EQ(store_->ReadResult(s1_, t1_, 3, nullptr, 0), 5u);
    EXPECT_TRUE(store_->ReadResult(s1_, t1_, 9).isEmpty());
    EXPECT_EQ(store_->GetResultCount(t1_), 3u);
    // The bin does not overwrite: the second and third images get (2) and (3). They are listed
    // first because a blank sorts before a dot.
    EXPECT_EQ(FilesBelow(BinFolder()),
              (QStringList{"shot12/frame_0001 (2).png", "shot12/frame_0001 (3).png",
                           "shot12/frame_0001.png"}));
    EXPECT_EQ(ReadAll(BinFolder() + "/shot12/frame_0001.png"), QByteArray("first"));

    const auto replies = store_->SessionResultsReplies(s1_);
    // t1: info, ready 0, ready 0, ready 3, details; t2 (Created): info, ready 0.
    ASSERT_EQ(replies.size(), 7u);
    EXPECT_EQ(replies[0].packet.header.messageID, fhnr::STATUS_TASK_RESULTSINFO);
    QString description;
    ASSERT_TRUE(fhnr::DecodeText(replies[0].packet.payload, &description));
    EXPECT_EQ(description, "C:\\renders\\shot12\\frame_0001.png");
    // One ready message is sent per stored result, not per index, so 0 appears twice.
    const std::uint32_t expectedIndexes[] = {0, 0, 3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[1 + i].packet.header.messageID, fhnr::STATUS_TASK_RESULTREADY);
        EXPECT_EQ(replies[1 + i].packet.header.parameter, expectedIndexes[i]);
        EXPECT_EQ(replies[1 + i].packet.header.taskID, t1_);
        EXPECT_TRUE(replies[1 + i].packet.payload.isEmpty());
    }
    ASSERT_TRUE(replies[4].isTaskDetails);
    EXPECT_EQ(replies[4].details.status, TaskDetails::Completed);
    EXPECT_EQ(replies[4].details.renderTime, 900);
    EXPECT_EQ(replies[4].details.agent, "agent");
    EXPECT_EQ(replies[5].packet.header.taskID, t2_);
    // t2 is still Created, so its replies end with the ready message and no task details follow.
    EXPECT_FALSE(replies[6].isTaskDetails);

    // After a restart the indexes are gone but the files can still be fetched by index.
    Reopen();
    EXPECT_TRUE(store_->SessionResultsReplies(s1_).empty());
    // The file's path follows from session, task and index, so reading needs no record.
    EXPECT_EQ(store_->ReadResult(s1_, t1_, 3), QByteArray("third"));
}

TEST_F(StoreTest, HostileDescriptionsStayInsideTheBin) {
    // One description as a client might send it, and the file it may produce in the bin.
    struct Case {
        QString description;
        QString stored;  // relative to the bin; empty: nothing stored
    };
    // At most the folder right before the file name is used, whichever slash separates them:
    // "..\..\..\etc\passwd" ends up as etc/passwd inside the bin. A last part or folder that is
    // empty, a dot name or has control or direction-changing characters stops the copy. In
    // "a\b/../../c.png" the folder next to the name is "..", so nothing is stored.
    const Case cases[] = {
        {"C:\\out\\shot\\frame.png", "shot/frame.png"},
        {"C:frame.png", ""},                // no separator: no copy
        {"C:\\frame.png", "C:/frame.png"},  // the whole folder part names the sub-folder
        {"\\frame.png", "frame.png"},       // empty sub-folder: the bin itself
        {"shot/frame.png", "shot/frame.png"},
        {"..\\..\\..\\etc\\passwd", "etc/passwd"},
        {"shot\\..", ""},
        {"..\\x.png", ""},
        {"shot\\.", ""},
        {"/etc/cron.d/job", "cron.d/job"},
        {"a\\b/../../c.png", ""},
        {"shot\\ctrl\x01.png", ""},
        {"shot\\", ""},
        {"new\nline\\x.png", ""},
        {"shot\\frame\u202egnp.exe", ""},  // shows as "frameexe.png"
    };
    CapturedLog log;
    store_->CreateSession(s1_, "S");
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description.toStdString());
        const Uuid task = Uuid::createUuid();
        store_->CreateTask(s1_, task, c.description);
        // An empty bin for each case keeps earlier copies out of the file list and avoids numbered
        // names such as "frame (2).png".
        QDir(BinFolder()).removeRecursively();
        // StoreResult succeeds even when the copy is refused, because the result itself is kept in
        // the session folder.
        ASSERT_TRUE(store_->StoreResult(s1_, task, 0, "img", 3));
        const QStringList files = FilesBelow(BinFolder());
        EXPECT_EQ(files, c.stored.isEmpty() ? QStringList() : QStringList{c.stored});
        // A description without any separator is no offence and is skipped silently, so it does
        // not count towards the warnings.
        if (c.stored.isEmpty() && c.description.contains(QRegularExpression("[\\\\/]"))) ++refused;
    }
    // Nothing was written outside the working folder and the bin.
    QStringList top =
        QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    top.removeAll("bin");
    EXPECT_EQ(top, QStringList{"work"});
    EXPECT_EQ(log.Count("LM_WARNING", "not a plain file or folder name"), refused);
}

TEST_F(StoreTest, FailedResultWriteKeepsThePreviousFileAndReports) {
    CapturedLog log;
    store_->CreateSession(s1_, "S");
    store_->CreateTask(s1_, t1_, "shot\\f.png");
    // The good result has to be in place before the disk fills up, as it is the one that must
    // survive.
    ASSERT_TRUE(store_->StoreResult(s1_, t1_, 0, "good", 4));
    AtomicWriteSyscall previous = SetAtomicWriteSyscallForTesting(DiskFull);
    const bool stored = store_->StoreResult(s1_, t1_, 0, "newer", 5);
    const bool resource = store_->SetResourceData(s1_, "tex", "r", 1);
    // The write call is put back before the checks, so a failure among them cannot leave the rest
    // of the process with a full disk.
    SetAtomicWriteSyscallForTesting(previous);
    EXPECT_FALSE(stored);
    EXPECT_FALSE(resource);
    EXPECT_EQ(store_->ReadResult(s1_, t1_, 0), QByteArray("good"));
    EXPECT_EQ(store_->GetResultCount(t1_), 1u);  // the failed one is not announced
    // A resource whose file was not written must not be listed, or clients would be offered a name
    // without data.
    EXPECT_TRUE(store_->ResourceNames(s1_).isEmpty());
    EXPECT_EQ(log.Count("LM_ERROR", "Result 0 not stored"), 1);
    EXPECT_EQ(log.Count("LM_ERROR", "Resource " + s1_.toString() + "|tex not saved"), 1);
    // The failed result leaves no numbered second copy in the bin either.
    EXPECT_EQ(FilesBelow(BinFolder()), QStringList{"shot/f.png"});
}

TEST_F(StoreTest, RenderBinPathChangeTakesAbsolutePathsOnly) {
    CapturedLog log;
    // The settings object is shared by all tests in the process, so its value is remembered here
    // and put back at the end.
    const QString before = ServerSettings::Instance()->RenderBinFolder();
    EXPECT_FALSE(store_->SetRenderBinPath("relative/bin"));
    EXPECT_EQ(store_->GetRenderBin()->Path(), BinFolder());
    EXPECT_EQ(log.Count("LM_WARNING", "not an absolute path"), 1);
    // An empty path counts as no change: the call succeeds and the bin stays.
    EXPECT_TRUE(store_->SetRenderBinPath(""));
    EXPECT_EQ(store_->GetRenderBin()->Path(), BinFolder());

    const QString newBin = dir_.filePath("newbin");
    EXPECT_TRUE(store_->SetRenderBinPath(newBin));
    EXPECT_EQ(store_->GetRenderBin()->Path(), newBin);
    // A successful change reaches both the bin in use and the settings, so that it can outlast
    // this run.
    EXPECT_EQ(ServerSettings::Instance()->RenderBinFolder(), newBin);
    store_->CreateSession(s1_, "S");
    store_->CreateTask(s1_, t1_, "shot\\f.png");
    ASSERT_TRUE(store_->StoreResult(s1_, t1_, 0, "x", 1));
    EXPECT_EQ(FilesBelow(newBin), QStringList{"shot/f.png"});
    ServerSettings::Instance()->SetRenderBinFolder(before);
}

// Measured before: any absolute path was taken as the bin, also one below a folder others may
// write, where they could put a link in the place of the bin at any time.
TEST_F(StoreTest, RenderBinPathChangeRefusesAFolderWhoseWayOthersMayChange) {
    // The bin and its parent are judged differently. A group may share the bin itself (02770), but
    // not the folder above it, since write access there allows the bin to be renamed or replaced.
    // Write access for everybody is refused in both places.
    const struct {
        const char* name;
        mode_t parentMode;  // of dir/p, the bin being dir/p/bin
        mode_t binMode;     // 0: the bin is missing
        bool taken;
        const char* said;
    } cases[] = {
        {"a missing bin below the user's own folder", 0755, 0, true, ""},
        {"a bin the group shares", 0755, 02770, true, ""},
        {"below a folder anybody may write", 0777, 0, false, "may be written by group or others"},
        {"below a folder the group may write", 0775, 0700, false, "chmod go-w"},
        {"a bin anybody may write", 0755, 0777, false, "may be written by others"},
    };
    const QString before = ServerSettings::Instance()->RenderBinFolder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        QTemporaryDir dir;
        const QString parent = dir.filePath("p");
        const QString bin = parent + "/bin";
        ASSERT_TRUE(QDir().mkpath(parent));
        if (c.binMode != 0) ASSERT_TRUE(QDir().mkpath(bin));
        // The mode is set with chmod because the mode given at creation is cut by the umask, which
        // would hide the group and other write bits.
        if (c.binMode != 0) ASSERT_EQ(::chmod(QFile::encodeName(bin).constData(), c.binMode), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(parent).constData(), c.parentMode), 0);
        EXPECT_EQ(store_->SetRenderBinPath(bin), c.taken);
        EXPECT_EQ(store_->GetRenderBin()->Path(), c.taken ? bin : BinFolder());
        EXPECT_EQ(ServerSettings::Instance()->RenderBinFolder(), c.taken ? bin : before);
        if (!c.taken) {
            // The first count requires one refusal for this bin, the second that it gives the
            // reason of this case.
            EXPECT_EQ(log.Count("LM_WARNING", "Render bin path '" + bin + "' refused: "), 1)
                << log.Text().toStdString();
            EXPECT_EQ(log.Count("LM_WARNING", c.said), 1) << log.Text().toStdString();
        }
        // Both places are reset, because the next case compares against them.
        ServerSettings::Instance()->SetRenderBinFolder(before);
        store_->GetRenderBin()->SetPath(BinFolder());
    }
}

TEST_F(StoreTest, DataReachesTheDiskWhileAnotherThreadHoldsTheServerLock) {
    store_->CreateSession(s1_, "S");
    store_->CreateTask(s1_, t1_, "shot\\f.png");
    const QString resultFile = SessionFolder(s1_) + "/" + t1_.toString() + "/result.0.dat";
    // 8 MiB, that is 8388608 bytes.
    const QByteArray big(8 << 20, 'r');

    // A recursive mutex belongs to the thread that took it, so the two threads below have to wait
    // for this one wherever they ask for the lock.
    lock_.acquire();  // another connection's command, holding the server lock
    std::atomic<bool> resourceDone{false};
    std::thread writer([&] { store_->StoreResult(s1_, t1_, 0, big.constData(), big.size()); });
    // The flag is set only after SetResourceData has returned, so the whole call has to get by
    // without the server lock. For the result only the file is awaited, as recording it may need
    // the lock.
    std::thread resource([&] {
        store_->SetResourceData(s1_, "tex", big.constData(), big.size());
        resourceDone = true;
    });
    // Both the result file and the whole resource get written although the lock is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The time limit turns a write stuck behind the lock into failed checks instead of a test that
    // hangs.
    while ((QFileInfo(resultFile).size() != big.size() || !resourceDone) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(QFileInfo(resultFile).size(), big.size());
    EXPECT_TRUE(resourceDone.load());
    // The lock has to be released before the joins: a StoreResult still waiting for it could not
    // finish, and join would block for good.
    lock_.release();
    writer.join();
    resource.join();
    EXPECT_EQ(store_->GetResultCount(t1_), 1u);
    EXPECT_EQ(store_->ReadResource(s1_, "tex").size(), big.size());
}

// The order t1, t2, t3 becomes t2, t1, t3. As t1 and t2 belong to different sessions, each
// session's own list has to follow: s1 gives t1, t3 and s2 gives t2.
TEST_F(StoreTest, SessionRepliesFollowTasksSwappedAcrossSessions) {
    store_->CreateTask(s1_, t1_, "one");
    store_->CreateTask(s2_, t2_, "two");
    store_->CreateTask(s1_, t3_, "three");
    store_->SwapTaskRecords(t1_, t2_);
    auto tasksOf = [this](const Uuid& session) {
        std::vector<Uuid> ids;
        for (const auto& reply : store_->SessionTasksReplies(session)) {
            EXPECT_EQ(reply.details.sessionID, session);
            ids.push_back(reply.details.taskID);
        }
        return ids;
    };
    // t1 took t2's place, which stands before t3.
    EXPECT_EQ(tasksOf(s1_), (std::vector<Uuid>{t1_, t3_}));
    EXPECT_EQ(tasksOf(s2_), (std::vector<Uuid>{t2_}));
    store_->DestroyTask(s1_, t1_);
    EXPECT_EQ(tasksOf(s1_), (std::vector<Uuid>{t3_}));
    EXPECT_EQ(tasksOf(s2_), (std::vector<Uuid>{t2_}));
}

namespace {

// The permission bits of a folder; -1 when it is not there.
int ModeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    // The mask keeps the setuid, setgid and sticky bits as well, so a comparison with 0700 also
    // fails if one of those is set.
    return int(info.st_mode & 07777);
}

// Made under the usual umask for the life of the object.
class UsualUmask {
public:
    // umask can only be read by setting it, so the old value comes from the same call and is kept
    // for the destructor. The setting applies to the whole process.
    UsualUmask() : m_before(::umask(022)) {}
    ~UsualUmask() { ::umask(m_before); }

private:
    mode_t m_before;
};

}  // namespace

// Measured before: every folder was made under the usual umask (0755), so every local user
// could list the sessions and read their scenes, task data and results.
TEST(ServerFolders, TheFoldersTheServerMakesArePrivateAndExistingOnesKeepTheirMode) {
    // Declared first and therefore destroyed last, so it covers the whole test. A stricter umask
    // such as 077 would make folders 0700 by itself and hide a missing mode.
    const UsualUmask umask;
    QTemporaryDir dir;
    const Uuid session = Uuid::createUuid();
    const Uuid task = Uuid::createUuid();
    // What a server start and one task with a result make, from a working folder whose
    // parents are missing (a first start) or from folders that exist.
    const auto run = [&](const QString& work, const QString& bin) {
        ASSERT_TRUE(MakePrivateFolder(work));  // the shells, before anything else
        const ServerLog log(work + QStringLiteral("/logs/"));
        ACE_Recursive_Thread_Mutex lock;
        SessionsManager store(lock);
        ASSERT_TRUE(store.Open(work));
        store.GetRenderBin()->SetPath(bin);
        store.CreateSession(session, QStringLiteral("S"));
        store.CreateTask(session, task, QStringLiteral("shot\\f.png"));
        ASSERT_TRUE(store.StoreResult(session, task, 0, "x", 1));
    };
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString work = data + QStringLiteral("/Fernhollows/work");
    const QString bin = dir.filePath(QStringLiteral("pictures/RenderBin"));
    run(work, bin);
    const QString sessionFolder = work + QLatin1Char('/') + session.toString();
    // The list contains parents that were made only on the way, because a private folder inside
    // newly made open ones would still show its name to others.
    const struct {
        const char* name;
        QString path;
    } made[] = {
        {"data folder (a missing parent)", data},
        {"organisation folder (a missing parent)", data + QStringLiteral("/Fernhollows")},
        {"working folder", work},
        {"logs", work + QStringLiteral("/logs")},
        {"incoming payloads", work + QStringLiteral("/.incoming")},
        {"session", sessionFolder},
        {"task results", sessionFolder + QLatin1Char('/') + task.toString()},
        {"pictures (a missing parent)", dir.filePath(QStringLiteral("pictures"))},
        {"render bin", bin},
        {"render bin's folder of the shot", bin + QStringLiteral("/shot")},
    };
    // Under this umask a plain mkdir gives 0755, so 0700 shows that the mode was chosen on
    // purpose.
    for (const auto& folder : made) EXPECT_EQ(ModeOf(folder.path), 0700) << folder.name;

    const QString ownWork = dir.filePath(QStringLiteral("own-work"));
    const QString ownBin = dir.filePath(QStringLiteral("own-bin"));
    for (const QString& own : {ownWork, ownBin}) {
        ASSERT_TRUE(QDir().mkdir(own));
        // Set explicitly, so the starting mode does not depend on how Qt makes the folder.
        ASSERT_EQ(::chmod(QFile::encodeName(own).constData(), 0755), 0);
    }
    run(ownWork, ownBin);
    // Folders the user made keep 0755, since the choice of who may enter is theirs; only what the
    // server adds inside them is private.
    EXPECT_EQ(ModeOf(ownWork), 0755);
    EXPECT_EQ(ModeOf(ownBin), 0755);
    EXPECT_EQ(ModeOf(ownWork + QLatin1Char('/') + session.toString()), 0700);
    EXPECT_EQ(ModeOf(ownBin + QStringLiteral("/shot")), 0700);
}

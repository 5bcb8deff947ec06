#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>
#include <set>

#include "FakeJobServer.h"
#include "NetServer/Job.h"
#include "NetServer/ServerQueue.h"
#include "NetUtils/AtomicWrite.h"
#include "NetUtils/GroupCommit.h"
#include "TestWait.h"

namespace {

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

std::vector<fhnr::Uuid> Ids(JobQueue& queue) {
    std::vector<fhnr::Uuid> ids;
    for (Job* job : queue.Jobs()) ids.push_back(job->m_taskID);
    return ids;
}

class QueueDocumentTest : public ::testing::Test {
protected:
    QString Path(const char* name) const { return QDir(dir.path()).filePath(name); }
    QString Active() const { return Path(ServerQueue::kActiveDocument); }
    QString Completed() const { return Path(ServerQueue::kCompletedDocument); }

    // A fresh server and queue over the same folder, loaded from its documents.
    struct Restart {
        explicit Restart(const QString& folder) : server(folder), queue(&server) { queue.Load(); }
        FakeJobServer server;
        ServerQueue queue;
    };

    fhnr::Uuid Queue(bool paused = false, const QString& options = "NodeAgent|frame") {
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        server.AddTask(session, task, "scene one", "snapshot");
        EXPECT_EQ(queue.ExecuteTask(session, task, paused, options),
                  ServerQueue::ExecuteResult::Queued);
        return task;
    }
    // Moves a waiting job to the active queue and finishes it with the outcome.
    fhnr::Uuid Finish(const std::function<void(Job&)>& outcome) {
        const fhnr::Uuid task = Queue(true);
        Job* job = queue.FindPendingJob(task);
        queue.ActivateJob(job);
        job->SetStatus(JobStatus::Active);
        outcome(*job);
        queue.CompleteJob(job);
        return task;
    }

    QTemporaryDir dir;
    FakeJobServer server{dir.path()};
    ServerQueue queue{&server};
    fhnr::Uuid session = fhnr::Uuid::createUuid();
};

TEST_F(QueueDocumentTest, RoundTripRestoresWaitingJobsPausedAndFinishedJobsWithTheirOutcome) {
    const fhnr::Uuid done = Finish([](Job& j) { j.Complete(); });
    const fhnr::Uuid failed = Finish([](Job& j) { j.SetFailed(-1, "scene <missing> & \"gone\""); });
    const fhnr::Uuid cancelled = Finish([](Job& j) { j.SetCancelled(); });
    const fhnr::Uuid waiting = Queue(false);
    const fhnr::Uuid paused = Queue(true);
    const fhnr::Uuid running = Queue(false);
    queue.ActivateJob(queue.FindPendingJob(running));
    ASSERT_TRUE(queue.FlushSaves());

    const QByteArray active = ReadAll(Active());
    EXPECT_TRUE(active.startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n")) << active.data();
    EXPECT_TRUE(active.contains(
        "<ServerQueueDocument type=\"queue\" name=\"render task queue\">\n  <ServerQueue>\n"
        "    <Session>\n      <SessionID value=\""))
        << active.data();
    EXPECT_EQ(active.count("<Session>"), 1) << "one Session element before the session's jobs";
    EXPECT_TRUE(ReadAll(Completed()).contains("<ErrorCode value=\"4294967295\"/>"));

    Restart restart(dir.path());
    EXPECT_TRUE(restart.queue.ActiveQueue().IsEmpty());
    EXPECT_EQ(Ids(restart.queue.PendingQueue()),
              (std::vector<fhnr::Uuid>{running, waiting, paused}))
        << "formerly running jobs first";
    for (Job* job : restart.queue.PendingQueue().Jobs()) {
        EXPECT_EQ(job->Status(), JobStatus::Paused);
        EXPECT_EQ(job->Options(), "NodeAgent|frame");
    }
    EXPECT_EQ(Ids(restart.queue.CompletedQueue()),
              (std::vector<fhnr::Uuid>{done, failed, cancelled}));
    Job* f = restart.queue.CompletedQueue().Find(failed);
    EXPECT_EQ(f->Status(), JobStatus::Failed);
    EXPECT_EQ(f->ErrorCode(), -1);
    EXPECT_EQ(f->ErrorMessage(), "scene <missing> & \"gone\"");
    EXPECT_EQ(restart.queue.CompletedQueue().Find(done)->Status(), JobStatus::Completed);
    EXPECT_EQ(restart.queue.CompletedQueue().Find(cancelled)->Status(), JobStatus::Cancelled);
    const IJobServer::SessionInfo info = restart.server.GetSessionInfo(session);
    EXPECT_EQ(info.name, "scene one");
    EXPECT_EQ(info.dataType, "TesScene");
    EXPECT_EQ(restart.server.GetTaskType(session, waiting), "snapshot");
    EXPECT_EQ(restart.server.GetTaskDescription(session, waiting), "NodeAgent|frame")
        << "restored task records carry the options text";
}

// A task run again after it finished has a finished job for each run: every one comes back
// after a restart, in the order they finished, with its own outcome.
TEST_F(QueueDocumentTest, EachRunOfATaskRunAgainComesBackWithItsOutcome) {
    const fhnr::Uuid task = Finish([](Job& j) { j.SetFailed(3, "first run"); });
    ASSERT_EQ(queue.ExecuteTask(session, task, true, "NodeAgent|frame"),
              ServerQueue::ExecuteResult::Queued);
    Job* again = queue.FindPendingJob(task);
    queue.ActivateJob(again);
    again->SetStatus(JobStatus::Active);
    again->Complete();
    queue.CompleteJob(again);
    ASSERT_TRUE(queue.FlushSaves());

    Restart restart(dir.path());
    const std::vector<Job*> runs = restart.queue.CompletedQueue().Jobs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]->m_taskID, task);
    EXPECT_EQ(runs[0]->Status(), JobStatus::Failed);
    EXPECT_EQ(runs[0]->ErrorMessage(), "first run");
    EXPECT_EQ(runs[1]->m_taskID, task);
    EXPECT_EQ(runs[1]->Status(), JobStatus::Completed);
}

TEST_F(QueueDocumentTest, TextFromPeersNeverMakesADocumentUnreadable) {
    struct TextCase {
        QString written;
        QString read;
    };
    const QChar bad(0xD800);  // a lone surrogate
    const TextCase cases[] = {
        {"two\nlines\tand tab\r", "two\nlines\tand tab\r"},
        {QString("bell") + QChar(7) + "x", QString("bell") + QChar(0xFFFD) + "x"},
        {QString("lone ") + bad, QString("lone ") + QChar(0xFFFD)},
        {"<&>\"'", "<&>\"'"},
        // "Grüße" after a paint palette; the literal is split so that \x9F ends before the e.
        {QString::fromUtf8("\xF0\x9F\x8E\xA8 Gr\xC3\xBC\xC3\x9F" "e"),
         QString::fromUtf8("\xF0\x9F\x8E\xA8 Gr\xC3\xBC\xC3\x9F" "e")},
    };
    std::vector<fhnr::Uuid> tasks;
    for (const TextCase& c : cases)
        tasks.push_back(Finish([&c](Job& j) { j.SetFailed(5, c.written); }));
    ASSERT_TRUE(queue.FlushSaves());
    Restart restart(dir.path());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        Job* job = restart.queue.CompletedQueue().Find(tasks[i]);
        ASSERT_TRUE(job) << i;
        EXPECT_EQ(job->ErrorMessage(), cases[i].read) << i;
    }
}

TEST_F(QueueDocumentTest, ADocumentExistsExactlyWhileItsQueuesAreNotEmpty) {
    const fhnr::Uuid waiting = Queue();
    ASSERT_TRUE(queue.FlushSaves());
    EXPECT_TRUE(QFile::exists(Active()));
    EXPECT_FALSE(QFile::exists(Completed()));
    const fhnr::Uuid done = Finish([](Job& j) { j.Complete(); });
    ASSERT_TRUE(queue.FlushSaves());
    EXPECT_TRUE(QFile::exists(Completed()));
    EXPECT_TRUE(queue.DestroyTask(session, waiting));
    ASSERT_TRUE(queue.FlushSaves());
    EXPECT_FALSE(QFile::exists(Active()));
    EXPECT_TRUE(queue.DestroyTask(session, done));
    ASSERT_TRUE(queue.FlushSaves());
    EXPECT_FALSE(QFile::exists(Completed()));
    EXPECT_FALSE(QFile::exists(Path(ServerQueue::kActiveBackup)));
    EXPECT_FALSE(QFile::exists(Path(ServerQueue::kCompletedBackup)));
}

TEST_F(QueueDocumentTest, ChangesReachTheDiskWithoutAskingAndDetailsWaitForThem) {
    const fhnr::Uuid task = Queue();
    // The saver writes on its own; a details request returns only once the task is on disk.
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(Active()).contains(task.toString().toLatin1()); }));
    const fhnr::Uuid second = Queue();
    TaskDetails details;
    ASSERT_TRUE(queue.GetTaskDetails(second, &details));
    EXPECT_TRUE(ReadAll(Active()).contains(second.toString().toLatin1()));
}

TEST_F(QueueDocumentTest, NothingIsWrittenWhileSavingIsOff) {
    server.saveQueues = false;
    Queue();
    Finish([](Job& j) { j.Complete(); });
    EXPECT_TRUE(queue.Save(0));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(QueueDocumentTest, JobOfASessionWithoutNameIsStillWritten) {
    const fhnr::Uuid task = Queue(true);
    server.ForgetSessionName(session);
    queue.Save(0);
    Restart restart(dir.path());
    EXPECT_EQ(Ids(restart.queue.PendingQueue()), std::vector<fhnr::Uuid>{task});
}

// Writes an active and a completed document by hand.
const char kHandActive[] = R"(<ServerQueueDocument type="queue" name="render task queue">
 <ServerQueue>
  <Session><SessionID value="11111111-1111-1111-1111-111111111111"/><Description value="s"/><DataType value="t"/></Session>
  <Job><TaskID value="aaaaaaaa-0000-0000-0000-000000000001"/><SessionID value="11111111-1111-1111-1111-111111111111"/><Status value="Active"/><Description value="NodeAgent"/><Type value="x"/></Job>
  <Group><Job><TaskID value="aaaaaaaa-0000-0000-0000-000000000002"/><SessionID value="11111111-1111-1111-1111-111111111111"/><Status value="Pending"/><Description value="NodeAgent"/><Type value="x"/></Job>
   <Session><SessionID value="22222222-2222-2222-2222-222222222222"/><Description value="nested"/><DataType value="t"/></Session></Group>
  <Job><TaskID value="aaaaaaaa-0000-0000-0000-000000000003"/><SessionID value="11111111-1111-1111-1111-111111111111"/><Description value="NodeAgent"/><Type value="x"/></Job>
  <Job><TaskID value="aaaaaaaa-0000-0000-0000-000000000004"/><SessionID value="11111111-1111-1111-1111-111111111111"/><Status value="Completed"/><Description value="NodeAgent"/><Type value="x"/></Job>
 </ServerQueue>
</ServerQueueDocument>
)";

const char kHandCompleted[] = R"(<?xml version="1.0" encoding="utf-8"?>
<ServerQueueDocument type="queue" name="render task queue">
 <ServerQueue>
  <Job><TaskID value="aaaaaaaa-0000-0000-0000-000000000004"/><SessionID value="11111111-1111-1111-1111-111111111111"/><Status value="Completed"/><Description value="NodeAgent"/><RenderTime value="1500"/><StartTime value="01/02/26 10:00:00"/><ErrorCode value="0"/><ErrorMessage value=""/><Agent value="n"/><Type value="x"/></Job>
  <Job><TaskID value="aaaaaaaa-0000-0000-0000-000000000005"/><SessionID value="11111111-1111-1111-1111-111111111111"/><Status value="Exploded"/><Description value="NodeAgent"/><RenderTime value="abc"/><StartTime value=""/><ErrorCode value="4294967295"/><ErrorMessage value="m"/><Agent value="n"/><Type value="x"/></Job>
  <Job><TaskID value="aaaaaaaa-0000-0000-0000-000000000006"/><SessionID value="11111111-1111-1111-1111-111111111111"/><Status value="Completed"/><Description value="NodeAgent"/><Type value="x"/></Job>
 </ServerQueue>
</ServerQueueDocument>
)";

fhnr::Uuid Id(int n) {
    return fhnr::Uuid::fromString(QStringLiteral("aaaaaaaa-0000-0000-0000-00000000000%1").arg(n));
}

TEST_F(QueueDocumentTest, LoadingFollowsTheDocumentRules) {
    WriteAll(Active(), kHandActive);
    WriteAll(Completed(), kHandCompleted);
    Restart restart(dir.path());
    // Job 1 direct, job 2 nested deeper, job 3 lacks Status (skipped), job 4 is also in the
    // completed document, which wins.
    EXPECT_EQ(Ids(restart.queue.PendingQueue()), (std::vector<fhnr::Uuid>{Id(1), Id(2)}));
    // Job 6 lacks children a completed job needs.
    EXPECT_EQ(Ids(restart.queue.CompletedQueue()), (std::vector<fhnr::Uuid>{Id(4), Id(5)}));
    Job* unknown = restart.queue.CompletedQueue().Find(Id(5));
    EXPECT_EQ(unknown->Status(), JobStatus::Failed) << "unknown status word";
    EXPECT_EQ(unknown->RenderTime(), 0);
    EXPECT_EQ(unknown->ErrorCode(), -1);
    EXPECT_EQ(restart.queue.CompletedQueue().Find(Id(4))->RenderTime(), 1500);
    EXPECT_TRUE(restart.server.HasSessionEntry(
        fhnr::Uuid::fromString("11111111-1111-1111-1111-111111111111")));
    EXPECT_FALSE(restart.server.HasSessionEntry(
        fhnr::Uuid::fromString("22222222-2222-2222-2222-222222222222")))
        << "a Session counts only directly below ServerQueue";
    EXPECT_FALSE(QFile::exists(Path(ServerQueue::kActiveBackup)));
}

TEST_F(QueueDocumentTest, BackupThatParsesWinsAndIsReplacedByARewrittenDocument) {
    const fhnr::Uuid older = Queue(true);
    ASSERT_TRUE(queue.FlushSaves());
    const QByteArray olderText = ReadAll(Active());
    Queue(true);  // the newer document also holds a second job
    ASSERT_TRUE(queue.FlushSaves());
    WriteAll(Path(ServerQueue::kActiveBackup), olderText);

    Restart restart(dir.path());
    EXPECT_EQ(Ids(restart.queue.PendingQueue()), std::vector<fhnr::Uuid>{older});
    EXPECT_FALSE(QFile::exists(Path(ServerQueue::kActiveBackup)));
    Restart again(dir.path());
    EXPECT_EQ(Ids(again.queue.PendingQueue()), std::vector<fhnr::Uuid>{older})
        << "the document was rewritten from the backup";
}

struct CorruptCase {
    const char* name;
    const char* main;    // written over the good document unless null
    const char* backup;  // written as the backup unless null
    size_t expectedJobs;
};

// A file that is no queue document (damaged, or well-formed XML of another kind) is set aside
// and kept, never read as an empty queue that the next save would delete.
TEST_F(QueueDocumentTest, DocumentThatDoesNotParseIsKeptAside) {
    const CorruptCase cases[] = {
        {"corrupt document", "<ServerQueueDocument><ServerQ", nullptr, 0},
        {"corrupt backup, good document", nullptr, "not xml at all <", 1},
        {"wrong root", "<?xml version=\"1.0\"?><ResourceDocument><Resource/></ResourceDocument>",
         nullptr, 0},
        {"no queue below the root", "<ServerQueueDocument><Job/></ServerQueueDocument>", nullptr,
         0},
    };
    for (const CorruptCase& c : cases) {
        QTemporaryDir folder;
        {
            FakeJobServer writer(folder.path());
            ServerQueue written(&writer);
            const fhnr::Uuid task = fhnr::Uuid::createUuid();
            writer.AddTask(session, task);
            written.ExecuteTask(session, task, true, "NodeAgent");
        }
        const QString main = QDir(folder.path()).filePath(ServerQueue::kActiveDocument);
        const QString backup = QDir(folder.path()).filePath(ServerQueue::kActiveBackup);
        if (c.main) WriteAll(main, c.main);
        if (c.backup) WriteAll(backup, c.backup);
        Restart restart(folder.path());
        EXPECT_EQ(restart.queue.PendingQueue().Size(), c.expectedJobs) << c.name;
        const QStringList aside =
            QDir(folder.path()).entryList(QStringList() << "*.corrupt-*", QDir::Files);
        ASSERT_EQ(aside.size(), 1) << c.name;
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        restart.server.AddTask(session, task);
        restart.queue.ExecuteTask(session, task, true, "NodeAgent");
        ASSERT_TRUE(restart.queue.FlushSaves());
        const QByteArray kept = ReadAll(QDir(folder.path()).filePath(aside.first()));
        EXPECT_EQ(kept, QByteArray(c.main ? c.main : c.backup)) << c.name;
    }
}

// Lets the first write(2) through and fails every later one: a save that stops after the
// completed document, as when the process dies between the two writes.
ssize_t FirstWriteOnly(int fd, const void* buffer, std::size_t count) {
    static int calls = 0;
    if (buffer == nullptr) {
        calls = 0;
        return 0;
    }
    if (calls++ == 0) return ::write(fd, buffer, count);
    errno = ENOSPC;
    return -1;
}

TEST_F(QueueDocumentTest, MoveSavesTheDestinationDocumentFirst) {
    queue.SetCompletedSaveInterval(0);  // every save writes both documents
    const fhnr::Uuid other = Queue(true);  // keeps the active document in use
    const fhnr::Uuid task = Queue(true);
    Job* job = queue.FindPendingJob(task);
    queue.ActivateJob(job);
    job->SetStatus(JobStatus::Active);
    job->Complete();
    ASSERT_TRUE(queue.FlushSaves());
    FirstWriteOnly(0, nullptr, 0);
    SetAtomicWriteSyscallForTesting(&FirstWriteOnly);
    queue.CompleteJob(job);
    EXPECT_FALSE(queue.FlushSaves()) << "the second document could not be written";
    SetAtomicWriteSyscallForTesting(nullptr);

    Restart restart(dir.path());
    EXPECT_EQ(Ids(restart.queue.PendingQueue()), std::vector<fhnr::Uuid>{other})
        << "the task is not queued twice";
    ASSERT_TRUE(restart.queue.CompletedQueue().Find(task));
    EXPECT_EQ(restart.queue.CompletedQueue().Find(task)->Status(), JobStatus::Completed);
}

// The completed document is rewritten only now and then; meanwhile a finished job stays in the
// active document, so it is never missing from both, and a start on an agent does not wait
// for the completed document.
TEST_F(QueueDocumentTest, FinishedJobStaysInTheActiveDocumentUntilTheCompletedOneIsRewritten) {
    queue.SetCompletedSaveInterval(60000);
    const fhnr::Uuid first = Finish([](Job& j) { j.Complete(); });
    ASSERT_TRUE(queue.FlushSaves());
    const fhnr::Uuid second = Finish([](Job& j) { j.Complete(); });
    const fhnr::Uuid waiting = Queue(true);
    ASSERT_TRUE(queue.WaitSaved(queue.FindPendingJob(waiting)->m_queuedAtChange));
    const QByteArray active = ReadAll(Active());
    const QByteArray completed = ReadAll(Completed());
    EXPECT_TRUE(active.contains(waiting.toString().toLatin1()));
    EXPECT_TRUE(active.contains(second.toString().toLatin1())) << "kept until written there";
    EXPECT_FALSE(active.contains(first.toString().toLatin1()));
    EXPECT_TRUE(completed.contains(first.toString().toLatin1()));
    EXPECT_FALSE(completed.contains(second.toString().toLatin1())) << "not rewritten yet";
    {
        // A crash now: the finished job comes back finished, after the earlier one, and is
        // not queued to run again; nothing is lost.
        Restart crashed(dir.path());
        crashed.server.saveQueues = false;
        EXPECT_EQ(Ids(crashed.queue.PendingQueue()), std::vector<fhnr::Uuid>{waiting});
        EXPECT_EQ(Ids(crashed.queue.CompletedQueue()), (std::vector<fhnr::Uuid>{first, second}));
        const Job* restored = crashed.queue.CompletedQueue().Jobs().back();
        EXPECT_EQ(restored->Status(), JobStatus::Completed);
    }
    ASSERT_TRUE(queue.FlushSaves());  // details and lists ask for both documents
    EXPECT_TRUE(ReadAll(Completed()).contains(second.toString().toLatin1()));
    EXPECT_FALSE(ReadAll(Active()).contains(second.toString().toLatin1()));
}

// A save of both documents whose completed document cannot be written (the disk is full)
// leaves the active one as it was: it carries the finished jobs the completed document on disk
// does not hold. The commit holds that write back until the save waits for it, then fails it:
// the moment at which nothing else of the save may have happened yet.
TEST_F(QueueDocumentTest, AFailedCompletedDocumentLeavesTheActiveOneAsItWas) {
    queue.SetCompletedSaveInterval(60000);
    const fhnr::Uuid earlier = Finish([](Job& j) { j.Complete(); });
    ASSERT_TRUE(queue.FlushSaves());  // the completed document's pause begins
    const fhnr::Uuid carried = Finish([](Job& j) { j.Complete(); });
    const fhnr::Uuid waiting = Queue(true);
    ASSERT_TRUE(queue.WaitSaved(queue.FindPendingJob(waiting)->m_queuedAtChange));
    ASSERT_TRUE(ReadAll(Active()).contains(carried.toString().toLatin1()));
    ASSERT_FALSE(ReadAll(Completed()).contains(carried.toString().toLatin1()));
    delete queue.RemovePending(waiting);  // the active document is to go

    GroupCommit& commit = GroupCommit::Instance();
    commit.SetPlaceHook([&commit](const QString& path) {
        if (!path.endsWith(QLatin1String(ServerQueue::kCompletedDocument)))
            return FileResult::Success();
        WaitUntil([&commit] { return commit.Waiting() > 0; }, 10000);
        return FileResult::Failure(QStringLiteral("No space left on device"));
    });
    const bool saved = queue.FlushSaves();
    commit.SetPlaceHook(nullptr);
    EXPECT_FALSE(saved);

    Restart crashed(dir.path());
    crashed.server.saveQueues = false;
    EXPECT_EQ(Ids(crashed.queue.CompletedQueue()), (std::vector<fhnr::Uuid>{earlier, carried}));
}

// Kills a process that queues, runs and completes tasks in a loop; every task the process
// reported as queued must be in exactly one queue after loading.
TEST(QueueDocumentCrash, KilledProcessLosesNoQueuedTask) {
    for (int reported : {1, 3, 17, 40, 150}) {
        QTemporaryDir folder;
        QProcess child;
        child.start(QUEUE_SAVE_CRASH_CHILD, {folder.path()});
        ASSERT_TRUE(child.waitForStarted(10000));
        std::vector<fhnr::Uuid> queued;
        QByteArray pending;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (static_cast<int>(queued.size()) < reported &&
               std::chrono::steady_clock::now() < deadline) {
            child.waitForReadyRead(1000);
            pending += child.readAllStandardOutput();
            int end;
            while ((end = pending.indexOf('\n')) >= 0) {
                queued.push_back(fhnr::Uuid::fromString(QString::fromLatin1(pending.left(end))));
                pending.remove(0, end + 1);
            }
        }
        child.kill();  // SIGKILL
        ASSERT_TRUE(child.waitForFinished(10000));
        ASSERT_GE(static_cast<int>(queued.size()), reported);

        FakeJobServer server(folder.path());
        ServerQueue restored(&server);
        restored.Load();
        std::multiset<fhnr::Uuid> seen;
        for (JobQueue* each : {&restored.PendingQueue(), &restored.ActiveQueue(),
                               &restored.CompletedQueue()})
            for (Job* job : each->Jobs()) seen.insert(job->m_taskID);
        for (const fhnr::Uuid& task : queued)
            EXPECT_EQ(seen.count(task), 1u) << "killed after " << reported << ": "
                                            << task.toString().toStdString();
        server.saveQueues = false;  // leave the documents as they were found
    }
}

}  // namespace

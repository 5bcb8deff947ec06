// The agent between a server and its worker, with the real connection library: the test plays
// the server with the packet codec, the fake worker renders. Commands go server -> agent ->
// worker, reports worker -> agent -> server, including a resource request answered by the
// server and the hang warnings of a silent worker.
#include <QCryptographicHash>
#include <QDir>

#include "ServerRelayFixture.h"

using namespace fhnr;
using namespace testsupport;

// One script drives the whole exchange, and the Expect calls follow its order. Numbers in the
// steps come back in the packets: "started 2" as parameter 2, and "result 1 de" as parameter 1
// with the payload "de".
TEST_F(ServerRelayTest, TaskReportsAndResourceTravelBothWays) {
    SendSession();
    SendTask("started 2;progress 99.9;request tex.png;result 0 abc;result 1 de;complete");

    const Packet started = Expect(AGENT_STATUS_TASKSTARTED);
    EXPECT_EQ(started.header.sessionID, session_);
    EXPECT_EQ(started.header.taskID, task_);
    EXPECT_EQ(started.header.parameter, 2u);

    float progress = 0;
    EXPECT_TRUE(DecodeFloat(Expect(AGENT_STATUS_TASKPROGRESS).payload, &progress));
    EXPECT_FLOAT_EQ(progress, 99.9f);

    const Packet request = Expect(AGENT_STATUS_REQUESTRESOURCE);
    QString name;
    DecodeText(request.payload, &name);
    EXPECT_EQ(name, QString("tex.png"));
    EXPECT_EQ(request.header.sessionID, session_);
    // The task field is a null id: the answer is addressed to the session, and the name inside the
    // payload says which resource it is.
    ASSERT_TRUE(server_->Send(MakePacket(AGENT_CMD_SETRESOURCEDATA, session_, Uuid(), 0,
                                         EncodeResource("tex.png", "pixels"))));

    const Packet first = Expect(AGENT_STATUS_TASKRESULT);
    EXPECT_EQ(first.header.parameter, 0u);
    EXPECT_EQ(first.payload, QByteArray("abc"));
    const Packet second = Expect(AGENT_STATUS_TASKRESULT);
    EXPECT_EQ(second.header.parameter, 1u);
    EXPECT_EQ(second.payload, QByteArray("de"));

    const Packet completed = Expect(AGENT_STATUS_TASKCOMPLETED);
    EXPECT_EQ(completed.header.taskID, task_);

    const QString log = dir_.filePath("worker.log");
    // The worker is a separate process that writes its log at its own pace, so the line is waited
    // for. It holds the session id, a null id, the info text and the session data, which shows
    // that none of them changed on the way.
    EXPECT_EQ(WaitForLine(log, "SESSION "),
              QString("SESSION %1 %2 Tessaril|Scene A|user1 sess")
                  .arg(session_.toString(), Uuid().toString()));
    EXPECT_EQ(WaitForLine(log, "RESOURCE "),
              QString("RESOURCE AGENT_CMD_SETRESOURCEDATA %1 tex.png pixels").arg(session_.toString()));
}

// The worker sleeps for 600 ms against a watchdog interval of 100 ms, long enough for the warning
// level to rise past 1 before the progress report sets it back to 0.
TEST_F(ServerRelayTest, SilentWorkerWarnsTheServerAndWorkerErrorsReachIt) {
    agent().SetWatchdogInterval(100);
    SendSession();
    SendTask("started 1;sleepms 600;progress 10;error 42 Disk full");
    // Warnings up to the reset that ends the worker's silence: a run that reached 2.
    std::vector<unsigned> levels;
    // Holds the levels since the last reset. A stall on a busy machine can give a short run first:
    // with 1, 0, 1, 2, 0 the first 0 finds two entries and clears the list, and the second finds
    // three and ends the loop.
    std::vector<unsigned> lastRun;
    for (;;) {
        const Packet warning = Expect(AGENT_STATUS_TASKWARNING);
        std::uint32_t level = 99;
        ASSERT_TRUE(DecodeValue(warning.payload, &level));
        EXPECT_EQ(warning.header.taskID, task_);
        levels.push_back(level);
        lastRun.push_back(level);
        if (level == 0 && lastRun.size() > 2) break;
        if (level == 0) lastRun.clear();
        // Bounds the loop if no long enough run ever ends in a reset; the check on levels below
        // then decides the outcome.
        if (levels.size() > 50) break;
    }
    std::string seen;
    for (unsigned level : levels) seen += " " + std::to_string(level);
    EXPECT_TRUE(EndsWithRisingRunAndReset(levels, 2)) << "levels:" << seen;

    // Expect passes over the "progress 10" report and any warning still in between.
    const Packet error = Expect(AGENT_STATUS_TASKERROR);
    QString message;
    std::uint32_t code = 0;
    EXPECT_TRUE(DecodeError(error.payload, &message, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(message, QString("Disk full"));
}

// The script has no "complete", so the cancel is what ends the task.
TEST_F(ServerRelayTest, CancelFromTheServerEndsTheTaskAndTheWorker) {
    SendSession();
    SendTask("started 1");
    Expect(AGENT_STATUS_TASKSTARTED);
    // Read only after the started report, when a worker must exist. The final check that it was
    // not 0 gives the wait for 0 its meaning: a worker was there and has gone.
    const pid_t worker = agent().WorkerPid();
    ASSERT_TRUE(server_->Send(MakePacket(AGENT_CMD_CANCELTASK, session_, task_)));
    const Packet cancelled = Expect(AGENT_STATUS_TASKCANCELLED);
    EXPECT_EQ(cancelled.header.taskID, task_);
    // The cancelled report may arrive before the agent has dropped its worker, so the pid is
    // polled.
    EXPECT_TRUE(WaitFor([&] { return agent().WorkerPid() == 0; }));
    EXPECT_NE(worker, 0);
}

TEST_F(ServerRelayTest, RequestedResourcesReachTheWorkerUnchangedWhateverTheQueueLimit) {
    // A limit far below the biggest resource: only what the link holds in memory counts.
    constexpr std::size_t kQueueLimit = 64 << 10;
    agent().SetLinkQueueLimit(kQueueLimit);
    const QString staging = dir_.filePath("staging");
    agent().SetStagingFolder(staging);
    QByteArray big(16 << 20, Qt::Uninitialized);
    // Every byte is written, so the uninitialised array is never read as such. The index is a
    // qsizetype because the product passes the range of a 32-bit int for large i. Byte 1, for
    // example, is 7919 >> 5 = 247.
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 5);
    // The third field is what the worker's log should show. An empty resource leaves nothing after
    // the name, a short one appears as it is, and the big one appears as its size and MD5, so a
    // single changed byte would show.
    const struct {
        const char* name;
        QByteArray bytes;
        QString logged;
    } cases[] = {
        {"none.png", QByteArray(), QString()},
        {"small.png", "pixels", "pixels"},
        {"big.png", big,
         QString("<%1 bytes %2>")
             .arg(big.size())
             .arg(QString::fromLatin1(
                 QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex()))},
    };
    // One session serves all the cases, and each case runs as a task of its own under the same
    // task id. Waiting for the completed report keeps one case from overlapping the next.
    SendSession();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendTask(QString("request %1;complete").arg(c.name).toUtf8());
        const Packet request = Expect(AGENT_STATUS_REQUESTRESOURCE);
        QString name;
        DecodeText(request.payload, &name);
        ASSERT_EQ(name, QString(c.name));
        ASSERT_TRUE(server_->Send(MakePacket(AGENT_CMD_SETRESOURCEDATA, session_, Uuid(), 0,
                                             EncodeResource(c.name, c.bytes))));
        const Packet end = Expect(AGENT_STATUS_TASKCOMPLETED);
        EXPECT_EQ(end.header.taskID, task_);
        // The log grows from case to case and WaitForLine returns the first match, so the prefix
        // includes the resource name to pick out this case's line.
        EXPECT_EQ(WaitForLine(dir_.filePath("worker.log"),
                              QString("RESOURCE AGENT_CMD_SETRESOURCEDATA %1 %2 ")
                                  .arg(session_.toString(), c.name)),
                  QString("RESOURCE AGENT_CMD_SETRESOURCEDATA %1 %2 %3")
                      .arg(session_.toString(), c.name, c.logged));
        // Staged files have no names: nothing stays behind in the staging folder.
        EXPECT_EQ(QDir(staging).entryList(QDir::Files | QDir::Hidden | QDir::System),
                  QStringList());
    }
}

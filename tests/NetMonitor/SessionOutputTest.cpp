// Result collection for the console user's sessions: output files learnt from task
// descriptions, results written atomically and only to allowed destinations, and the session
// destroyed on the server once every expected result arrived.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "MonitorTestSupport.h"
#include "NetMonitor/SessionOutput.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerSession.h"
#include "fhnr/ServerTask.h"

namespace {

using fhnr::SessionOutput;
using fhnr::Uuid;
using monitortest::FakeServer;
using monitortest::Id;

// Returns the marker text when the file cannot be opened, so a comparison tells an absent file
// from an empty one.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A short write counts as failure. The local QFile closes on return, so the bytes are in the file
// before the caller goes on.
bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Fixture with a real connection to a fake server and a collector for session 1. The helpers call
// the collector's callbacks directly, so a test decides the order of events, while the packets the
// collector sends in response are observed on the server.
class Collector : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(m_outside.isValid());
        // Makes the temporary folder the home folder against which destinations are judged. It
        // changes the environment of the whole process, so each test that depends on it sets its
        // own value.
        qputenv("HOME", m_home.path().toUtf8());
        ASSERT_TRUE(m_server.Start());
        fhnr::Connection::ConnectionError error = fhnr::Connection::ConnectFailed;
        m_connection.reset(
            fhnr::Connection::GetConnection("127.0.0.1", m_server.Port(), &error, 5000));
        ASSERT_TRUE(m_connection);
        // The collector gets a raw pointer; m_connection keeps ownership and has to outlive it.
        m_output = std::make_unique<SessionOutput>(m_connection.get(), Id(1));
        m_proxy.reset(m_connection->GetSession(Id(1)));
        ASSERT_TRUE(m_proxy);
    }
    // Users of the connection go first, the connection last. This also runs when an assertion
    // stopped SetUp halfway, where resetting a pointer that is still null does nothing.
    void TearDown() override {
        m_output.reset();
        m_proxy.reset();
        m_connection.reset();
    }

    QString Home(const QString& name) const { return m_home.filePath(name); }
    // Calls the callback synchronously, so a test can check files and counters right after it. The
    // length is passed separately, which is how an empty array becomes a result of size 0.
    void Result(int task, const QByteArray& bytes, unsigned number = 0) {
        fhnr::ServerTask proxyTask = m_proxy->GetTask(Id(task));
        m_output->TaskResult(*m_proxy, proxyTask, number, bytes.constData(),
                             static_cast<unsigned>(bytes.size()));
    }
    void Ready(int task, unsigned number = 0) {
        fhnr::ServerTask proxyTask = m_proxy->GetTask(Id(task));
        EXPECT_EQ(m_output->TaskResultReady(*m_proxy, proxyTask, number), 0);
    }
    void Cancelled(int task) {
        fhnr::ServerTask proxyTask = m_proxy->GetTask(Id(task));
        m_output->TaskCancelled(*m_proxy, proxyTask);
    }
    // Everything the connection sent before this call has reached the server once it returns.
    void Barrier(int marker) {
        // The marker must be an id the test has not used before, otherwise an earlier packet could
        // satisfy the wait. Packets on one connection arrive in order, so a destroy request sent
        // earlier has been counted by then.
        ASSERT_TRUE(m_connection->RequestTaskDetails(Id(marker)));
        ASSERT_TRUE(m_server.WaitForPacket(fhnr::CLIENT_CMD_REQTASKLIST, Uuid(), Id(marker)));
    }
    // A count of 0 proves something only after Barrier; without it the packet could still be on
    // its way.
    int SessionDestroys() { return m_server.Count(fhnr::CLIENT_CMD_DESTROYSESSION, Id(1)); }

    QTemporaryDir m_home;
    // Lies outside the home folder and is never configured as an output folder, so writes into it
    // must be refused.
    QTemporaryDir m_outside;
    FakeServer m_server;
    std::unique_ptr<fhnr::Connection> m_connection;
    std::unique_ptr<SessionOutput> m_output;
    std::unique_ptr<fhnr::ServerSession> m_proxy;
};

TEST_F(Collector, OutputFilesAreLearntOncePerTask) {
    struct Row {
        int task;
        QString description;
        QString expectedFile;  // empty: not registered
    };
    const Row rows[] = {
        {101, "Snapshot|Frame 1|/h/one.png", "/h/one.png"},
        {101, "Snapshot|Frame 1|/h/renamed.png", "/h/renamed.png"},  // known: name replaced
        {102, "Snapshot|Frame 2", ""},                               // two fields: warnings only
        {103, "Snapshot|Frame|3|/h/x.png", "3"},                     // four fields: field 2
        {104, "", ""},
    };
    // All descriptions are fed in before anything is checked, so the second row for task 101 has
    // already replaced the first name.
    for (const Row& row : rows) m_output->TaskDescription(Id(row.task), row.description);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.task);
        // The first row's name is no longer current; the final name is checked after the loop.
        if (row.task == 101) continue;
        EXPECT_EQ(m_output->OutputFileOf(Id(row.task)), row.expectedFile);
    }
    EXPECT_EQ(m_output->OutputFileOf(Id(101)), "/h/renamed.png");
    // Tasks 101 and 103 count. The repeated description of 101 adds nothing, and 102 and 104 were
    // never registered.
    EXPECT_EQ(m_output->ResultsExpected(), 2);
    m_output->SetTaskResultOutput(Id(103), "/h/y.png");
    EXPECT_EQ(m_output->ResultsExpected(), 2);
}

TEST_F(Collector, ResultsAreWrittenToTheirFilesAndCounted) {
    const QString target = Home("frames/f1.png");
    // The folder has to exist beforehand, because a destination in a missing folder is refused.
    ASSERT_TRUE(QDir(m_home.path()).mkpath("frames"));
    m_output->SetTaskResultOutput(Id(101), target);
    // Never receives a result, so f2.png must not show up in the final listing.
    m_output->SetTaskResultOutput(Id(102), Home("frames/f2.png"));

    Ready(101, 0);
    ASSERT_TRUE(m_server.WaitForPacket(fhnr::CLIENT_CMD_REQTASKRESULT, Id(1), Id(101)));
    EXPECT_EQ(m_output->ResultsRequested(), 1);
    Result(101, "FIRST");
    EXPECT_EQ(ReadFile(target), "FIRST");
    Result(101, "SECOND", 1);  // a second result replaces the first
    EXPECT_EQ(ReadFile(target), "SECOND");
    Result(101, QByteArray(), 2);  // empty: counted, file untouched
    EXPECT_EQ(ReadFile(target), "SECOND");
    Result(999, "NOBODY");  // no output file known: dropped, not counted
    // FIRST, SECOND and the empty result make 3; the one for task 999 is left out.
    EXPECT_EQ(m_output->ResultsReceived(), 3);
    // One result was announced but three arrived: the counter drops from 1 to 0 and stays there
    // instead of going negative.
    EXPECT_EQ(m_output->ResultsRequested(), 0);
    // Only the result files: no temporary file is left behind.
    EXPECT_EQ(QDir(Home("frames")).entryList(QDir::Files | QDir::Hidden), QStringList({"f1.png"}));
}

TEST(ResultDestinations, OnlyPlainPathsInsideTheAllowedFolders) {
    QTemporaryDir home;
    QTemporaryDir outside;
    QTemporaryDir configured;
    ASSERT_TRUE(home.isValid() && outside.isValid() && configured.isValid());
    qputenv("HOME", home.path().toUtf8());
    const QString h = home.path();
    ASSERT_TRUE(QDir(h).mkpath("sub"));
    ASSERT_TRUE(QDir(h).mkpath("adir"));
    ASSERT_TRUE(WriteFile(outside.filePath("secret"), "SECRET"));
    // Both links sit inside the home folder by name but lead outside it, so comparing path
    // prefixes alone would accept them.
    ASSERT_TRUE(QFile::link(outside.path(), h + "/link"));
    ASSERT_TRUE(QFile::link(outside.filePath("secret"), h + "/linkfile.png"));

    struct Row {
        QString path;
        QString outputFolder;
        bool allowed;
    };
    // An empty output folder leaves only the home folder allowed, which is why the same configured
    // path appears once accepted and once refused. Dot segments are refused even where they stay
    // inside, as in sub/../f.png.
    const Row rows[] = {
        {h + "/f.png", "", true},
        {h + "/sub/f.png", "", true},
        {h + "/sub/existing.png", "", true},
        {configured.path() + "/f.png", configured.path(), true},
        {configured.path() + "/f.png", "", false},
        {"", "", false},
        {"f.png", "", false},
        {"C:\\out\\f.png", "", false},
        {outside.filePath("f.png"), "", false},
        {"/etc/passwd", "", false},
        {h + "/../" + QFileInfo(outside.path()).fileName() + "/f.png", "", false},
        {h + "/sub/../f.png", "", false},
        {h + "/./f.png", "", false},
        {h + "/link/f.png", "", false},
        {h + "/linkfile.png", "", false},
        {h + "/adir", "", false},
        {h + "/sub/", "", false},
        {h + "/missing/f.png", "", false},
        {h, "", false},
        {h + "x/f.png", "", false},  // a sibling whose name starts like the home folder
        {h + "/frame" + QChar(0x202e) + "gnp.exe", "", false},  // shows as "frameexe.png"
        {h + "/sub" + QChar(0x2066) + "/f.png", "", false},
        {h + "/f" + QChar(0x7) + ".png", "", false},
        {h + "/f" + QChar(0) + ".png", "", false},
        {h + "/\u05e9\u05dc\u05d5\u05dd.png", "", true},  // right-to-left letters are plain
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        QString why;
        EXPECT_EQ(SessionOutput::IsAllowedDestination(row.path, row.outputFolder, &why),
                  row.allowed);
        // A reason must be given exactly when the path is refused.
        EXPECT_EQ(why.isEmpty(), row.allowed) << why.toStdString();
    }
    QString why;
    // The message spells the control character out as a code, so it cannot reorder the text that
    // reports it.
    SessionOutput::IsAllowedDestination(h + "/frame" + QChar(0x202e) + "gnp.exe", "", &why);
    EXPECT_EQ(why, "'" + h + "/frame<U+202E>gnp.exe' holds U+202E (a bidirectional control "
                             "character)");
}

TEST_F(Collector, RefusedDestinationsWriteNothingButCount) {
    ASSERT_TRUE(WriteFile(m_outside.filePath("secret"), "SECRET"));
    ASSERT_TRUE(QFile::link(m_outside.path(), Home("link")));
    ASSERT_TRUE(QFile::link(m_outside.filePath("secret"), Home("linkfile.png")));
    // Four routes to the same file: through a linked folder, through a linked file, through a
    // parent segment and by its direct path.
    const QString through[] = {Home("link/secret"), Home("linkfile.png"),
                               Home("../") + QFileInfo(m_outside.path()).fileName() + "/secret",
                               m_outside.filePath("secret")};
    int task = 200;
    for (const QString& destination : through)
        m_output->SetTaskResultOutput(Id(++task), destination);
    // The id was incremented before each use, so the four destinations belong to tasks 201 to 204.
    for (int t = 201; t <= task; ++t) Result(t, "OVERWRITTEN");
    EXPECT_EQ(ReadFile(m_outside.filePath("secret")), "SECRET");
    // Replacing a file by renaming would swap the link itself and leave the secret intact, which
    // the content check above would miss.
    EXPECT_TRUE(QFileInfo(Home("linkfile.png")).isSymLink());
    EXPECT_EQ(QDir(m_outside.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({"secret"}));
    // Refused results still count as received.
    EXPECT_EQ(m_output->ResultsReceived(), 4);
}

TEST_F(Collector, SessionIsDestroyedOnceEveryExpectedResultArrived) {
    m_output->SetTaskResultOutput(Id(101), Home("a.png"));
    m_output->SetTaskResultOutput(Id(102), Home("b.png"));
    Ready(101);
    Result(101, "A");
    Barrier(900);
    EXPECT_EQ(SessionDestroys(), 0);  // task 102 still expected
    EXPECT_TRUE(m_output->IsCollecting());

    Cancelled(103);  // unknown task: nothing changes
    EXPECT_EQ(m_output->ResultsExpected(), 2);
    // Cancelling the last outstanding task completes the session without a further result.
    Cancelled(102);
    EXPECT_TRUE(m_server.WaitForPacket(fhnr::CLIENT_CMD_DESTROYSESSION, Id(1)));
    EXPECT_FALSE(m_output->IsCollecting());
    EXPECT_EQ(ReadFile(Home("a.png")), "A");
}

TEST_F(Collector, OutstandingResultsKeepTheSession) {
    struct Row {
        const char* name;
        std::function<void(Collector&)> steps;
    };
    // Each row leaves work outstanding; the session must stay on the server.
    const Row rows[] = {
        {"result announced, bytes not yet here",
         [](Collector& c) {
             c.m_output->SetTaskResultOutput(Id(101), c.Home("a.png"));
             c.Ready(101);
         }},
        {"expected task without any result",
         [](Collector& c) { c.m_output->SetTaskResultOutput(Id(102), c.Home("b.png")); }},
    };
    // The steps add up on one fixture: after the loop task 101 is announced and task 102 is
    // expected, and only then is the outcome checked.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.steps(*this);
    }
    // Settles task 101 only, so task 102 alone has to keep the session alive.
    Result(101, "A");
    Barrier(901);
    EXPECT_EQ(SessionDestroys(), 0);
    EXPECT_TRUE(m_output->IsCollecting());
    // Destroying the collector only detaches it.
    m_output.reset();
    Barrier(902);
    EXPECT_EQ(SessionDestroys(), 0);
}

TEST_F(Collector, WithoutAnOpenLinkTheCollectorStaysPassive) {
    m_server.DropClients();
    // The client notices the dropped link with a delay, and the collector below must be
    // constructed after that.
    ASSERT_TRUE(monitortest::WaitUntil([&] { return !m_connection->IsOpen(); }));
    SessionOutput passive(m_connection.get(), Id(2));
    EXPECT_FALSE(passive.IsCollecting());
    // Ignored by a passive collector, hence the expected count of 0 at the end.
    passive.SetTaskResultOutput(Id(101), Home("a.png"));
    fhnr::ServerTask proxyTask = m_proxy->GetTask(Id(101));
    passive.TaskCancelled(*m_proxy, proxyTask);  // completion check without a proxy: nothing
    EXPECT_EQ(passive.ResultsExpected(), 0);
}

}  // namespace

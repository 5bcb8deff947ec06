// The real NodeRenderer program against a scripted node agent on the worker link:
// handshake with the worker token, session data, resources on request, a task with two
// results, cancel mid-render, a bad document, and the exit codes of a refused version and
// of missing root data.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "ScriptedAgent.h"

namespace {

// Start hands this to the worker through its environment, and Connect expects it back after the
// bar in the CLIENT_CONNECT name.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

QByteArray ReadSample(const QString& name) {
    QFile f(QStringLiteral(FARM_SAMPLES_DIR "/animation/") + name);
    // A sample that cannot be opened fails the test but does not stop it; the caller then gets an
    // empty array.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
}

// A document of two snapshots that use the wood texture; the second a JPEG.
QByteArray TwoSnapshotDocument(int size = 64) {
    // One arg call fills all four %1 places, so size sets the width and height of both pictures.
    // The scenes keep their 64 by 64 coordinates, so a larger size gives the same scene with more
    // pixels to render.
    return QStringLiteral(
               "<snapshotdoc><snapshots>"
               "<snapshot name=\"a\"><rendertargets><rendertarget format=\"png\" width=\"%1\" "
               "height=\"%1\"/></rendertargets><scene width=\"64\" height=\"64\">"
               "<quad x=\"0\" y=\"0\" w=\"32\" h=\"64\" material=\"crate\"/></scene></snapshot>"
               "<snapshot name=\"b\"><rendertargets><rendertarget format=\"png\" width=\"%1\" "
               "height=\"%1\"/></rendertargets><scene width=\"64\" height=\"64\">"
               "<disc cx=\"32\" cy=\"32\" r=\"10\" material=\"sun\"/></scene></snapshot>"
               "</snapshots></snapshotdoc>")
        .arg(size)
        .toUtf8();
}

// Runs a worker process against one scripted agent, with the worker's settings, output and
// workspace all inside the temporary home. A test that renders calls Start, Connect and
// SendSession in that order before SendTask. An ASSERT inside a helper leaves only that helper, so
// the test body carries on after it.
class WorkerLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        ASSERT_NE(agent.Port(), 0);
    }
    // A test that stopped early may leave its worker running. It is killed and waited for here,
    // before the members are destroyed and the home folder is removed.
    void TearDown() override {
        if (worker.state() != QProcess::NotRunning) {
            worker.kill();
            worker.waitForFinished(10000);
        }
    }

    void Start(const QString& root = QStringLiteral(TESRENDER_DATA_DIR)) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These three point into the temporary folder, so that settings of the user running the
        // tests neither influence the worker nor get changed by it.
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("JOBHUB_WORKER_TOKEN", kToken);
        worker.setProcessEnvironment(env);
        // The worker's error output appears among the test's own, while its standard output goes
        // to a file in home.
        worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        worker.setStandardOutputFile(home.filePath("worker.out"));
        worker.start(QStringLiteral(NODERENDERER_PATH),
                     {"--host", "localhost", "--port", QString::number(agent.Port()), "--local",
                      "--root", root, "--workspace", home.path()});
        ASSERT_TRUE(worker.waitForStarted(10000));
    }

    // Worker exit status as the signed value it returned.
    int ExitCode() {
        EXPECT_TRUE(worker.waitForFinished(20000));
        // The system keeps only the low eight bits of an exit status, so a returned -1 is read as
        // 255 and -2 as 254. The cast to signed char turns them back into -1 and -2.
        return static_cast<signed char>(worker.exitCode() & 0xFF);
    }

    void Connect() {
        ASSERT_TRUE(agent.Accept());
        QString dataType;
        const QString name = agent.Handshake(true, &dataType);
        EXPECT_EQ(name, QStringLiteral("Tessaril NodeRenderer|") + kToken);
        EXPECT_TRUE(dataType.startsWith("NodeAgent - V3.0.")) << dataType.toStdString();
    }

    void SendSession() {
        const QByteArray archive = ReadSample("session.xml");
        ASSERT_TRUE(
            agent.Send(fhnr::MakePacket(fhnr::AGENT_CMD_SETSESSIONDATA, session, fhnr::Uuid(), 0,
                                        fhnr::EncodeCounted("fhd::session|sample", archive))));
    }

    void SendTask(const fhnr::Uuid& task, const QByteArray& doc,
                  const QString& type = "fhd::snapshot") {
        // The worker receives the type with the description attached: "fhd::movie" is sent as
        // "fhd::movie|description:t", and the wrong task type case expects that whole text in its
        // error message.
        ASSERT_TRUE(
            agent.Send(fhnr::MakePacket(fhnr::AGENT_CMD_EXECUTETASK, session, task, 0,
                                        fhnr::EncodeCounted(type + "|description:t", doc))));
    }

    // Answers resource requests until a packet with one of the end codes arrives; the
    // packets seen on the way are kept in *seen.
    std::optional<fhnr::Packet> ServeUntilEnd(std::vector<fhnr::Packet>* seen,
                                              QStringList* requested) {
        for (;;) {
            // The 30 seconds apply to each packet, not to the whole task, so a long render passes
            // as long as packets keep coming.
            std::optional<fhnr::Packet> p = agent.Next(30000);
            if (!p) return std::nullopt;
            const std::uint32_t code = p->header.messageID;
            if (code == fhnr::AGENT_STATUS_REQUESTRESOURCE) {
                QString name;
                fhnr::DecodeText(p->payload, &name);
                requested->append(name);
                QByteArray bytes;
                // A name without a sample is still answered, with empty bytes. The case of a
                // texture the agent cannot supply depends on this reply.
                if (name == "fhd::resetSnapshot")
                    bytes = ReadSample("reset.xml");
                else if (QFile::exists(QStringLiteral(FARM_SAMPLES_DIR "/animation/textures/") +
                                       name))
                    bytes = ReadSample("textures/" + name);
                agent.Send(fhnr::MakePacket(fhnr::AGENT_CMD_SETRESOURCEDATA, session, fhnr::Uuid(),
                                            0, fhnr::EncodeResource(name, bytes)));
                continue;
            }
            // The end packet is returned and not added to *seen, so callers check it separately.
            if (code == fhnr::AGENT_STATUS_TASKCOMPLETED || code == fhnr::AGENT_STATUS_TASKERROR ||
                code == fhnr::AGENT_STATUS_TASKCANCELLED)
                return p;
            seen->push_back(std::move(*p));
        }
    }

    QTemporaryDir home;
    ScriptedAgent agent;
    QProcess worker;
    fhnr::Uuid session = fhnr::Uuid::createUuid();
};

}  // namespace

TEST_F(WorkerLink, TaskRunsFromSessionDataToResultsAndCleansUp) {
    Start();
    Connect();
    SendSession();
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    SendTask(task, TwoSnapshotDocument());

    std::vector<fhnr::Packet> seen;
    QStringList requested;
    std::optional<fhnr::Packet> end = ServeUntilEnd(&seen, &requested);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->header.messageID, fhnr::AGENT_STATUS_TASKCOMPLETED);
    EXPECT_EQ(end->header.taskID, task);
    // The reset scene's wall asks for the brick texture, the first snapshot for the wood.
    EXPECT_EQ(requested, (QStringList{"fhd::resetSnapshot", "brick.png", "wood.png"}));

    int started = -1;
    std::vector<std::vector<float>> progress(1);  // one run of reports per snapshot
    std::vector<fhnr::Packet> results;
    for (const fhnr::Packet& p : seen) {
        if (p.header.messageID == fhnr::AGENT_STATUS_TASKSTARTED) {
            started = static_cast<int>(p.header.parameter);
            EXPECT_EQ(p.header.sessionID, session);
            EXPECT_EQ(p.header.taskID, task);
        } else if (p.header.messageID == fhnr::AGENT_STATUS_TASKPROGRESS) {
            float v = 0;
            ASSERT_TRUE(fhnr::DecodeFloat(p.payload, &v));
            progress.back().push_back(v);
        } else if (p.header.messageID == fhnr::AGENT_STATUS_TASKRESULT) {
            results.push_back(p);
            // A result ends the run of its snapshot and opens the next one. Two results therefore
            // leave three runs, and the checks below look at the first two.
            progress.emplace_back();
        }
    }
    // The parameter of the started packet carries the number of snapshots in the document, here
    // two.
    EXPECT_EQ(started, 2);
    ASSERT_EQ(results.size(), 2u);
    for (unsigned i = 0; i < 2; ++i) {
        // Results carry their index counted from 0, in the order of the snapshots.
        EXPECT_EQ(results[i].header.parameter, i);
        const QImage image = QImage::fromData(results[i].payload, "PNG");
        ASSERT_FALSE(image.isNull()) << "result " << i;
        EXPECT_EQ(image.size(), QSize(64, 64));
    }
    // The crate's wood on the left of result 0, the sun's colour in the middle of result 1.
    EXPECT_NE(QImage::fromData(results[0].payload).pixel(8, 32), qRgb(0x87, 0xb5, 0xe0));
    // The disc is centred on (32, 32) and the picture has the size of the scene, so this pixel
    // lies well inside it. PNG is lossless, which allows an exact comparison.
    EXPECT_EQ(QImage::fromData(results[1].payload).pixel(32, 32), qRgb(0xff, 0xd2, 0x4a));
    ASSERT_EQ(progress.size(), 3u);
    for (int shot = 0; shot < 2; ++shot) {
        // Within a snapshot the reports must rise strictly and finish at 100; the next snapshot
        // starts a new run and may begin low again.
        ASSERT_FALSE(progress[shot].empty()) << shot;
        for (std::size_t i = 1; i < progress[shot].size(); ++i)
            EXPECT_GT(progress[shot][i], progress[shot][i - 1]) << shot;
        EXPECT_FLOAT_EQ(progress[shot].back(), 100.0f) << shot;
    }

    // The task's output folder and temporary files are gone: only the textures remain.
    const QDir sessionFolder(home.path() + "/agent_data/" + session.toString());
    EXPECT_EQ(sessionFolder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"textures"});

    // A second task reuses the reset snapshot and the fetched texture without asking again.
    requested.clear();
    // ServeUntilEnd only appends, so both lists are emptied for the check below to cover the
    // second task alone.
    seen.clear();
    SendTask(fhnr::Uuid::createUuid(), TwoSnapshotDocument());
    end = ServeUntilEnd(&seen, &requested);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->header.messageID, fhnr::AGENT_STATUS_TASKCOMPLETED);
    EXPECT_TRUE(requested.isEmpty()) << requested.join(',').toStdString();

    // The agent ends the link: the worker says so and exits with 0.
    agent.Close();
    EXPECT_EQ(ExitCode(), 0);
}

TEST_F(WorkerLink, CancelMidRenderAndBadInputFailTheTaskButNotTheWorker) {
    Start();
    Connect();
    SendSession();

    // A large picture, cancelled at its first progress report.
    const fhnr::Uuid big = fhnr::Uuid::createUuid();
    // At 4000 by 4000 a picture has 16 million pixels, against 4096 at the default size, which
    // leaves rendering still to do when the cancel arrives.
    SendTask(big, TwoSnapshotDocument(4000));
    QStringList requested;
    std::optional<fhnr::Packet> p;
    // ServeUntilEnd would read on to the end of the task, so this loop answers the requests itself
    // and stops at the first progress report.
    for (;;) {
        p = agent.Next(30000);
        ASSERT_TRUE(p);
        if (p->header.messageID == fhnr::AGENT_STATUS_REQUESTRESOURCE) {
            QString name;
            fhnr::DecodeText(p->payload, &name);
            const QByteArray bytes = name == "fhd::resetSnapshot" ? ReadSample("reset.xml")
                                                                  : ReadSample("textures/" + name);
            agent.Send(fhnr::MakePacket(fhnr::AGENT_CMD_SETRESOURCEDATA, session, fhnr::Uuid(), 0,
                                        fhnr::EncodeResource(name, bytes)));
        }
        if (p->header.messageID == fhnr::AGENT_STATUS_TASKPROGRESS) break;
    }
    ASSERT_TRUE(agent.Send(fhnr::MakePacket(fhnr::AGENT_CMD_CANCELTASK, session, big)));
    // This list starts after the first progress report. More reports may already be on their way
    // when the cancel is sent, so only results are ruled out.
    std::vector<fhnr::Packet> seen;
    std::optional<fhnr::Packet> end = ServeUntilEnd(&seen, &requested);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->header.messageID, fhnr::AGENT_STATUS_TASKCANCELLED);
    for (const fhnr::Packet& s : seen) EXPECT_NE(s.header.messageID, fhnr::AGENT_STATUS_TASKRESULT);

    // Bad input, each a failed task with a code and a message.
    const struct {
        const char* what;
        QByteArray doc;
        QString type;
        std::uint32_t code;
        const char* message;
    } cases[] = {
        {"unparsable document", "<snapshotdoc><snap", "fhd::snapshot", 0x40000004,
         "Tessaril: SnapShot render failed"},
        {"unknown output format",
         "<snapshotdoc><snapshots><snapshot><rendertargets><rendertarget format=\"../x\" "
         "width=\"8\" height=\"8\"/></rendertargets></snapshot></snapshots></snapshotdoc>",
         "fhd::snapshot", 0x40000020, "Tessaril: SnapShot render failed"},
        {"texture the agent cannot supply",
         "<snapshotdoc><snapshots><snapshot><rendertargets><rendertarget format=\"png\" "
         "width=\"8\" height=\"8\"/></rendertargets><scene><quad x=\"0\" y=\"0\" w=\"4\" h=\"4\" "
         "texture=\"../../missing.png\"/></scene></snapshot></snapshots></snapshotdoc>",
         "fhd::snapshot", 0x40000010,
         "Tessaril: SnapShot render failed - texture '../../missing.png' not found"},
        {"wrong task type", TwoSnapshotDocument(), "fhd::movie", 1,
         "TessarilRenderAgent: Unsupported task type - fhd::movie|description:t"},
    };
    // The cases run one after another on the worker and session that had the cancelled task, so
    // each one also shows that the failure before it left the worker able to take tasks.
    for (const auto& c : cases) {
        SendTask(fhnr::Uuid::createUuid(), c.doc, c.type);
        seen.clear();
        end = ServeUntilEnd(&seen, &requested);
        ASSERT_TRUE(end) << c.what;
        // A different end packet has no error payload to decode, so the test stops here instead of
        // comparing code and message.
        ASSERT_EQ(end->header.messageID, fhnr::AGENT_STATUS_TASKERROR) << c.what;
        QString message;
        std::uint32_t code = 0;
        ASSERT_TRUE(fhnr::DecodeError(end->payload, &message, &code)) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
        for (const fhnr::Packet& s : seen)
            EXPECT_NE(s.header.messageID, fhnr::AGENT_STATUS_TASKRESULT) << c.what;
    }
    // Nothing was written outside the session's texture folder for the escaping name.
    EXPECT_FALSE(QFile::exists(home.path() + "/agent_data/missing.png"));
    // Counted from the session's textures folder, "../../missing.png" leads to agent_data, the
    // place checked above; this checks one level higher.
    EXPECT_FALSE(QFile::exists(home.path() + "/missing.png"));

    agent.Close();
    EXPECT_EQ(ExitCode(), 0);
}

TEST_F(WorkerLink, RefusedVersionAndMissingRootDataEndTheWorkerWithTheirCodes) {
    Start();
    ASSERT_TRUE(agent.Accept());
    // When refusing, Handshake returns the name at once and does not wait for AGENT_REGISTER. A
    // name that is not empty shows that the worker did ask to connect.
    EXPECT_FALSE(agent.Handshake(false).isEmpty());
    EXPECT_EQ(ExitCode(), -1);

    // The same QProcess is used again, which works only because ExitCode has waited for the first
    // run to finish. No Accept follows, since the test expects only the exit code from this run.
    Start(home.filePath("no-such-root"));
    EXPECT_EQ(ExitCode(), -2);
}

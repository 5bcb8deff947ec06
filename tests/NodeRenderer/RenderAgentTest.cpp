// TessarilRenderAgent on its own (no link to a node agent): session start and drop,
// resources, the task checks that fail before rendering, cancel, texture file names.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "NodeRenderer/TesRenderInfo.h"
#include "NodeRenderer/TessarilRenderAgent.h"
#include "NodeRenderer/Workspace.h"
#include "TesRender/Tessaril.h"

using namespace noderenderer;

namespace {

QByteArray ReadSample(const QString& name) {
    QFile f(QStringLiteral(FARM_SAMPLES_DIR "/animation/") + name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
}

class RenderAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        agent = std::make_unique<TessarilRenderAgent>(QStringLiteral(TESRENDER_DATA_DIR),
                                                      dir.path() + "/ws/", "en");
        session = fhnr::Uuid::createUuid();
    }
    void TearDown() override { agent->Terminate(); }

    unsigned StartSession() {
        const QByteArray archive = ReadSample("session.xml");
        return agent->SetSessionData(session, archive.constData(), archive.size(), "x|y");
    }

    // A reset scene of a black background only: nothing in it needs a texture.
    void GivePlainResetSnapshot() {
        const QByteArray reset(
            "<snapshotdoc><snapshots><snapshot><scene><background color=\"#000000\"/></scene>"
            "</snapshot></snapshots></snapshotdoc>");
        agent->SetResourceData(session, "fhd::resetSnapshot", reset.constData(), reset.size());
    }

    QTemporaryDir dir;
    std::unique_ptr<TessarilRenderAgent> agent;
    fhnr::Uuid session;
};

}  // namespace

TEST_F(RenderAgentTest, InitialiseFindsRootDataOnceAndReportsItMissing) {
    EXPECT_EQ(agent->Initialise(), 0u);
    TessarilRenderAgent noRoot(dir.filePath("nothing"), dir.path() + "/ws2/", "");
    EXPECT_EQ(noRoot.Initialise() & kRootDataMissing, kRootDataMissing);
    TessarilRenderAgent emptyRoot(QString(), dir.path() + "/ws3/", "");
    EXPECT_EQ(emptyRoot.Initialise(), 0u);
    EXPECT_TRUE(QDir(dir.path() + "/ws/").exists());
    EXPECT_TRUE(agent->GetDataType().startsWith("NodeAgent - V3.0."));
}

TEST_F(RenderAgentTest, SessionStartsInItsFolderAndDropsWithItsTextures) {
    ASSERT_EQ(StartSession(), 0u);
    EXPECT_TRUE(agent->RendererReady());
    EXPECT_EQ(agent->SessionFolder(), dir.path() + "/ws/" + session.toString() + "/");
    EXPECT_TRUE(QDir(agent->TexturesFolder()).exists());
    EXPECT_EQ(QDir(agent->SessionFolder()).entryList(QDir::Files).size(), 0)
        << "the session data file is removed once loaded";

    // Textures are numbered in arrival order and keep only a plain extension.
    const QByteArray png = ReadSample("textures/wood.png");
    EXPECT_EQ(agent->SetResourceData(session, "wood.png", png.constData(), png.size()), 0u);
    EXPECT_EQ(agent->SetResourceData(session, "noext", png.constData(), png.size()), 0u);
    EXPECT_EQ(agent->SetResourceData(session, "wood.jpg", png.constData(), png.size()), 0u);
    EXPECT_EQ(agent->SetResourceData(session, "../../escape.png/../x", png.constData(), png.size()),
              0u);
    EXPECT_EQ(QDir(agent->TexturesFolder()).entryList(QDir::Files, QDir::Name),
              (QStringList{"0000.png", "0001", "0002.jpg", "0003"}));
    int index = -1;
    QVariant path;
    ASSERT_EQ(agent->GetManifest()->Find("wood.jpg", &index), 0);
    agent->GetManifest()->GetData(index, fhse::Manifest::kPath, &path);
    EXPECT_EQ(path.toString(), agent->TexturesFolder() + "0002.jpg");

    // A reset snapshot named in another letter case is just a texture.
    const QByteArray reset = ReadSample("reset.xml");
    agent->SetResourceData(session, "fhd::resetsnapshot", reset.constData(), reset.size());
    EXPECT_FALSE(agent->HasResetSnapshot());
    agent->SetResourceData(session, "fhd::resetSnapshot", reset.constData(), reset.size());
    EXPECT_TRUE(agent->HasResetSnapshot());

    // Dropping the session (null id, no data) removes its textures and its empty folders.
    const QString folder = agent->SessionFolder();
    EXPECT_EQ(agent->SetSessionData(fhnr::Uuid(), nullptr, 0, QString()), 0u);
    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_TRUE(agent->SessionID().isNull());
    EXPECT_FALSE(agent->HasResetSnapshot());
}

TEST_F(RenderAgentTest, UnusableSessionDataFailsAndLeavesTheRendererOff) {
    const QByteArray junk("<not-an-archive/>");
    EXPECT_EQ(agent->SetSessionData(session, junk.constData(), junk.size(), ""), kSessionUnusable);
    EXPECT_FALSE(agent->RendererReady());
    EXPECT_EQ(agent->GetErrorMessage(), "Tessaril: Unable to load session data");
    EXPECT_EQ(agent->ExecuteTask(fhnr::Uuid::createUuid(), "x", 1, "fhd::snapshot"), 1u);
    EXPECT_EQ(agent->GetErrorCode(), 1u) << "an error already recorded stays";

    TessarilRenderAgent badRoot(dir.filePath("missing-root"), dir.path() + "/ws4/", "");
    const QByteArray archive = ReadSample("session.xml");
    EXPECT_EQ(badRoot.SetSessionData(session, archive.constData(), archive.size(), ""),
              kSessionUnusable);
    EXPECT_EQ(badRoot.GetErrorMessage(),
              "Tessaril: Failed to initialise Tessaril - check root directory setting");
}

TEST_F(RenderAgentTest, TasksThatCannotRunFailWithTheirReason) {
    // Before any session.
    EXPECT_EQ(agent->ExecuteTask(fhnr::Uuid::createUuid(), "x", 1, "fhd::snapshot"), 1u);
    EXPECT_EQ(agent->GetErrorCode(), kRendererNotInitialised);
    agent->SetError(0, QString());

    // No reset snapshot and no node agent to ask for one.
    ASSERT_EQ(StartSession(), 0u);
    const QByteArray frame = ReadSample("frames/frame0001.xml");
    EXPECT_EQ(agent->ExecuteTask(fhnr::Uuid::createUuid(), frame.constData(), frame.size(),
                                 "fhd::snapshot|description:f"),
              1u);
    EXPECT_EQ(agent->GetErrorCode(), kSessionUnusable);
    EXPECT_EQ(agent->GetErrorMessage(), "Tessaril: Missing fhd::resetsnapshot resource");

    // A task type other than a snapshot.
    const QByteArray reset = ReadSample("reset.xml");
    agent->SetResourceData(session, "fhd::resetSnapshot", reset.constData(), reset.size());
    EXPECT_EQ(agent->ExecuteTask(fhnr::Uuid::createUuid(), frame.constData(), frame.size(),
                                 "fhd::movie|description:f"),
              1u);
    EXPECT_EQ(agent->GetErrorMessage(),
              "TessarilRenderAgent: Unsupported task type - fhd::movie|description:f");

    // A snapshot document that does not parse fails the task, it never completes empty.
    const QByteArray broken("<snapshotdoc><snapshots><snapshot>");
    EXPECT_EQ(agent->ExecuteTask(fhnr::Uuid::createUuid(), broken.constData(), broken.size(),
                                 "fhd::snapshot"),
              1u);
    EXPECT_EQ(agent->GetErrorCode(), tessaril::kTesBadDocument);
    EXPECT_EQ(agent->GetErrorMessage(), "Tessaril: SnapShot render failed");

    // Every temporary file of those tasks is gone; only the textures folder stays.
    EXPECT_EQ(QDir(agent->SessionFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"textures"});
}

// The task's error text keeps its written start and names what failed; a name from the
// client's document reaches it without control or direction characters and cut when long.
TEST_F(RenderAgentTest, AFailedRenderNamesTheMissingTextureInTheTaskError) {
    ASSERT_EQ(StartSession(), 0u);
    GivePlainResetSnapshot();
    ASSERT_TRUE(agent->HasResetSnapshot());

    auto shot = [](const QString& texture) {
        return QStringLiteral(
                   "<snapshot><rendertargets><rendertarget format=\"png\" width=\"8\" "
                   "height=\"8\"/></rendertargets><scene><quad x=\"0\" y=\"0\" w=\"4\" "
                   "h=\"4\" texture=\"%1\"/></scene></snapshot>")
            .arg(texture);
    };
    const QString longName = QString(300, QLatin1Char('x')) + ".png";
    const QString failed = "Tessaril: SnapShot render failed - ";
    const struct {
        const char* what;
        QStringList textures;  // one snapshot each
        QString message;
    } cases[] = {
        {"missing texture", {"absent.png"}, failed + "texture 'absent.png' not found"},
        {"the first failure of several", {"first.png", "second.png"},
         failed + "texture 'first.png' not found"},
        {"control characters", {"a&#x9B;2Jb&#10;c&#9;d.png"},
         failed + "texture 'a?2Jb?c?d.png' not found"},
        {"direction override", {"photo&#x202E;gnp.exe"},
         failed + "texture 'photo?gnp.exe' not found"},
        {"long name", {longName},
         failed + ("texture '" + longName).left(200) + "..."},
    };
    for (const auto& c : cases) {
        QString doc = "<snapshotdoc><snapshots>";
        for (const QString& texture : c.textures) doc += shot(texture);
        doc += "</snapshots></snapshotdoc>";
        const QByteArray bytes = doc.toUtf8();
        EXPECT_EQ(agent->ExecuteTask(fhnr::Uuid::createUuid(), bytes.constData(), bytes.size(),
                                     "fhd::snapshot"),
                  1u)
            << c.what;
        EXPECT_EQ(agent->GetErrorCode(), tessaril::kTesTextureMissing) << c.what;
        EXPECT_EQ(agent->GetErrorMessage().toStdString(), c.message.toStdString()) << c.what;
    }
}

TEST_F(RenderAgentTest, CancelOnlyForTheCurrentTaskAndTexturesOnlyWhileRendering) {
    ASSERT_EQ(StartSession(), 0u);
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    const QByteArray frame = ReadSample("frames/frame0001.xml");
    agent->ExecuteTask(task, frame.constData(), frame.size(), "fhd::snapshot");
    EXPECT_EQ(agent->CancelTask(fhnr::Uuid::createUuid()), kNotCurrentTask);
    EXPECT_EQ(agent->CancelTask(task), 0u);
    EXPECT_EQ(agent->RequestTexture("wood.png"), nullptr);
}

TEST(TextureFileName, KeepsOnlyAPlainExtension) {
    const struct {
        int n;
        const char* name;
        const char* file;
    } cases[] = {
        {2, "wood.jpg", "0002.jpg"},     {0, "noext", "0000"},
        {7, "a.tar.gz", "0007.tar.gz"},  {1, "x./../../etc", "0001"},
        {3, "tex.png/../../up", "0003"}, {4, "sp ace.p ng", "0004"},
        {12345, "big.png", "12345.png"}, {5, ".hidden", "0005.hidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TessarilRenderAgent::TextureFileName(c.n, c.name), c.file) << c.name;
}

TEST_F(RenderAgentTest, ProgressIsForwardedOnlyWhenItMovedByMoreThanOnePoint) {
    TesRenderInfo info(session, fhnr::Uuid::createUuid(), agent.get());
    const struct {
        float in;
        float forwarded;
    } steps[] = {{0.5f, 0.0f}, {1.4f, 1.4f}, {2.1f, 1.4f},    {2.2f, 1.4f},
                 {3.5f, 3.5f}, {2.0f, 2.0f}, {100.0f, 100.0f}};
    for (const auto& s : steps) {
        EXPECT_EQ(info.Progress(s.in), 0);
        EXPECT_FLOAT_EQ(info.LastProgress(), s.forwarded) << s.in;
    }

    // The hang test stalls some updates but still forwards every one of them.
    agent->SetHangTest(true);
    agent->SetHangSleepMs(0);
    TesRenderInfo hanging(session, fhnr::Uuid::createUuid(), agent.get());
    std::srand(7);
    for (int p = 2; p <= 100; p += 2) {
        hanging.Progress(static_cast<float>(p));
        EXPECT_FLOAT_EQ(hanging.LastProgress(), static_cast<float>(p));
    }
}

TEST_F(RenderAgentTest, ResultFilesAreNumberedPerFormatAndSkippedSnapshotsUseNoNumber) {
    ASSERT_EQ(StartSession(), 0u);
    GivePlainResetSnapshot();
    ASSERT_TRUE(agent->HasResetSnapshot());

    auto target = [](const char* format) {
        return QStringLiteral(
                   "<snapshot><rendertargets><rendertarget format=\"%1\" width=\"8\" "
                   "height=\"8\"/></rendertargets></snapshot>")
            .arg(QLatin1String(format));
    };
    const struct {
        QStringList shots;  // a format, or "" for a snapshot without render targets
        QStringList files;
    } cases[] = {
        {{"jpg", "jpg", "jpg"}, {"result0.jpg", "result1.jpg", "result2.jpg"}},
        {{"jpg", "png", "jpg"}, {"result0.jpg", "result0.png", "result1.jpg"}},
        {{"png", "", "tga"}, {"result0.png", "result0.tga"}},
    };
    int run = 0;
    for (const auto& c : cases) {
        QString doc = "<snapshotdoc><snapshots>";
        for (const QString& f : c.shots)
            doc += f.isEmpty() ? QStringLiteral("<snapshot/>") : target(f.toLatin1().constData());
        doc += "</snapshots></snapshotdoc>";
        const QString docPath = dir.filePath(QStringLiteral("doc%1.xml").arg(run));
        QFile f(docPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(doc.toUtf8());
        f.close();
        const QString out = dir.filePath(QStringLiteral("out%1").arg(run++));
        QDir().mkpath(out);
        // No node agent is linked, so the reports fail and the files stay for inspection.
        EXPECT_EQ(agent->RenderSnapshots(docPath, out), 0u);
        EXPECT_EQ(QDir(out).entryList(QDir::Files, QDir::Name), c.files)
            << c.shots.join(',').toStdString();
    }
}

TEST_F(RenderAgentTest, CancelWhileSessionsChangeIsSafe) {
    // The library delivers cancels on its reader thread while the command thread may be
    // replacing the session; run both at once for a bounded number of rounds.
    const QByteArray archive = ReadSample("session.xml");
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done) agent->CancelTask(fhnr::Uuid());
    });
    for (int round = 0; round < 100; ++round) {
        agent->SetSessionData(fhnr::Uuid::createUuid(), archive.constData(), archive.size(), "");
        agent->SetSessionData(fhnr::Uuid(), nullptr, 0, QString());
    }
    done = true;
    canceller.join();
    EXPECT_TRUE(agent->SessionID().isNull());
}

// A worker killed with its session leaves its folder behind; the next worker and every new
// session sweep such folders, but never a live worker's, never through a link, and never
// anything that is not a session folder.
TEST_F(RenderAgentTest, TheWorkspaceKeepsOnlyTheCurrentSession) {
    const QString workspace = dir.path() + "/ws/";
    // Left by a killed worker: a session folder with textures, a temporary file, a partial
    // picture, and a link to a file outside the workspace.
    const QString killed = workspace + fhnr::Uuid::createUuid().toString();
    ASSERT_TRUE(QDir().mkpath(killed + "/textures"));
    ASSERT_TRUE(QDir().mkpath(killed + "/abc123"));
    for (const char* name : {"/textures/0000.png", "/abc123.tmp", "/abc123/result0001.png"}) {
        QFile file(killed + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QFile outside(dir.filePath("outside.txt"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("keep");
    outside.close();
    ASSERT_TRUE(QFile::link(dir.filePath("outside.txt"), killed + "/link.txt"));
    ASSERT_TRUE(QFile::link(dir.path(), killed + "/up"));
    // Not the worker's: a user's file and a folder that is no session id.
    QFile(workspace + "notes.txt").open(QIODevice::WriteOnly);
    QDir().mkpath(workspace + "mine");
    // A live worker's session (its lock is held).
    const QString live = fhnr::Uuid::createUuid().toString();
    QDir().mkpath(workspace + live);
    auto liveLock = LockSessionFolder(workspace, live);
    ASSERT_TRUE(liveLock);

    TessarilRenderAgent next(QStringLiteral(TESRENDER_DATA_DIR), workspace, "en");
    EXPECT_FALSE(QFileInfo::exists(killed));
    EXPECT_EQ(outside.size(), 4) << "a link is removed as a link";
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/ws/notes.txt"));
    EXPECT_TRUE(QFileInfo::exists(workspace + "mine"));
    EXPECT_TRUE(QFileInfo::exists(workspace + live)) << "another worker's session stays";

    // Three sessions one after the other: only the current one is left.
    const QByteArray archive = ReadSample("session.xml");
    QString previous;
    for (int n = 0; n < 3; ++n) {
        const fhnr::Uuid id = fhnr::Uuid::createUuid();
        ASSERT_EQ(next.SetSessionData(id, archive.constData(), archive.size(), "x|y"), 0u);
        QFile(next.SessionFolder() + "partial.png").open(QIODevice::WriteOnly);
        if (!previous.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(previous));
        }
        previous = next.SessionFolder();
    }
    QStringList sessions;
    for (const QString& name : QDir(workspace).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (IsSessionFolderName(name)) sessions << name;
    EXPECT_EQ(sessions.size(), 2) << sessions.join(", ").toStdString();  // the current one and the live one
    EXPECT_TRUE(sessions.contains(live));

    // The session ends with the link: nothing of it stays.
    next.Terminate();
    EXPECT_FALSE(QFileInfo::exists(previous));
    liveLock.reset();
    EXPECT_EQ(SweepWorkspace(workspace), 1);
    EXPECT_EQ(QDir(workspace).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{"mine", "notes.txt"}));
}

TEST_F(RenderAgentTest, TheConsoleGetsOneProgressLinePerWholeTenth) {
    TesRenderInfo info(session, fhnr::Uuid::createUuid(), agent.get());
    for (float p = 0.0f; p <= 100.0f; p += 1.1f) info.Progress(p);  // one frame
    const int frame = info.PrintedLines();
    EXPECT_GE(frame, 10);
    EXPECT_LE(frame, 11);
    for (float p = 2.0f; p <= 100.0f; p += 1.1f) info.Progress(p);  // the next frame starts low
    EXPECT_LE(info.PrintedLines() - frame, 11);
    EXPECT_GE(info.PrintedLines() - frame, 10);
}

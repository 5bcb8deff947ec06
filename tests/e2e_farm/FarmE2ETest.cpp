// The farm from submission to pictures, with real processes on 127.0.0.1: the desktop server
// with its render bin in a temporary folder, two node agents (offscreen) with their render
// workers, and the submitter sending the sample animation. Every frame in the render bin must
// be the picture the stand-in renderer draws for its snapshot; an agent killed mid-task fails
// that task with its reason while the other agent renders the rest.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <memory>

#include "FarmTestSupport/TestSupport.h"
#include "TesRender/Application.h"
#include "TesRender/FHOpenDriver.h"
#include "TesRender/FHOpenManager.h"
#include "TesRender/ImageFile.h"
#include "TesRender/Session.h"
#include "TesRender/SessionView.h"
#include "TesRender/Tessaril.h"

namespace {

// The test that kills an agent finds the other one as 1 - victim, which holds for exactly two
// agents.
constexpr int kAgents = 2;
constexpr int kStartMs = 30000;
// Longer than the 200 s passed to the submitter as --timeout, so the submitter gives up first and
// its report can still be read.
constexpr int kSubmitMs = 240000;
const char* const kConnected = "Successfully connected to server";

// The picture of one frame as the stand-in renderer draws it in this process.
QImage ReferenceFrame(const QDir& scene, const QString& frameFile, const QString& outFolder) {
    // The Application is one shared instance for the whole process. Render info and texture paths
    // are reset so that an earlier call cannot influence this picture.
    fhse::Application::Instance()->SetRenderInfo(nullptr);
    fhse::Application::Instance()->ClearTexturePaths();
    fhopen::FHOpenDriver::AppSetTexturePath(scene.filePath("textures"));
    fhse::Session session;
    // Each failure returns a null image, which the caller checks before it compares pixels.
    if (session.RestoreQRA(scene.filePath("session.xml"), 0) != tessaril::kTesOk) return QImage();
    // The reset snapshot has a manager of its own, which must stay alive until the rendering below
    // has used it.
    fhopen::FHOpenManager resetManager;
    if (resetManager.LoadSnapShotDocFromFile(scene.filePath("reset.xml")) != tessaril::kTesOk) return QImage();
    fhopen::FHOpenManager manager;
    if (manager.LoadSnapShotDocFromFile(scene.filePath("frames/" + frameFile)) != tessaril::kTesOk) return QImage();
    fhopen::SnapShot* shot = manager.GetSnapShots()->GetFirstSnapShot();
    fhopen::RenderTarget* target = shot->GetRenderTargets()->GetFirstRenderTarget();
    int width = 0, height = 0;
    target->GetWidthHeightUsingAspectRatio(&width, &height);
    // frame0001.xml becomes frame0001.png in the output folder.
    const QString path = QDir(outFolder).filePath(QString(frameFile).replace(".xml", ".png"));
    std::FILE* file = std::fopen(path.toLocal8Bit().constData(), "wb+");
    if (!file) return QImage();
    fhse::SessionView* view = session.GetSessionView(0);
    view->SetOutput(tessaril::kFormatPng, file);
    view->SetViewport(width, height, 0, 0, 0, 0, 0, 1);
    // The && chain waits for the view only if the rendering was started successfully; both must
    // report success for the picture to count.
    const bool rendered = fhopen::FHOpenDriver::RenderSnapShot(shot, resetManager.GetSnapShots()->GetFirstSnapShot(),
                                                               &session, view) == tessaril::kTesOk &&
                          view->WaitForRender() == tessaril::kTesOk;
    // Closing flushes the buffered bytes, so it must come before QImage reads the file by its
    // path.
    std::fclose(file);
    fhse::Application::Instance()->ClearTexturePaths();
    return rendered ? QImage(path) : QImage();
}

// Runs a server for each test and leaves agents and submitter to the test: StartAgents must come
// before a job is submitted, and scenes that need a change are copied first. The programs' output,
// the render bin and the server's log folder are then compared with what the job should have
// produced. All files lie below one temporary folder.
class FarmE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_renderBin = m_root.filePath("RenderBin");
        ASSERT_TRUE(QDir().mkpath(m_renderBin));
        // Last, because the server's settings name the render bin created above.
        StartServer();
    }
    void TearDown() override {
        // The agents go before the server, so none of them is left trying to reach a server that
        // has gone.
        m_agents.clear();  // each run kills its program
        m_server.Kill();
    }

    void StartServer() {
        // Kept as a member because the submitter runs in the same environment and one test finds
        // the server's logs through it.
        m_serverEnv = farmtest::IsolatedEnvironment(m_root.filePath("server"));
        // Written before Start, so the server finds the settings when it comes up.
        ASSERT_TRUE(farmtest::WriteServerSettings(m_serverEnv.value("JOBHUB_WORKDIR"), m_renderBin));
        m_port = farmtest::FreePort();
        m_discoveryPort = farmtest::FreePort();
        ASSERT_TRUE(m_server.Start("JobHubServer",
                                   {"--port", QString::number(m_port), "--discoveryport",
                                    QString::number(m_discoveryPort), "--local"},
                                   m_serverEnv));
        ASSERT_TRUE(m_server.WaitForOutput(" Server running ... ", kStartMs)) << m_server.Output().toStdString();
    }

    void StartAgents() {
        for (int n = 0; n < kAgents; ++n) {
            // agent1 and agent2 get separate environments, settings and workspaces, so they cannot
            // touch each other's files.
            const QString folder = m_root.filePath(QStringLiteral("agent%1").arg(n + 1));
            QProcessEnvironment env = farmtest::IsolatedEnvironment(folder);
            // Lets the agent's GUI run on a machine without a display.
            env.insert("QT_QPA_PLATFORM", "offscreen");
            // Discovery looks only where this test's server answers.
            QSettings agentSettings(env.value("XDG_CONFIG_HOME") +
                                        "/Fernhollows/Tessaril Network Rendering Agent.conf",
                                    QSettings::IniFormat);
            agentSettings.setValue("DiscoveryPort", m_discoveryPort);
            // QSettings may delay its writing; sync puts the file on disk before the agent is
            // started.
            agentSettings.sync();
            auto agent = std::make_unique<farmtest::ProgramRun>();
            ASSERT_TRUE(agent->Start("NodeAgent",
                                     {"--host", "127.0.0.1", "--port", QString::number(m_port), "--workspace",
                                      folder + "/workspace"},
                                     env));
            m_agents.push_back(std::move(agent));
        }
        // A second loop, so that the agents start up side by side. Once it ends without a failure,
        // all of them are connected and can take tasks.
        for (auto& agent : m_agents)
            ASSERT_TRUE(agent->WaitForOutput(kConnected, kStartMs)) << agent->Output().toStdString();
    }

    // A copy of the sample animation, to be changed by the test.
    QString CopySampleScene() const {
        const QString scene = m_root.filePath("scene");
        const QDir samples(QStringLiteral(FARM_SAMPLES_DIR "/animation"));
        QDirIterator it(samples.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString source = it.next();
            const QString target = scene + "/" + samples.relativeFilePath(source);
            // QFile::copy neither creates folders nor overwrites a file, so the path is made
            // first. The first error gives an empty string, which the tests reject.
            if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(source, target)) return QString();
        }
        return scene;
    }

    // Replaces text in a file of a scene copy; false when the file lacks it.
    static bool ReplaceInFile(const QString& path, const QByteArray& from, const QByteArray& to) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return false;
        QByteArray bytes = file.readAll();
        file.close();
        // Without this check a changed sample would pass unedited, and the test would run on a
        // scene that lacks the condition it is about.
        if (!bytes.contains(from)) return false;
        // Replaces every occurrence, so the text searched for has to be specific enough.
        bytes.replace(from, to);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    QStringList SubmitArguments(const QString& scene) const {
        return {"--scene", scene, "--host", "127.0.0.1", "--port", QString::number(m_port), "--output",
                m_root.filePath("results"), "--owner", "e2e", "--timeout", "200"};
    }

    // Pictures in the render bin by file name.
    std::map<QString, QString> RenderBinFiles() const {
        std::map<QString, QString> files;
        QDirIterator it(m_renderBin, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The key is the bare file name: pictures of the same name in different folders count
            // as one, and the last one found stays.
            files[QFileInfo(path).fileName()] = path;
        }
        return files;
    }

    static int Count(const QByteArray& output, const QByteArray& text) { return output.count(text); }

    // Reads what a running program has written so far (a run reads only while it waits).
    static QByteArray Pump(farmtest::ProgramRun& run) {
        // The text is never printed, so the wait always runs its full 20 ms and collects output
        // meanwhile. The return value is everything since the program started, not just the new
        // part, so callers must not add up the counts of successive calls.
        run.WaitForOutput("\x01 never written \x01", kPumpMs);
        return run.Output();
    }
    static constexpr int kPumpMs = 20;

    QTemporaryDir m_root;
    QString m_renderBin;
    QProcessEnvironment m_serverEnv;
    std::uint16_t m_port = 0;
    std::uint16_t m_discoveryPort = 0;
    farmtest::ProgramRun m_server;
    // The position in this list identifies an agent; the kill test uses it to choose its victim.
    std::vector<std::unique_ptr<farmtest::ProgramRun>> m_agents;
};

TEST_F(FarmE2E, EveryFrameReachesTheRenderBinAsTheRendererDrawsIt) {
    StartAgents();
    const QDir scene(QStringLiteral(FARM_SAMPLES_DIR "/animation"));
    const QStringList frames = QDir(scene.filePath("frames")).entryList({"*.xml"}, QDir::Files, QDir::Name);
    // The tests with a changed copy count on exactly 12 frames in their reports.
    ASSERT_GE(frames.size(), 12);

    const farmtest::RunResult submit =
        farmtest::RunProgram("FarmSubmit", SubmitArguments(scene.path()), m_serverEnv, kSubmitMs);
    ASSERT_TRUE(submit.finished);
    ASSERT_EQ(submit.exitCode, 0) << submit.standardOutput.toStdString() << submit.standardError.toStdString();
    EXPECT_TRUE(submit.standardOutput.contains(QStringLiteral("All %1 task(s) completed").arg(frames.size()).toUtf8()));

    const auto inBin = RenderBinFiles();
    // Together with the search by name below, the equal count rules out extra pictures.
    EXPECT_EQ(inBin.size(), std::size_t(frames.size()));
    // The reference pictures go to a folder of their own, away from the render bin, so they are
    // never counted as results.
    QTemporaryDir reference;
    ASSERT_TRUE(reference.isValid());
    for (const QString& frame : frames) {
        SCOPED_TRACE(frame.toStdString());
        const QString picture = QString(frame).replace(".xml", ".png");
        const auto found = inBin.find(picture);
        ASSERT_NE(found, inBin.end()) << "missing from the render bin";
        const QImage rendered(found->second);
        ASSERT_FALSE(rendered.isNull()) << "not a readable picture";
        ASSERT_EQ(rendered.size(), QSize(640, 360));
        const QImage expected = ReferenceFrame(scene, frame, reference.path());
        ASSERT_FALSE(expected.isNull());
        // QImage compares images of different formats as unequal, so both are brought to RGB32
        // first; this also leaves any alpha channel out of the comparison.
        EXPECT_TRUE(rendered.convertToFormat(QImage::Format_RGB32) == expected.convertToFormat(QImage::Format_RGB32))
            << "pixels differ from the stand-in renderer's picture";
    }

    // The agents write their task lines once the GUI thread has seen the events.
    int completed = 0;
    farmtest::WaitUntil([&] {
        // Started from zero at each poll, because Pump returns the whole output again.
        completed = 0;
        for (auto& agent : m_agents) completed += Count(Pump(*agent), "is completed.");
        return completed >= frames.size();
    });
    // The wait ends at "at least" the number of frames; this check also fails if a frame was
    // completed twice.
    EXPECT_EQ(completed, frames.size()) << "each frame rendered once, by one of the agents";
}

TEST_F(FarmE2E, AnAgentKilledMidTaskFailsItsTaskWhileTheOtherFinishesTheRest) {
    // A copy of the animation whose first frame is large enough to be caught rendering.
    const QString scene = CopySampleScene();
    ASSERT_FALSE(scene.isEmpty());
    // 6400 x 3600 is 23040000 pixels, 100 times the 230400 of 640 x 360, which leaves time to see
    // the task running and kill its agent.
    ASSERT_TRUE(ReplaceInFile(scene + "/frames/frame0001.xml", "width=\"640\" height=\"360\" aspect",
                              "width=\"6400\" height=\"3600\" aspect"));

    StartAgents();
    // Started in the background, unlike RunProgram in the other tests, because the agent has to be
    // killed while the job is running.
    farmtest::ProgramRun submit;
    ASSERT_TRUE(submit.Start("FarmSubmit", SubmitArguments(scene), m_serverEnv));

    const QByteArray working = "Agent is working on task 'e2e/frame0001'.";
    int victim = -1;
    ASSERT_TRUE(farmtest::WaitUntil(
        [&] {
            for (int n = 0; n < kAgents; ++n)
                if (Pump(*m_agents[n]).contains(working)) victim = n;
            return victim >= 0;
        },
        kStartMs));
    m_agents[victim]->Kill();
    farmtest::ProgramRun& survivor = *m_agents[1 - victim];

    int exitCode = -1;
    ASSERT_TRUE(submit.WaitForExit(&exitCode, kSubmitMs)) << submit.Output().toStdString();
    const QByteArray report = submit.Output();
    // The submitter ends with 5 when a task has failed, here and in the test with the missing
    // texture.
    EXPECT_EQ(exitCode, 5) << "the submitter reports the failed task\n" << report.toStdString();
    EXPECT_TRUE(report.contains("frame0001 FAILED")) << report.toStdString();
    EXPECT_TRUE(report.contains("Agent connection lost")) << report.toStdString();
    EXPECT_TRUE(report.contains("1 of 12 task(s) did not complete")) << report.toStdString();

    // 12 frames less the one that was lost. The survivor must have completed all 11 itself, so the
    // victim finished none before it was killed.
    EXPECT_TRUE(farmtest::WaitUntil([&] { return Count(Pump(survivor), "is completed.") == 11; }))
        << survivor.Output().toStdString();
    const auto inBin = RenderBinFiles();
    EXPECT_EQ(inBin.size(), std::size_t(11));
    // The failed frame must not leave a partial picture behind.
    EXPECT_EQ(inBin.count("frame0001.png"), 0u);
    // Checks frame0002.png to frame0012.png by name; with the count of 11 above, nothing else can
    // be in the render bin.
    for (int n = 2; n <= 12; ++n)
        EXPECT_EQ(inBin.count(QStringLiteral("frame%1.png").arg(n, 4, 10, QLatin1Char('0'))), 1u) << n;
}

// A texture named only in a frame (not in session.xml, so the submitter cannot miss it
// beforehand) and not in the scene folder: that frame fails, and the submitter, the agent and
// the server log name the file; the other frames are rendered.
TEST_F(FarmE2E, AFrameWithAMissingTextureFailsNamingTheFile) {
    const QString scene = CopySampleScene();
    ASSERT_FALSE(scene.isEmpty());
    ASSERT_TRUE(ReplaceInFile(scene + "/frames/frame0002.xml", "texture=\"checker.png\"",
                              "texture=\"stone.png\""));
    StartAgents();

    const farmtest::RunResult submit = farmtest::RunProgram("FarmSubmit", SubmitArguments(scene), m_serverEnv, kSubmitMs);
    ASSERT_TRUE(submit.finished);
    // Both streams are joined, so the checks do not depend on which one carries the failure.
    const QByteArray report = submit.standardOutput + submit.standardError;
    EXPECT_EQ(submit.exitCode, 5) << report.toStdString();
    // One text for all three places: the submitter's report, an agent's output and the server's
    // log must carry the same reason.
    const QByteArray reason = "Tessaril: SnapShot render failed - texture 'stone.png' not found";
    EXPECT_TRUE(report.contains("frame0002 FAILED (0x40000010: a texture is missing) " + reason))
        << report.toStdString();
    EXPECT_TRUE(report.contains("1 of 12 task(s) did not complete")) << report.toStdString();

    QByteArray agents;
    EXPECT_TRUE(farmtest::WaitUntil([&] {
        // Cleared at each poll because Pump returns the full output. The wait is needed since the
        // submitter may end before the agent's line has been read.
        agents.clear();
        for (auto& agent : m_agents) agents += Pump(*agent);
        return agents.contains("Task 'e2e/frame0002' failed - 0x40000010 : '" + reason + "'");
    })) << agents.toStdString();

    QByteArray serverLog;
    // Reads every file in the folder, so the test needs no log file name. If the folder is missing
    // the list is empty, and the check below fails.
    for (const QFileInfo& log : QDir(m_serverEnv.value("JOBHUB_WORKDIR") + "/logs").entryInfoList(QDir::Files)) {
        QFile file(log.absoluteFilePath());
        if (file.open(QIODevice::ReadOnly)) serverLog += file.readAll();
    }
    EXPECT_TRUE(serverLog.contains(reason)) << serverLog.toStdString();
}

}  // namespace

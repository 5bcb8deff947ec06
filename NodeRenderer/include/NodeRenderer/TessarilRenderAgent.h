// TessarilRenderAgent: the worker's agent, serving the node agent's commands through the
// renderer libraries.
//
// The connection library calls SetSessionData, SetResourceData and ExecuteTask one at a
// time on its command thread, and CancelTask on its reader thread while ExecuteTask runs;
// the render thread calls back through TesRenderInfo (progress, textures). Shared between
// those threads are the cancelRequested and rendering flags (atomics) and the session
// pointer, which the command thread replaces and CancelTask reads under sessionLock_.
// Files live below the workspace folder: one folder per session with its textures, and
// per task a temporary snapshot document and an output folder that is removed once the
// task's results are sent. The workspace keeps only the current session: the folders of
// earlier sessions are swept when the agent is made and when a session starts, and a
// session's own folder goes when the session ends (Workspace.h).
#pragma once

#include <QDomDocument>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

#include "TesRender/FHOpenManager.h"
#include "TesRender/Manifest.h"
#include "TesRender/Session.h"
#include "TesRender/SnapShot.h"
#include "fhnr/Agent.h"
#include "fhnr/Uuid.h"

class QLockFile;

namespace noderenderer {

// Status and error codes of the render agent.
constexpr unsigned kAgentTaskFailed = 1;
constexpr unsigned kRootDataMissing = 2;
constexpr unsigned kSessionUnusable = 0x40000002;
constexpr unsigned kNotCurrentTask = 0x40000012;
constexpr unsigned kRendererNotInitialised = 0x40000082;

// The resource name of a session's reset snapshot (exact, case-sensitive).
constexpr char kResetSnapshotResource[] = "fhd::resetSnapshot";
// Text a task's info must contain to be rendered.
constexpr char kSnapshotTaskType[] = "fhd::snapshot";

// " V3.0.<build>-<renderer build name>": the renderer's version text.
QString RendererVersionText();

class TessarilRenderAgent : public fhnr::Agent {
public:
    TessarilRenderAgent(const QString& rootFolder, const QString& workspaceFolder,
                        const char* locale);
    ~TessarilRenderAgent() override;

    void SetHangTest(bool on) { hangTest_ = on; }
    bool HangTest() const { return hangTest_; }
    // How long the hang test sleeps (tests shorten it).
    void SetHangSleepMs(int ms) { hangSleepMs_ = ms; }
    int HangSleepMs() const { return hangSleepMs_; }

    QString GetDataType() override;
    unsigned Initialise() override;
    unsigned Terminate() override;
    unsigned SetSessionData(const fhnr::Uuid& sessionID, const void* data, std::uint32_t size,
                            const QString& sessionInfo) override;
    unsigned SetResourceData(const fhnr::Uuid& sessionID, const QString& name, const void* data,
                             std::uint32_t size) override;
    unsigned ExecuteTask(const fhnr::Uuid& taskID, const void* data, std::uint32_t size,
                         const QString& taskInfo) override;
    unsigned CancelTask(const fhnr::Uuid& taskID) override;

    // Renders every snapshot of the document into outputFolder and reports each result
    // file. 0 when all succeeded, else the OR of the failures; *failure (when given) gets
    // the renderer's words for the first snapshot that failed, empty when it gave none.
    unsigned RenderSnapshots(const QString& documentPath, const QString& outputFolder,
                             QString* failure = nullptr);
    void ReportResultFile(unsigned resultNumber, const QString& filePath);
    // The file of a texture (from the manifest, else fetched from the node agent), or
    // null. Served only while a snapshot renders; the text stays valid until the next call.
    const char16_t* RequestTexture(const QString& name);

    // The texture file name for the n-th texture of a session: four digits and the name's
    // extension when it is a plain one ("wood.jpg" -> "0002.jpg"; "a.b/../x" -> "0002").
    static QString TextureFileName(int number, const QString& resourceName);

    const fhnr::Uuid& SessionID() const { return sessionID_; }
    const QString& SessionFolder() const { return sessionFolder_; }
    const QString& TexturesFolder() const { return texturesFolder_; }
    const QString& WorkspaceFolder() const { return workspaceFolder_; }
    bool HasResetSnapshot() const { return resetSnapshot_ != nullptr; }
    bool RendererReady() const { return rendererReady_; }
    fhse::Manifest* GetManifest() const { return manifest_; }

private:
    void DropSession();
    // Removes the current session's folder (all of it when this worker holds its lock).
    void ReleaseSessionFolder();
    // Deletes the render session; takes sessionLock_ for the pointer swap only.
    void ReleaseSession();
    void ResetCore();
    unsigned LoadResetSnapshot(const QString& file);
    void SetTexturePaths();
    QString MakeTempFileName() const;
    static void DeleteFolderFiles(const QString& folder);
    static bool WriteDataFile(const QString& path, const void* data, std::uint32_t size);

    std::mutex sessionLock_;            // guards session_ and manifest_ against CancelTask
    fhse::Session* session_ = nullptr;  // owned; written only on the command thread
    fhse::Manifest* manifest_ = nullptr;
    fhnr::Uuid sessionID_;
    fhnr::Uuid taskID_;
    QString rootFolder_;
    QByteArray locale_;
    QString workspaceFolder_;
    int textureCount_ = 0;
    QString sessionFolder_;
    QString texturesFolder_;
    std::unique_ptr<QLockFile> sessionFolderLock_;  // held while sessionFolder_ is ours
    std::unique_ptr<fhopen::SnapShot> resetSnapshot_;
    std::unique_ptr<fhopen::FHOpenManager> openManager_;
    std::unique_ptr<QDomDocument> resetDocument_;
    bool rootFound_ = false;
    bool rendererReady_ = false;
    std::atomic<bool> cancelRequested_{false};
    bool hangTest_ = false;
    std::atomic<bool> rendering_{false};
    int hangSleepMs_ = 60000;
    QString texturePathBuffer_;  // the answer of the last RequestTexture
};

}  // namespace noderenderer

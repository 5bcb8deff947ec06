/*
 * Renders snapshot tasks for the node agent, holding one session at a time. SetSessionData starts
 * the renderer core, creates the session and its workspace folder and loads the data;
 * SetResourceData and RequestTexture add resource files; ExecuteTask renders a document's
 * snapshots one by one and reports each picture file. ExecuteTask refuses work until
 * SetSessionData has set rendererReady_, and a failed load takes that flag back. ReleaseSession
 * and SetSessionData exchange session_ under sessionLock_, so that CancelTask does not touch a
 * session that is being deleted.
 */
#include "NodeRenderer/TessarilRenderAgent.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryFile>
#include <cstdio>

#include "NodeRenderer/TesRenderInfo.h"
#include "NodeRenderer/Workspace.h"
#include "TesRender/Application.h"
#include "TesRender/FHOpenDriver.h"
#include "TesRender/ImageFile.h"
#include "TesRender/SessionView.h"
#include "TesRender/Tessaril.h"

namespace noderenderer {

using tessaril::kDiagFailure;
using tessaril::kDiagNote;
using tessaril::tes_diagnostic;

namespace {

// Passed to SEAllocate, whose memory the session is constructed in by placement new; the block
// obtained must be large enough for an fhse::Session.
constexpr int kSessionBlockSize = 64;
constexpr int kControlValueType = 3;
constexpr double kControlQualityValue = 1.7;
// Reported in two cases: a result file that cannot be created, and a task for which no reset
// snapshot could be obtained.
constexpr unsigned kOutputOpenFailed = 0x40000002;

// Renderer core operation arguments for a session start.
constexpr int kCoreMode = 0;
constexpr int kCoreThreads = 6;
constexpr int kCoreFlags = 0;

// Scene-document manager initialisation arguments.
constexpr int kManagerMode = 3;
constexpr int kManagerFlags = 0;

// A plain extension: dot-separated runs of letters, digits and '_' (".png", ".tar.gz").
bool IsPlainExtension(const QString& ext) {
    // The extension comes from a client's resource name and ends up in a path, so a '/' must not
    // get through. ".png" passes; "", "." and "./x" do not, nor does a run of more than 16
    // characters or a fifth run.
    static const QRegularExpression kPlain(QStringLiteral("^(\\.[A-Za-z0-9_]{1,16}){1,4}$"));
    return kPlain.match(ext).hasMatch();
}

// A render target format usable in a result file name: lower-case letters and digits.
bool IsPlainFormatText(const QString& format) {
    // "png" passes; "PNG", "p/g" and a text of nine letters do not.
    static const QRegularExpression kPlain(QStringLiteral("^[a-z0-9]{1,8}$"));
    return kPlain.match(format).hasMatch();
}

// The renderer's words may quote a name from the client's snapshot document, and the task's
// error text reaches terminals, windows and logs: control and format (direction) characters
// are shown as '?', and a long text is cut.
constexpr qsizetype kMaxFailureChars = 200;

// Each unwanted character is replaced by one '?', so the length stays the same until the cut. A
// text of exactly 200 units is returned whole; one of 250 becomes 200 units plus "...".
QString ShownFailure(const QString& failure) {
    QString shown = failure;
    for (QChar& c : shown) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            c = QLatin1Char('?');
    }
    if (shown.size() <= kMaxFailureChars) return shown;
    qsizetype cut = kMaxFailureChars;
    // If the last unit kept is the first half of a surrogate pair, the cut moves back by one, so
    // that no broken character is shown.
    if (shown.at(cut - 1).isHighSurrogate()) --cut;
    return shown.left(cut) + QStringLiteral("...");
}

// A failed render's error text starts with the text hosts have always been given (and may
// look for); what failed follows when the renderer said.
QString RenderFailedMessage(const QString& failure) {
    const QString message = QStringLiteral("Tessaril: SnapShot render failed");
    return failure.isEmpty() ? message : message + QStringLiteral(" - ") + ShownFailure(failure);
}

}  // namespace

// Gives " V3.0.", the core's version, "-" and the driver's build name. The leading blank matters
// to GetDataType, which appends this directly to "NodeAgent -".
QString RendererVersionText() {
    fhopen::ControlData data;
    fhopen::FHOpenDriver::AppGetControl(fhopen::FHOpenDriver::kControlBuildName, &data);
    return QString::asprintf(" V%d.%d.%s-", 3, 0, tessaril::tes_version(0)) + data.value.toString();
}

TessarilRenderAgent::TessarilRenderAgent(const QString& rootFolder, const QString& workspaceFolder,
                                         const char* locale)
    : rootFolder_(rootFolder),
      locale_(QByteArray(locale ? locale : "").left(31)),
      workspaceFolder_(workspaceFolder),
      openManager_(std::make_unique<fhopen::FHOpenManager>()) {
    if (workspaceFolder_.isEmpty()) return;
    // mkdir creates one level only, so the parent folder must exist. A folder that is already
    // there is left as it is.
    QDir().mkdir(workspaceFolder_);
    // What workers killed with their sessions left behind.
    const int swept = SweepWorkspace(workspaceFolder_);
    if (swept > 0)
        tes_diagnostic(kDiagNote, QStringLiteral("Removed %1 earlier session folder(s) from the workspace").arg(swept));
}

TessarilRenderAgent::~TessarilRenderAgent() {
    // The render session itself is released by Terminate; a host that skipped it still
    // must not leak the session's render thread.
    delete session_;
}

QString TessarilRenderAgent::GetDataType() {
    return QStringLiteral("NodeAgent -") + RendererVersionText();
}

// The result is a set of bits: the base class's own plus kRootDataMissing. Once the root data has
// been found rootFound_ stays set and later calls do not look again; an empty root folder is not
// checked and adds no bit.
unsigned TessarilRenderAgent::Initialise() {
    unsigned result = fhnr::Agent::Initialise();
    if (!rootFound_ && !rootFolder_.isEmpty()) {
        if (QFileInfo::exists(QDir(rootFolder_).filePath(QStringLiteral("sedata/shaders.lob"))))
            rootFound_ = true;
        else
            result |= kRootDataMissing;
    }
    return result;
}

// Takes the pointer away under the lock but deletes outside it: a CancelTask that holds the lock
// finishes with the session first, a later one finds null, and neither has to wait for the
// deletion. The manifest was obtained from the session, so its pointer is cleared in the same
// step. A second call does nothing.
void TessarilRenderAgent::ReleaseSession() {
    fhse::Session* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(sessionLock_);
        old = session_;
        session_ = nullptr;
        manifest_ = nullptr;
    }
    delete old;
}

// The order matters: the session is deleted before the core it was created on is reset, and the
// folder is removed only when no session is left to use it.
unsigned TessarilRenderAgent::Terminate() {
    unsigned result = fhnr::Agent::Terminate();
    ReleaseSession();
    result |= tessaril::GetTessaril().Reset();
    rendererReady_ = false;
    sessionID_ = fhnr::Uuid();
    ReleaseSessionFolder();
    return result;
}

// Clearing rendererReady_ makes ExecuteTask refuse tasks until a later SetSessionData has started
// the core again. The session object is left alone.
void TessarilRenderAgent::ResetCore() {
    tessaril::GetTessaril().Reset();
    rendererReady_ = false;
}

// Does the same release as Terminate without ending the base agent, so a new session can follow.
// The id is logged first because it is cleared below.
void TessarilRenderAgent::DropSession() {
    tes_diagnostic(kDiagNote,
                   QStringLiteral("Clearing current session - %1").arg(sessionID_.toString()));
    ReleaseSession();
    ResetCore();
    sessionID_ = fhnr::Uuid();
    ReleaseSessionFolder();
}

// Cleans up in two ways, depending on whether this worker holds the folder's lock. Without a
// folder it does nothing, so it may be called more than once.
void TessarilRenderAgent::ReleaseSessionFolder() {
    if (sessionFolder_.isEmpty()) return;
    if (sessionFolderLock_) {
        // Ours alone: the whole folder goes, with the temporary files and partial pictures of
        // tasks that were cancelled or killed.
        RemoveTree(sessionFolder_);
        // Given up only after the tree is gone, so another worker cannot take the folder while it
        // is being removed.
        sessionFolderLock_.reset();
    } else {
        DeleteFolderFiles(texturesFolder_);
        // rmdir removes empty folders only; one that still holds something, such as another
        // worker's temporary file, stays.
        QDir().rmdir(texturesFolder_);
        QDir().rmdir(sessionFolder_);
    }
    // Empty paths mark that there is no folder: MakeTempFileName then returns nothing and
    // SetResourceData refuses resources.
    sessionFolder_.clear();
    texturesFolder_.clear();
}

// Replaces the current session. Null or empty data only drops the old one and returns 0. On
// failure the reason is kept with SetError and rendererReady_ ends up false, so later tasks fail
// with that reason.
unsigned TessarilRenderAgent::SetSessionData(const fhnr::Uuid& sessionID, const void* data,
                                             std::uint32_t size, const QString&) {
    // The reset snapshot belongs to the session that supplied it, so it is dropped even when no
    // new session follows.
    resetSnapshot_.reset();
    resetDocument_.reset();
    if (session_) DropSession();
    cancelRequested_ = false;
    if (!data || size == 0) return 0;

    sessionID_ = sessionID;
    tes_diagnostic(kDiagNote,
                   QStringLiteral("Creating new session - %1").arg(sessionID_.toString()));
    if (tessaril::GetTessaril().Initialise(rootFolder_, locale_.constData(), kCoreMode,
                                           kCoreThreads, kCoreFlags) != 0) {
        tes_diagnostic(kDiagFailure,
                       QStringLiteral("Failed to initialise Tessaril - check data directory "
                                      "setting (%1)\n")
                           .arg(rootFolder_));
        ResetCore();
        SetError(kAgentTaskFailed,
                 QStringLiteral("Tessaril: Failed to initialise Tessaril - check root directory "
                                "setting"));
        return kSessionUnusable;
    }
    fhopen::FHOpenDriver::AppSetControl(
        3, fhopen::ControlData{kControlValueType, kControlQualityValue});
    // Set before the data is loaded; the failure paths below take it back through ResetCore.
    rendererReady_ = true;
    SetTexturePaths();

    fhse::Session* fresh = new (fhse::Base::SEAllocate(kSessionBlockSize)) fhse::Session();
    {
        std::lock_guard<std::mutex> lock(sessionLock_);
        // Only the pointer assignment is under the lock; the session was built outside it, so
        // CancelTask is not held up by the construction.
        session_ = fresh;
    }
    // Texture numbers start again at 0 with each session, as does the folder they are used in.
    textureCount_ = 0;
    ReleaseSessionFolder();  // a folder kept from a session that failed to load
    sessionFolder_ = workspaceFolder_ + sessionID_.toString() + QLatin1Char('/');
    // A null lock does not stop the session: the worker shares the folder, and the difference
    // shows in ReleaseSessionFolder, which then does not remove the whole tree.
    sessionFolderLock_ = LockSessionFolder(workspaceFolder_, sessionID_.toString());
    if (!sessionFolderLock_)
        tes_diagnostic(kDiagNote, QStringLiteral("Session folder %1 is in use by another worker").arg(sessionFolder_));
    QDir().mkpath(sessionFolder_);
    SweepWorkspace(workspaceFolder_, sessionID_.toString());
    texturesFolder_ = sessionFolder_ + QStringLiteral("textures/");
    QDir().mkpath(texturesFolder_);

    // RestoreQRA loads from a file name, so the bytes received are first put into a temporary
    // file.
    const QString file = MakeTempFileName();
    if (file.isEmpty() || !WriteDataFile(file, data, size)) {
        SetError(kAgentTaskFailed,
                 QStringLiteral("Tessaril: Unable to open temporary file to write session data"));
        ResetCore();
        // MakeTempFileName has already created the file, so there is one to remove even when
        // nothing could be written to it.
        if (!file.isEmpty()) QFile::remove(file);
        return kSessionUnusable;
    }
    unsigned result = 0;
    tes_diagnostic(kDiagNote,
                   QStringLiteral("Loading data for session %1\n").arg(sessionID_.toString()));
    if (session_->RestoreQRA(file, 0) != 0 || !session_->IsValid()) {
        tes_diagnostic(kDiagFailure, QStringLiteral("Failed to load QRA session data file\n") +
                                         session_->Error());
        // Comes after session_->Error() has been read above, since that text is taken from the
        // object deleted here.
        ReleaseSession();
        ResetCore();
        SetError(kAgentTaskFailed, QStringLiteral("Tessaril: Unable to load session data"));
        result = kSessionUnusable;
    } else {
        tes_diagnostic(kDiagNote, QStringLiteral("Session data loaded\n"));
        // Borrowed from the session and valid only as long as it is; ReleaseSession clears both
        // together.
        manifest_ = session_->GetManifest();
        result = openManager_->Initialise(kManagerMode, kManagerFlags,
                                          tessaril::GetTessaril().RootFolder());
        // The manager's own code serves as both the error and the return value. The session stays
        // loaded, but with the core reset no task is accepted.
        if (result != 0) {
            SetError(result, QStringLiteral("Tessaril: Unable to initialise OpenFernHollows"));
            ResetCore();
        }
    }
    QFile::remove(file);
    return result;
}

// Keeps what the agent sends ahead of a request. The name decides the use: the reset snapshot is
// parsed at once and its file removed, while any other resource is stored as a numbered texture
// file and entered in the manifest.
unsigned TessarilRenderAgent::SetResourceData(const fhnr::Uuid&, const QString& name,
                                              const void* data, std::uint32_t size) {
    // Without a session there is no folder (and no manifest) to keep the resource in.
    if (!session_ || sessionFolder_.isEmpty()) {
        tes_diagnostic(
            kDiagFailure,
            QStringLiteral("Resource '%1' arrived without a session - ignored").arg(name));
        return kSessionUnusable;
    }
    if (name == QLatin1String(kResetSnapshotResource)) {
        const QString temp = MakeTempFileName();
        // The temporary file only reserves a unique name; the data goes beside it, for example
        // "aB3xYz.tmp" and "aB3xYz.tmp_reset.xml". Both are removed below.
        const QString resetFile = temp + QStringLiteral("_reset.xml");
        if (temp.isEmpty() || !WriteDataFile(resetFile, data, size))
            tes_diagnostic(kDiagFailure,
                           QStringLiteral("Failed to write reset snapshot resource data to file"));
        LoadResetSnapshot(resetFile);
        if (!temp.isEmpty()) QFile::remove(temp);
        QFile::remove(resetFile);
        // Returned even when the snapshot could not be used; resetSnapshot_ is then empty and
        // ExecuteTask requests the resource itself.
        return 0;
    }
    // With textureCount_ 7, "wood.png" is stored as "0007.png". Two resources of the same name
    // therefore do not overwrite each other.
    const QString path = texturesFolder_ + TextureFileName(textureCount_, name);
    if (!WriteDataFile(path, data, size)) {
        tes_diagnostic(kDiagFailure,
                       QStringLiteral("Failed to write texture resource data to file"));
        return 0;
    }
    const int added = manifest_ ? manifest_->Add(name, path, 1) : -1;
    // Counted even when the manifest did not take the entry, because the file with this number now
    // exists.
    textureCount_ += 1;
    return static_cast<unsigned>(added);
}

// Checks the preconditions in turn, and the first that fails decides the error: renderer ready,
// temporary file, reset snapshot, task type, document, session. Only then does it render. The
// files made for the task are removed at the end whatever the result.
unsigned TessarilRenderAgent::ExecuteTask(const fhnr::Uuid& taskID, const void* data,
                                          std::uint32_t size, const QString& taskInfo) {
    if (!rendererReady_) {
        // An error that is already set, such as the reason SetSessionData failed, says more than
        // this general one and is kept.
        if (GetErrorCode() == 0)
            SetError(kRendererNotInitialised,
                     QStringLiteral("Tessaril: Tessaril is not initialised"));
        return TaskResultFailed;
    }
    cancelRequested_ = false;
    // CancelTask compares ids with this, and the progress and result reports of RenderSnapshots
    // carry it.
    taskID_ = taskID;
    const QString temp = MakeTempFileName();
    if (temp.isEmpty()) {
        SetError(kAgentTaskFailed, QStringLiteral("Tessaril: Unable to create a temporary file"));
        return TaskResultFailed;
    }
    const QString resetFile = temp + QStringLiteral("_reset.xml");
    const QString document = temp + QStringLiteral(".xml");
    unsigned result = TaskResultCompleted;

    // Asked for only when none is held, so one reset snapshot serves all later tasks of the
    // session.
    if (!resetSnapshot_ &&
        RequestResource(sessionID_, QLatin1String(kResetSnapshotResource), resetFile) == 0)
        LoadResetSnapshot(resetFile);
    if (!resetSnapshot_) {
        SetError(kOutputOpenFailed,
                 QStringLiteral("Tessaril: Missing fhd::resetsnapshot resource"));
        result = TaskResultFailed;
    } else if (!taskInfo.contains(QLatin1String(kSnapshotTaskType))) {
        const QString message =
            QStringLiteral("TessarilRenderAgent: Unsupported task type - ") + taskInfo;
        tes_diagnostic(kDiagNote, message);
        SetError(kAgentTaskFailed, message);
        result = TaskResultFailed;
    } else if (!WriteDataFile(document, data, size)) {
        SetError(kAgentTaskFailed,
                 QStringLiteral("Tessaril: Unable to write the snapshot document"));
        result = TaskResultFailed;
    } else if (!session_) {
        if (GetErrorCode() == 0)
            SetError(kAgentTaskFailed,
                     QStringLiteral("Tessaril: Tessaril failed to create a session."));
        result = TaskResultFailed;
    } else {
        const QFileInfo info(temp);
        // completeBaseName drops the last suffix, so "aB3xYz.tmp" gives the folder "aB3xYz" beside
        // the file, and the two names do not clash.
        const QString output = info.absolutePath() + QLatin1Char('/') + info.completeBaseName();
        QDir().mkpath(output);
        tes_diagnostic(kDiagNote,
                       QStringLiteral("Starting snapshot render - %1").arg(taskID.toString()));
        // The renderer calls this object for progress and textures. It lives on the stack, so the
        // pointer registered here has to be withdrawn, as is done right after the render, before
        // the block ends.
        TesRenderInfo callbacks(sessionID_, taskID, this);
        fhopen::FHOpenDriver::AppSetRenderInfo(&callbacks);
        QString failure;
        const unsigned rendered = RenderSnapshots(document, output, &failure);
        fhse::Application::Instance()->SetRenderInfo(nullptr);
        // Tested before the render's code, because a cancelled render may also return an error and
        // should not be reported as failed.
        if (cancelRequested_) {
            tes_diagnostic(kDiagNote,
                           QStringLiteral("Render cancelled (%1)\n").arg(taskID.toString()));
            result = TaskResultCancelled;
        } else if (rendered != 0) {
            tes_diagnostic(kDiagNote,
                           QStringLiteral("Snapshot render failed (%1)\n").arg(taskID.toString()));
            SetError(rendered, RenderFailedMessage(failure));
            result = TaskResultFailed;
        } else {
            tes_diagnostic(
                kDiagNote,
                QStringLiteral("Finished snapshot render (%1)\n").arg(taskID.toString()));
        }
        // Every result has been sent (or the task failed): the output folder goes.
        DeleteFolderFiles(output + QLatin1Char('/'));
        QDir().rmdir(output);
    }
    for (const QString& file : {temp, document, resetFile})
        if (QFileInfo::exists(file)) QFile::remove(file);
    return result;
}

unsigned TessarilRenderAgent::CancelTask(const fhnr::Uuid& taskID) {
    // A null id names the running task (the library's cancel when the link ends).
    if (!taskID.isNull() && taskID != taskID_) return kNotCurrentTask;
    // Set before the lock is taken. RenderSnapshots looks at it after each render, and ExecuteTask
    // uses it to tell a cancelled task from a failed one.
    cancelRequested_ = true;
    // Holding the lock keeps ReleaseSession from taking the session away while its view is being
    // told to stop.
    std::lock_guard<std::mutex> lock(sessionLock_);
    if (session_ && session_->IsValid()) {
        fhse::SessionView* view = session_->GetSessionView(0);
        if (view && view->IsRendering()) view->RenderCancel();
    }
    return 0;
}

// Renders the document's snapshots in order and ORs their codes, so one bad snapshot makes the
// task fail while the others are still rendered and reported. *failure receives the view's text
// for the first render that failed.
unsigned TessarilRenderAgent::RenderSnapshots(const QString& documentPath,
                                              const QString& outputFolder, QString* failure) {
    unsigned result = 0;
    if (failure) failure->clear();
    fhse::SessionView* view = session_ ? session_->GetSessionView(0) : nullptr;
    if (!session_ || !session_->IsValid() || !view) return 0;

    const unsigned loaded = openManager_->LoadSnapShotDocFromFile(documentPath);
    if (loaded != 0) {
        // A document that does not load is a failed task, never an empty success.
        tes_diagnostic(
            kDiagFailure,
            QStringLiteral("Unable to load the snapshot document: %1").arg(openManager_->Error()));
        return loaded;
    }
    openManager_->SetUnitsScale(fhopen::FHOpenDriver::AppGetUnits());

    fhopen::SnapShot* first = openManager_->GetSnapShots()->GetFirstSnapShot();
    const unsigned expected = first ? static_cast<unsigned>(first->GetNumSiblings()) : 0;
    // The number is announced before rendering and is not corrected afterwards; snapshots that are
    // skipped or fail leave fewer results than expected.
    NotifyTaskStarting(sessionID_, taskID_, expected);

    // Counts the pictures reported, not the snapshots: if the second of three fails, the first and
    // third are sent as results 0 and 1.
    unsigned resultNumber = 0;
    for (fhopen::SnapShot* shot = first; shot; shot = shot->GetNext()) {
        fhopen::RenderTargets* targets = shot->GetRenderTargets();
        // Only the first render target is rendered; a snapshot without one is passed over without
        // an error.
        fhopen::RenderTarget* target = targets ? targets->GetFirstRenderTarget() : nullptr;
        if (!target) continue;
        const QString format = target->GetOutputFormat();
        const int code = tessaril::FormatCodeOf(format);
        if (code == tessaril::kFormatNone || !IsPlainFormatText(format)) {
            // The format names the result file: an unknown one makes no file at all.
            tes_diagnostic(kDiagFailure,
                           QStringLiteral("Unsupported output format '%1'").arg(format));
            result |= tessaril::kTesBadOutputFormat;
            continue;
        }
        const QString base = outputFolder + QStringLiteral("/result");
        QString path;
        // Finds the first free number for this format. With "result0.png" present the next PNG is
        // "result1.png", while a first file of another format still gets number 0.
        for (int n = 0;; ++n) {
            path = base + QString::number(n) + QLatin1Char('.') + format;
            if (!QFileInfo::exists(path)) break;
        }
        std::FILE* file = std::fopen(QFile::encodeName(path).constData(), "wb+");
        if (!file) {
            const QString message =
                QStringLiteral("Tessaril: Failed to open temporary output file : %1 \n").arg(path);
            tes_diagnostic(kDiagNote, message);
            // Replaces the codes collected so far and ends the loop, whereas an unknown format
            // only skips its own snapshot.
            result = kOutputOpenFailed;
            SetError(kOutputOpenFailed, message);
            break;
        }
        int width = 0, height = 0;
        target->GetWidthHeightUsingAspectRatio(&width, &height);
        view->SetOutput(code, file);
        view->SetViewport(width, height, 0, 0, 0, 0, 0, 1);

        // RequestTexture answers only while this is set, that is, from here until the render has
        // been waited for.
        rendering_ = true;
        unsigned shotResult =
            fhopen::FHOpenDriver::RenderSnapShot(shot, resetSnapshot_.get(), session_, view);
        // Must return before the file is closed and rendering_ is cleared, because the session's
        // render thread may still be writing the picture or asking for textures.
        shotResult |= view->WaitForRender();
        rendering_ = false;
        std::fclose(file);
        result |= shotResult;

        if (cancelRequested_) {
            tes_diagnostic(kDiagNote, QStringLiteral("Render cancelled"));
            // Leaves before the file is reported; the partial picture goes with the output folder
            // in ExecuteTask.
            break;
        }
        if (shotResult != 0) {
            // A failed render leaves no picture: its file is not a result.
            QFile::remove(path);
            if (failure && failure->isEmpty()) *failure = view->Error();
            continue;
        }
        ReportResultFile(resultNumber, path);
        resultNumber += 1;
    }
    return result;
}

// The result number is reported even when the file is missing, then with no data and false, so the
// count of results stays unbroken.
void TessarilRenderAgent::ReportResultFile(unsigned resultNumber, const QString& filePath) {
    if (QFileInfo::exists(filePath))
        NotifyResultAvailable(sessionID_, taskID_, resultNumber, filePath, true);
    else
        NotifyResultAvailable(sessionID_, taskID_, resultNumber, nullptr, 0, false);
}

// Called during a render through TesRenderInfo::TexturePath. It looks in the manifest first and
// fetches the texture only when it is not listed there. Null means there is no texture. The
// pointer leads into texturePathBuffer_ and holds only until the next call changes that text, so
// the caller must use or copy it before then.
const char16_t* TessarilRenderAgent::RequestTexture(const QString& name) {
    if (!rendering_ || !manifest_) return nullptr;
    int index = -1;
    QVariant value;
    if (manifest_->Find(name, &index) == 0 && index >= 0 &&
        manifest_->GetData(index, fhse::Manifest::kPath, &value) == 0 && !value.isNull()) {
        texturePathBuffer_ = value.toString();
        return reinterpret_cast<const char16_t*>(texturePathBuffer_.utf16());
    }
    const QString path = texturesFolder_ + TextureFileName(textureCount_, name);
    // On failure textureCount_ is not moved on, so the next texture uses the same number.
    if (RequestResource(sessionID_, name, path) != 0) return nullptr;
    // With the entry in the manifest, the next request for this name is answered from it without
    // another fetch.
    if (manifest_->Add(name, path, 0) == 0 && manifest_->Find(name, &index) == 0 && index >= 0)
        manifest_->SetData(index, fhse::Manifest::kFetched, 1);
    textureCount_ += 1;
    texturePathBuffer_ = path;
    return reinterpret_cast<const char16_t*>(texturePathBuffer_.utf16());
}

// Takes everything from the first dot as the extension and keeps it only if it is plain. Number 12
// with "a.b.png" gives "0012.b.png"; with "../x.png" the rest contains a slash, so the name is
// just "0012".
QString TessarilRenderAgent::TextureFileName(int number, const QString& resourceName) {
    const qsizetype dot = resourceName.indexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : resourceName.mid(dot);
    return QString::asprintf("%04d", number) + (IsPlainExtension(ext) ? ext : QString());
}

// Returns 0 in every case; success shows only in resetSnapshot_ being set. The previous snapshot
// is dropped first, so a file that cannot be used leaves none.
unsigned TessarilRenderAgent::LoadResetSnapshot(const QString& file) {
    resetSnapshot_.reset();
    resetDocument_ = fhopen::XMLUtils::ReadXmlDocument(file);
    if (!resetDocument_) return 0;
    // The root's very first child has to be the "snapshots" element; even a comment in front of it
    // makes the document unusable. Of its children only the first is used.
    const QDomNode list = resetDocument_->documentElement().firstChild();
    if (!list.isElement() || list.toElement().tagName() != QLatin1String("snapshots") ||
        list.firstChild().isNull())
        return 0;
    QDomDocument own;
    // A deep copy makes the snapshot element the root of a document of its own, separate from the
    // rest of the file.
    own.appendChild(own.importNode(list.firstChild(), true));
    auto snapshot = std::make_unique<fhopen::SnapShot>(own.documentElement());
    if (snapshot->Populate() != 0) {
        // A reset scene that does not read is no reset scene: the task asks for it again.
        tes_diagnostic(kDiagFailure,
                       QStringLiteral("Reset snapshot unusable: %1").arg(snapshot->Error()));
        return 0;
    }
    resetSnapshot_ = std::move(snapshot);
    return 0;
}

// Registers the texture folders of a Tessaril installation found in the user's settings. Without a
// RootPath entry nothing is registered, and a folder that does not exist is skipped.
void TessarilRenderAgent::SetTexturePaths() {
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                             QStringLiteral("FernHollow Design Ltd"),
                             QStringLiteral("Tessaril - Frame Atelier"));
    const QString root = settings.value(QStringLiteral("RootPath")).toString();
    if (root.isEmpty()) return;
    for (const char* sub : {"UserTextures", "Textures"}) {
        const QString folder = root + QLatin1Char('/') + QLatin1String(sub);
        if (QDir(folder).exists()) fhopen::FHOpenDriver::AppSetTexturePath(folder);
    }
}

// Creates an empty file in the session folder to reserve a unique name and returns its path, or an
// empty text without a session folder or when creation fails. The caller removes the file.
QString TessarilRenderAgent::MakeTempFileName() const {
    if (sessionFolder_.isEmpty()) return QString();
    QTemporaryFile temp(sessionFolder_ + QStringLiteral("XXXXXX.tmp"));
    // Otherwise the file would be deleted when temp goes out of scope on return, and its name
    // would be free again.
    temp.setAutoRemove(false);
    if (!temp.open()) return QString();
    return temp.fileName();
}

void TessarilRenderAgent::DeleteFolderFiles(const QString& folder) {
    // An empty path would make QDir mean the current directory, and its files would be deleted.
    if (folder.isEmpty()) return;
    const QDir dir(folder);
    // Files and links only: sub-folders stay and links are removed, never followed.
    for (const QString& name : dir.entryList(QDir::Files | QDir::System | QDir::Hidden))
        QFile::remove(dir.filePath(name));
}

// Creates missing folders and replaces an existing file. Size 0 makes an empty file, and data may
// then be null. After a failure a partial file can remain, which the caller has to remove.
bool TessarilRenderAgent::WriteDataFile(const QString& path, const void* data, std::uint32_t size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    if (size > 0 && file.write(static_cast<const char*>(data), size) != static_cast<qint64>(size))
        return false;
    // QFile buffers what it is given, so a full disk may show only here; without the flush such a
    // write would be reported as a success.
    return file.flush();
}

}  // namespace noderenderer

// The worker process: command line, banner, connect loop and exit codes.
//
// RunWorker checks the whole way to the workspace (WORKER_EXIT_WORKSPACE_REFUSED when another
// user could change a folder on it; see OpenOwnFolder in Folders.h), builds the one
// TessarilRenderAgent, checks its root data, connects back to the node agent on localhost
// (retrying every 250 ms, giving up after 60 s), serves the agent until the link ends and
// returns the process exit code. Everything here runs on the process's main thread.
#pragma once

#include <QString>
#include <QStringList>

namespace noderenderer {

enum WorkerExitCode : int {
    WORKER_EXIT_OK = 0,
    WORKER_EXIT_INCOMPATIBLE = -1,
    WORKER_EXIT_NO_ROOT_DATA = -2,
    WORKER_EXIT_CONNECTION_FAILED = -3,
    WORKER_EXIT_WORKSPACE_REFUSED = -4,
};

constexpr int kLocaleBufferSize = 32;  // 31 bytes and a NUL

struct WorkerSettings {
    QString host = QStringLiteral("localhost");  // no option sets it
    unsigned short port = 0;
    QString rootFolder = QStringLiteral("./");
    QString workspaceFolder;  // ends with '/'
    QByteArray locale;        // at most kLocaleBufferSize - 1 bytes
    bool hangTest = false;
    QString logFile;
    bool help = false;
};

struct WorkerTimings {
    int connectPauseMs = 250;     // between connect attempts
    int connectGiveUpMs = 60000;  // no connection by then: exit -3
    int connectTimeoutMs = 2000;  // one attempt
};

// The workspace used when no --workspace is given: the folder of the user-scope INI
// settings file of this organisation and application, then the application name, then '/'.
QString DefaultWorkspaceFolder();

// Reads the options into *settings (already holding the defaults). Every argument is
// looked at; an option is one whose first character is '-', compared without its leading
// dashes and without case. A value option with no value after it is ignored.
void ParseWorkerOptions(const QStringList& arguments, WorkerSettings* settings);

// The usage text printed by --help.
const char* WorkerUsageText();

// Runs the worker to its end and returns the exit code.
int RunWorker(const WorkerSettings& settings, const WorkerTimings& timings = WorkerTimings());

}  // namespace noderenderer

/*
 * Takes the worker from its command line to its exit code. ParseWorkerOptions fills the settings;
 * RunWorker checks the workspace folder, builds the render agent, initialises it and passes it to
 * ConnectAndServe, which retries until a connection stands and then lets the agent serve it. The
 * workspace check has to come before the agent is built, because the agent's constructor already
 * creates and sweeps that folder. Once the agent exists, Terminate is called on it whether serving
 * ended, initialising failed or something was thrown.
 */
#include "NodeRenderer/RunWorker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSettings>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "NetUtils/Folders.h"
#include "NodeRenderer/PrintMessage.h"
#include "NodeRenderer/TessarilRenderAgent.h"
#include "fhnr/Connection.h"

namespace noderenderer {
namespace {

// The node agent hands every worker a token in this variable; the worker proves itself by
// sending it after a '|' in the peer name of its CLIENT_CONNECT.
constexpr char kWorkerTokenVariable[] = "JOBHUB_WORKER_TOKEN";

// The token goes behind the last '|', so a name that itself holds a bar still splits correctly:
// "A|B" with token "3f" is sent as "A|B|3f" and read back as "A|B" and "3f".
QString ConnectPeerName() {
    const QString name = QCoreApplication::applicationName().isEmpty()
                             ? QStringLiteral("Tessaril NodeRenderer")
                             : QCoreApplication::applicationName();
    const QString token = QString::fromUtf8(qgetenv(kWorkerTokenVariable));
    return token.isEmpty() ? name : name + QLatin1Char('|') + token;
}

// None stands for a name that is not in the table; the parser then skips the word without taking a
// value after it.
enum class Option { Port, Root, Locale, Workspace, Log, HangTest, Help, None };

// Expects the name without its dashes and ignores letter case, so "PORT" and "port" are the same.
// A lone "-" leaves an empty name, which matches nothing.
Option OptionNamed(const QString& name) {
    static const struct {
        const char* name;
        Option option;
    } kOptions[] = {{"port", Option::Port},     {"root", Option::Root},
                    {"locale", Option::Locale}, {"workspace", Option::Workspace},
                    {"log", Option::Log},       {"hangtest", Option::HangTest},
                    {"?", Option::Help},        {"help", Option::Help}};
    for (const auto& o : kOptions)
        if (name.compare(QLatin1String(o.name), Qt::CaseInsensitive) == 0) return o.option;
    return Option::None;
}

// Decimal text as a C library integer read (leading digits only, 0 for none), low 16 bits.
unsigned short PortFromText(const QString& text) {
    // "8080abc" reads as 8080 and "abc" as 0. Text beyond the range of long long is clamped by
    // strtoll instead of wrapping.
    const long long value = std::strtoll(text.toLocal8Bit().constData(), nullptr, 10);
    // Larger numbers wrap instead of being refused: 65616 is 65536 + 80 and becomes port 80.
    return static_cast<unsigned short>(value & 0xFFFF);
}

// Prints straight to the standard output, so unlike the texts sent through PrintMessage the banner
// does not appear in the --log file.
void PrintBanner(const WorkerSettings& s) {
    std::printf("\n\n Fernhollows Tessaril NodeRenderer\n\n");
    std::printf("    Render worker of the Tessaril network rendering farm.\n");
    std::printf("    Started by a node agent; renders the tasks the agent forwards.\n");
    std::printf("    tessaril version      :%s\n", RendererVersionText().toLocal8Bit().constData());
    std::printf("    host                 : %s:%d\n", s.host.toLocal8Bit().constData(), s.port);
    std::printf("    root data directory  : %s \n", s.rootFolder.toLocal8Bit().constData());
    std::printf("    workspace            : %s \n\n\n",
                s.workspaceFolder.toLocal8Bit().constData());
    std::fflush(stdout);
}

// Serves the agent over one connection; returns the exit code.
int ConnectAndServe(const WorkerSettings& s, const WorkerTimings& t, TessarilRenderAgent* agent) {
    static const char kSpinner[] = {'-', '\\', '|', '/'};
    const QString peerName = ConnectPeerName();
    // Started once, before the first attempt, so the give-up limit covers all attempts and the
    // pauses between them together.
    QElapsedTimer elapsed;
    elapsed.start();
    std::unique_ptr<fhnr::Connection> connection;
    for (int n = 0; !connection; ++n) {
        // The closing '\r' returns the cursor to the start of the line, so each attempt overwrites
        // the one before and only the spinner seems to move.
        PrintMessage(" Attempting to connect to host on %s:%d %c \r",
                     s.host.toLocal8Bit().constData(), s.port, kSpinner[n % 4]);
        fhnr::Connection::ConnectionError error = fhnr::Connection::NoError;
        connection.reset(
            fhnr::Connection::GetConnection(s.host, s.port, &error, t.connectTimeoutMs, peerName));
        if (connection) break;
        // Another attempt would meet the same host version, so this error ends the loop at once
        // while the others are retried.
        if (error == fhnr::Connection::IncompatibleVersion) {
            PrintMessage(" Connection is not compatible with the host - unable to continue\n\n");
            return WORKER_EXIT_INCOMPATIBLE;
        }
        // An agent that never answers must not keep an orphan worker alive for ever.
        if (elapsed.elapsed() >= t.connectGiveUpMs) {
            PrintMessage(
                "A problem occurred whilst trying to establish a connection to the host "
                "- unable to continue\n\n");
            return WORKER_EXIT_CONNECTION_FAILED;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(t.connectPauseMs));
    }
    PrintMessage("\n\n Connection established - starting renderer\n\n");
    const int served = connection->RunAgent(agent);
    // The connection was given a pointer to the agent, so it is destroyed here, before RunWorker
    // terminates the agent.
    connection.reset();
    if (served != 0)
        PrintMessage("Connection to host lost\n\n");
    else
        PrintMessage("Renderer shut down\n\n");
    // A lost link and an orderly shutdown differ only in the message; both count as a normal exit
    // once a connection has been made.
    return WORKER_EXIT_OK;
}

}  // namespace

// The settings object serves only to find where the user's INI file would lie; no value is read
// from it. The workspace is a folder beside that file, named after the application, with the
// closing slash the agent's path building needs.
QString DefaultWorkspaceFolder() {
    const QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                             QCoreApplication::organizationName(),
                             QCoreApplication::applicationName());
    return QFileInfo(settings.fileName()).absolutePath() + QLatin1Char('/') +
           QCoreApplication::applicationName() + QLatin1Char('/');
}

// An option added to the table in OptionNamed needs its line here too; nothing ties the two
// together.
const char* WorkerUsageText() {
    return "Usage: NodeRenderer --port port --root folder [options]\n"
           "        --port        port number    port of the node agent's worker link on this machine\n"
           "        --root        root directory the renderer's root data folder (holds 'tesdata')\n"
           "        [--workspace  working area]  folder for session data; agent_data is added\n"
           "        [--locale     locale name]   locale handed to the renderer\n"
           "        [--log        log file]      also append every message to this file\n"
           "        [--hangtest]                 stop answering during a render (watchdog test)\n"
           "        [--help | -?]                print this text and exit\n"
           "        The node agent starts this program; it is seldom run by hand.\n";
}

// Writes only the fields whose options occur, so the caller's defaults stay for the rest, and a
// repeated option takes its last value. The word after a value option is taken whatever it looks
// like: "--root --log x" sets the root folder to "--log", and "x" is then skipped as a stray word.
void ParseWorkerOptions(const QStringList& arguments, WorkerSettings* s) {
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (!arg.startsWith(QLatin1Char('-'))) continue;
        qsizetype dashes = 0;
        while (dashes < arg.size() && arg[dashes] == QLatin1Char('-')) ++dashes;
        const Option option = OptionNamed(arg.mid(dashes));
        const bool hasValue = i + 1 < arguments.size();
        // Options without a value are finished here. The continue belongs to the for loop, so the
        // word after them is examined as an option of its own.
        switch (option) {
            case Option::HangTest:
                s->hangTest = true;
                continue;
            case Option::Help:
                s->help = true;
                continue;
            case Option::None:
                continue;
            default:
                break;
        }
        // A value option at the very end of the list is ignored and its field keeps what it had.
        if (!hasValue) continue;
        // Advancing i steps over the value, so the next round does not read it as an option.
        const QString value = arguments[++i];
        switch (option) {
            case Option::Port:
                s->port = PortFromText(value);
                break;
            case Option::Root:
                s->rootFolder = value;
                break;
            case Option::Locale:
                // The cut is made in bytes, after the conversion to the local encoding, and leaves
                // one byte of kLocaleBufferSize for the closing zero.
                s->locale = value.toLocal8Bit().left(kLocaleBufferSize - 1);
                break;
            case Option::Workspace:
                // "/data/w" becomes "/data/w/agent_data/". The agent creates and sweeps session
                // folders in that added folder, not directly in the one the user named, and it
                // joins paths by plain concatenation, so the last slash is required.
                s->workspaceFolder = value + QStringLiteral("/agent_data/");
                break;
            case Option::Log:
                s->logFile = value;
                break;
            default:
                break;
        }
    }
}

int RunWorker(const WorkerSettings& settings, const WorkerTimings& timings) {
    // The worker makes, writes and sweeps by name below its workspace what clients send
    // (scene data, textures, pictures): the whole way to it must be this user's or root's and
    // nobody else's to write, so that no other user can put a link or a folder anywhere there.
    FolderHandle opened;
    // An empty workspace setting skips the check and counts as success; the agent's constructor
    // then has no folder to create or sweep.
    const FileResult workspace =
        settings.workspaceFolder.isEmpty()
            ? FileResult::Success()
            : OpenOwnFolder(settings.workspaceFolder, FolderOthers::MayNotWrite, true, &opened);
    if (!workspace) {
        PrintMessage("Unable to use the workspace %s - unable to continue: %s\n\n",
                     settings.workspaceFolder.toLocal8Bit().constData(),
                     workspace.error.toLocal8Bit().constData());
        return WORKER_EXIT_WORKSPACE_REFUSED;
    }
    TessarilRenderAgent agent(settings.rootFolder, settings.workspaceFolder,
                              settings.locale.constData());
    // Has to be set before a task runs, because each task's TesRenderInfo copies the value when it
    // is constructed.
    agent.SetHangTest(settings.hangTest);
    PrintBanner(settings);
    int result = WORKER_EXIT_OK;
    // Catches whatever initialising or serving throws, so that Terminate below still releases the
    // session and its folder.
    try {
        if (agent.Initialise() != 0) {
            PrintMessage("Unable to locate 'tesdata' root directory - unable to continue.\n\n");
            result = WORKER_EXIT_NO_ROOT_DATA;
        } else {
            result = ConnectAndServe(settings, timings, &agent);
        }
    } catch (...) {
        PrintMessage(
            "A problem occurred whilst trying to establish a connection to the host - "
            "unable to continue\n\n");
        result = WORKER_EXIT_CONNECTION_FAILED;
    }
    agent.Terminate();
    return result;
}

}  // namespace noderenderer

// FarmBench: what the farm costs around the rendering.
//
// A whole farm on 127.0.0.1 (FarmRig: the real JobHubServer process, one node agent, the real
// NodeRenderer worker it starts, one client connection) and four measurements:
//   1. the first task (the agent starts its worker);
//   2. the sample animation (all frames queued at once, a new session per round): frames per
//      second from the first execute request to the last completion;
//   3. a tiny task (a 16x16 PNG snapshot, so rendering costs next to nothing) executed one at
//      a time: execute request to the client hearing of the completion, median and p99, split
//      into stages by marks at the client and in the agent; the farm overhead is the whole
//      time less the span between the worker's start report and its completion report (the
//      render and its result);
//   4. the same tiny tasks all queued at once: tasks per second, milliseconds per task.
// The agent runs in this process (a NetworkAgent, with marks where the server's execute
// command enters and leaves it and where the worker reports), or with --agent-program as the
// NodeAgent program (no agent marks: the overhead then still holds the render).
// Everything lives in a fresh folder below TMPDIR; the server saves its queue documents and
// results durably, so the disk under it is part of every figure.
//   5. with --agents N: N - 1 more node agent programs join and the tiny tasks are queued
//      again: how many times the one-agent throughput N agents give.
// With the queued tiny tasks (4 and 5) goes the CPU time each part of the farm spent per task
// (server, agents and of it their GUI threads, workers, this process), from /proc.
// Usage: FarmBench [--tasks N] [--warmup N] [--rounds N] [--agent-program] [--agents N]
//                  [--verbose]
// The worker's and the agent's console lines go to /dev/null unless --verbose is given.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "FarmRig.h"
#include "FarmTestSupport/TestSupport.h"
#include "ProcessCpu.h"

namespace farmbench {
namespace {

using farmtest::Percentile;

constexpr int kTaskTimeoutMs = 60000;
constexpr int kFetchTimeoutMs = 30000;
constexpr double kOverheadGoalMs = 5.0;
constexpr int kOutputTailBytes = 8000;  // of the server's console, shown when a run fails

struct Options {
    int tasks = 300;
    int warmup = 20;
    int rounds = 3;
    bool agentProgram = false;
    bool verbose = false;
    int agents = 1;  // > 1: the queued tiny tasks again with this many agent programs
};

// Where the figures go: the real standard output, kept before it is silenced.
std::FILE* g_report = stdout;

void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(g_report, format, args);
    va_end(args);
    std::fflush(g_report);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Width and height from a PNG's header; (0, 0) when the bytes are no PNG.
std::pair<unsigned, unsigned> PngSize(const QByteArray& png) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (png.size() < 24 || std::memcmp(png.constData(), kSignature, 8) != 0) return {0, 0};
    auto word = [&](int at) {
        const auto* b = reinterpret_cast<const unsigned char*>(png.constData() + at);
        return (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | b[3];
    };
    return {word(16), word(20)};
}

const QByteArray kTinyArchive =
    "<tesarchive name=\"tiny\"><materials><material name=\"plain\" color=\"#808080\"/>"
    "</materials></tesarchive>";
const QByteArray kTinyReset =
    "<snapshotdoc><snapshots><snapshot name=\"reset\"><scene><background color=\"#000000\"/>"
    "</scene></snapshot></snapshots></snapshotdoc>";
const QByteArray kTinySnapshot =
    "<snapshotdoc><snapshots><snapshot name=\"tiny\"><rendertargets>"
    "<rendertarget format=\"png\" width=\"16\" height=\"16\"/></rendertargets>"
    "<scene><background color=\"#204060\"/><rect x=\"4\" y=\"4\" w=\"8\" h=\"8\" "
    "color=\"#ff8000\"/></scene></snapshot></snapshots></snapshotdoc>";

// The stages of one task, by the marks that bound them.
struct Stage {
    const char* name;
    Mark from;
    Mark to;
};
const Stage kStages[] = {
    {"execute sent -> agent gets the task (server: queue, schedule, dispatch)", kExecuteSent,
     kAgentReceived},
    {"agent gets the task -> worker reports start (link, document load)", kAgentReceived,
     kWorkerStarted},
    {"worker start -> worker completion (render, result to the agent)", kWorkerStarted,
     kWorkerCompleted},
    {"worker completion -> agent returns the task", kWorkerCompleted, kAgentReturned},
    {"agent returns -> client hears completion (server: store, bin, queues, notify)",
     kAgentReturned, kClientCompleted},
    {"client: execute sent -> start heard", kExecuteSent, kClientStarted},
};

class Bench {
public:
    Bench(FarmRig* rig, const Options& options) : rig_(rig), options_(options) {}

    bool Run() {
        tiny_ = rig_->OpenSession(QStringLiteral("tiny"), kTinyArchive,
                                  {{QStringLiteral("fhd::resetSnapshot"), kTinyReset}});
        if (!tiny_) return Fail("the tiny session could not be created");
        // The animation runs on a server that has finished one task only: every task the
        // server keeps makes its queue documents longer.
        if (!(ColdStart() && Animation() && Sequential() && Queued(&oneAgentRate_))) return false;
        return options_.agents <= 1 || MoreAgents();
    }

private:
    bool Fail(const QString& what) {
        std::fprintf(stderr, "FarmBench: %s\n", what.toLocal8Bit().constData());
        if (rig_->Timeline().WorkerStartFailed())
            std::fprintf(stderr, "FarmBench: the agent could not start its worker\n");
        std::fprintf(stderr, "--- server output (end) ---\n%s\n",
                     rig_->ServerOutput().right(kOutputTailBytes).constData());
        return false;
    }

    // Executes the tasks (created beforehand) at once and waits for all of them.
    bool ExecuteAll(std::vector<FarmRig::Task>& tasks, const QString& prefix) {
        std::vector<fhnr::Uuid> ids;
        for (FarmRig::Task& task : tasks) {
            if (!rig_->Execute(task))
                return Fail("the client link closed while executing " + task.name);
            ids.push_back(task.task.GetID());
        }
        const int timeout = kTaskTimeoutMs * std::max<int>(1, int(tasks.size()) / 10);
        if (!rig_->Timeline().WaitForEnd(ids, timeout))
            return Fail(
                QStringLiteral("%1: tasks did not end within %2 ms").arg(prefix).arg(timeout));
        for (const fhnr::Uuid& id : ids) {
            const TaskTimes t = rig_->Timeline().Times(id);
            if (t.failed)
                return Fail(QStringLiteral("%1: task failed (0x%2) %3")
                                .arg(prefix)
                                .arg(t.errorCode, 8, 16, QLatin1Char('0'))
                                .arg(t.errorMessage));
        }
        return true;
    }

    std::vector<FarmRig::Task> CreateTiny(int count, const QString& prefix) {
        std::vector<FarmRig::Task> tasks;
        for (int i = 0; i < count; ++i)
            tasks.push_back(rig_->CreateTask(*tiny_, prefix + QString::number(i), kTinySnapshot));
        return tasks;
    }

    // One tiny task at a time; the times of each.
    bool RunOneByOne(int count, const QString& prefix, std::vector<TaskTimes>* times) {
        std::vector<FarmRig::Task> tasks = CreateTiny(count, prefix);
        for (FarmRig::Task& task : tasks) {
            std::vector<FarmRig::Task> one{task};
            if (!ExecuteAll(one, prefix)) return false;
            if (times) times->push_back(rig_->Timeline().Times(task.task.GetID()));
        }
        return true;
    }

    bool ColdStart() {
        std::vector<FarmRig::Task> tasks = CreateTiny(1, QStringLiteral("first"));
        if (!ExecuteAll(tasks, QStringLiteral("first"))) return false;
        QByteArray picture;
        if (tasks[0].task.FetchResult(0, &picture, kFetchTimeoutMs) != 0 ||
            PngSize(picture) != std::make_pair(16u, 16u))
            return Fail("the first tiny task gave no 16x16 PNG result");
        const TaskTimes t = rig_->Timeline().Times(tasks[0].task.GetID());
        Report("First task (the agent starts its worker): %.1f ms execute -> completion",
               t.Span(kExecuteSent, kClientCompleted));
        if (t.Has(kWorkerStarted))
            Report(", %.1f ms of it before the worker reported start",
                   t.Span(kExecuteSent, kWorkerStarted));
        Report("\n\n");
        return true;
    }

    bool Sequential() {
        if (!RunOneByOne(options_.warmup, QStringLiteral("warmup"), nullptr)) return false;
        std::vector<TaskTimes> times;
        if (!RunOneByOne(options_.tasks, QStringLiteral("tiny"), &times)) return false;

        Report("Tiny task (16x16 PNG), %d tasks one at a time, worker running (ms):\n",
               options_.tasks);
        Report("  %-80s %8s %8s\n", "", "median", "p99");
        for (const Stage& stage : kStages) {
            std::vector<double> spans;
            for (const TaskTimes& t : times)
                if (t.Has(stage.from) && t.Has(stage.to))
                    spans.push_back(t.Span(stage.from, stage.to));
            if (spans.size() < times.size()) continue;  // a mark this agent does not give
            Report("  %-80s %8.3f %8.3f\n", stage.name, Percentile(spans, 0.5),
                   Percentile(spans, 0.99));
        }
        std::vector<double> totals, overheads, serverRender;
        bool renderKnown = true;
        for (const TaskTimes& t : times) {
            totals.push_back(t.Span(kExecuteSent, kClientCompleted));
            const double render = t.Span(kWorkerStarted, kWorkerCompleted);
            renderKnown = renderKnown && render >= 0;
            overheads.push_back(totals.back() - std::max(0.0, render));
            serverRender.push_back(t.serverRenderTimeMs);
        }
        const double median = Percentile(overheads, 0.5), p99 = Percentile(overheads, 0.99);
        Report("  %-80s %8.3f %8.3f\n", "total: execute sent -> client hears completion",
               Percentile(totals, 0.5), Percentile(totals, 0.99));
        Report("  %-80s %8.3f %8.3f\n", "render time the server reports (whole ms)",
               Percentile(serverRender, 0.5), Percentile(serverRender, 0.99));
        Report("  %-80s %8.3f %8.3f\n",
               renderKnown ? "farm overhead per task: total less the worker's start -> completion"
                           : "farm overhead per task: total (the agent gives no worker marks)",
               median, p99);
        // The server keeps every finished task: a cost that grows with them shows here.
        const std::size_t tenth = std::max<std::size_t>(1, overheads.size() / 10);
        const std::vector<double> head(overheads.begin(), overheads.begin() + tenth);
        const std::vector<double> tail(overheads.end() - tenth, overheads.end());
        Report("  %-80s %8.3f %8.3f\n",
               "farm overhead, median of the first / last tenth of the tasks",
               Percentile(head, 0.5), Percentile(tail, 0.5));
        Report("  goal: farm overhead per task under %.0f ms: %s (median %.3f ms, p99 %.3f ms)\n\n",
               kOverheadGoalMs, median < kOverheadGoalMs ? "met" : "MISSED", median, p99);
        return true;
    }

    // The queued tiny tasks again once agents - 1 more agent programs run: how the farm scales.
    bool MoreAgents() {
        QString error;
        if (!rig_->AddAgentPrograms(options_.agents - 1, &error)) return Fail(error);
        Report("With %d agents:\n", options_.agents);
        double rate = 0;
        if (!Queued(&rate)) return false;
        Report("  %d agents give %.2f times the throughput of one (goal: at least 3 with 4)\n\n",
               options_.agents, rate / oneAgentRate_);
        return true;
    }

    bool Queued(double* rate) {
        std::vector<FarmRig::Task> tasks = CreateTiny(options_.tasks, QStringLiteral("queued"));
        const FarmCpu before = FarmCpu::Take(rig_->ServerPid(), rig_->AgentPids());
        if (!ExecuteAll(tasks, QStringLiteral("queued"))) return false;
        const FarmCpu used = FarmCpu::Take(rig_->ServerPid(), rig_->AgentPids()) - before;
        Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
        std::vector<double> running;
        for (const FarmRig::Task& task : tasks) {
            const TaskTimes t = rig_->Timeline().Times(task.task.GetID());
            first = std::min(first, t.at[kExecuteSent]);
            last = std::max(last, t.at[kClientCompleted]);
            running.push_back(t.Span(kClientStarted, kClientCompleted));
        }
        const double seconds = Seconds(last - first);
        const int agents = static_cast<int>(rig_->AgentPids().size());
        Report(
            "Tiny tasks all queued at once: %d tasks in %.3f s: %.1f tasks/s, %.3f ms per "
            "task\n",
            options_.tasks, seconds, options_.tasks / seconds, 1000.0 * seconds / options_.tasks);
        // Each agent runs one task at a time: its cycle is the start heard -> completion heard
        // span (agent, worker) plus the server's turn between two of its tasks.
        Report(
            "  each agent: a task every %.3f ms, of it %.3f ms (median) from the start heard to "
            "the completion heard\n",
            1000.0 * seconds * agents / options_.tasks, Percentile(running, 0.5));
        ReportCpu(used, options_.tasks);
        *rate = options_.tasks / seconds;
        return true;
    }

    // What each part of the farm spent per task (the kernel's accounting of user + system time).
    static void ReportCpu(const FarmCpu& used, int tasks) {
        auto perTask = [tasks](double ms) { return ms / tasks; };
        Report(
            "  CPU per task (ms): server %.3f, agents %.3f (their GUI threads %.3f), workers %.3f, "
            "FarmBench %.3f, total %.3f\n\n",
            perTask(used.serverMs), perTask(used.agentsMs), perTask(used.agentGuiThreadsMs),
            perTask(used.workersMs), perTask(used.benchMs), perTask(used.TotalMs()));
    }

    bool Animation() {
        const QDir samples(QStringLiteral(FARM_SAMPLES_DIR "/animation"));
        const QByteArray archive = ReadFile(samples.filePath(QStringLiteral("session.xml")));
        std::vector<std::pair<QString, QByteArray>> resources = {
            {QStringLiteral("fhd::resetSnapshot"), ReadFile(samples.filePath("reset.xml"))}};
        const QDir textures(samples.filePath(QStringLiteral("textures")));
        for (const QString& name : textures.entryList(QDir::Files, QDir::Name))
            resources.emplace_back(name, ReadFile(textures.filePath(name)));
        const QDir frames(samples.filePath(QStringLiteral("frames")));
        const QStringList frameNames =
            frames.entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name);
        if (archive.isEmpty() || frameNames.isEmpty())
            return Fail("the sample animation is missing");

        Report(
            "Sample animation (%lld frames, 640x360 PNG), all frames queued at once, a new "
            "session per round:\n",
            static_cast<long long>(frameNames.size()));
        std::vector<double> rates;
        // Destroying a session the agent holds makes the agent end its worker: the sessions
        // stay until every round has run, so that each round loads a session into a running
        // worker, as a second animation from a client would.
        std::vector<std::unique_ptr<fhnr::ServerSession>> sessions;
        for (int round = 1; round <= options_.rounds; ++round) {
            sessions.push_back(rig_->OpenSession(QStringLiteral("animation"), archive, resources));
            fhnr::ServerSession* session = sessions.back().get();
            if (!session) return Fail("the animation session could not be created");
            std::vector<FarmRig::Task> tasks;
            for (const QString& name : frameNames)
                tasks.push_back(rig_->CreateTask(*session, QFileInfo(name).completeBaseName(),
                                                 ReadFile(frames.filePath(name))));
            if (!ExecuteAll(tasks, QStringLiteral("frame"))) return false;

            Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
            std::vector<double> perFrame, serverRender;
            for (const FarmRig::Task& task : tasks) {
                const TaskTimes t = rig_->Timeline().Times(task.task.GetID());
                first = std::min(first, t.at[kExecuteSent]);
                last = std::max(last, t.at[kClientCompleted]);
                perFrame.push_back(t.Span(kWorkerStarted, kWorkerCompleted));
                serverRender.push_back(t.serverRenderTimeMs);
            }
            QByteArray picture;
            if (tasks.back().task.FetchResult(0, &picture, kFetchTimeoutMs) != 0 ||
                PngSize(picture) != std::make_pair(640u, 360u))
                return Fail("the last frame gave no 640x360 PNG result");
            const double seconds = Seconds(last - first);
            rates.push_back(tasks.size() / seconds);
            Report(
                "  round %d: %zu frames in %.3f s = %.2f frames/s (server render time per frame "
                "median %.0f ms",
                round, tasks.size(), seconds, rates.back(), Percentile(serverRender, 0.5));
            if (Percentile(perFrame, 0.0) >= 0)
                Report("; worker start -> completion median %.1f ms", Percentile(perFrame, 0.5));
            Report(")\n");
        }
        for (const auto& session : sessions) {
            session->SetMonitor(nullptr);
            session->Destroy();
        }
        Report("  frames per second: median %.2f, best %.2f\n\n", Percentile(rates, 0.5),
               *std::max_element(rates.begin(), rates.end()));
        return true;
    }

    FarmRig* const rig_;
    const Options options_;
    std::unique_ptr<fhnr::ServerSession> tiny_;
    double oneAgentRate_ = 0;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        auto number = [&](int* out) {
            if (i + 1 >= argc) return false;
            bool ok = false;
            *out = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            return ok && *out >= 0;
        };
        if (arg == QLatin1String("--tasks")) {
            if (!number(&options->tasks) || options->tasks == 0) return false;
        } else if (arg == QLatin1String("--warmup")) {
            if (!number(&options->warmup)) return false;
        } else if (arg == QLatin1String("--rounds")) {
            if (!number(&options->rounds) || options->rounds == 0) return false;
        } else if (arg == QLatin1String("--agents")) {
            if (!number(&options->agents) || options->agents == 0) return false;
        } else if (arg == QLatin1String("--agent-program")) {
            options->agentProgram = true;
        } else if (arg == QLatin1String("--verbose")) {
            options->verbose = true;
        } else {
            return false;
        }
    }
    return true;
}

// Keeps the figures on the real standard output and sends everything else printed to it
// (the agent's and the worker's console lines) to /dev/null.
void SilenceConsole() {
    const int kept = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (kept < 0 || null < 0) return;
    std::fflush(stdout);
    ::fcntl(kept, F_SETFD, FD_CLOEXEC);
    g_report = ::fdopen(kept, "w");
    if (!g_report) {
        g_report = stdout;
        return;
    }
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace
}  // namespace farmbench

int main(int argc, char** argv) {
    using namespace farmbench;
    QCoreApplication app(argc, argv);
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: FarmBench [--tasks N] [--warmup N] [--rounds N] [--agent-program] "
                     "[--agents N] [--verbose]\n");
        return 2;
    }
    if (!options.verbose) {
        SilenceConsole();
        qInstallMessageHandler(QuietMessages);
    }
    // Lower case only: the agent program passes its worker's option values on in lower case.
    const QString path = QDir::temp().filePath(QStringLiteral("farmbench-") +
                                               QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!QDir().mkpath(path)) {
        std::fprintf(stderr, "FarmBench: cannot create %s\n", path.toLocal8Bit().constData());
        return 1;
    }
    struct RemoveFolder {
        QString path;
        ~RemoveFolder() { QDir(path).removeRecursively(); }
    } removeFolder{path};
    FarmRig rig(path,
                options.agentProgram ? FarmRig::AgentKind::Program : FarmRig::AgentKind::InProcess);
    QString error;
    if (!rig.Start(&error)) {
        std::fprintf(stderr, "FarmBench: %s\n--- server output (end) ---\n%s\n",
                     error.toLocal8Bit().constData(),
                     rig.ServerOutput().right(kOutputTailBytes).constData());
        return 1;
    }
    Report(
        "FarmBench: JobHubServer (pid %lld) on 127.0.0.1:%u, one node agent %s (pid %lld), "
        "the NodeRenderer worker\n",
        static_cast<long long>(rig.ServerPid()), unsigned(rig.Port()),
        options.agentProgram ? "program" : "in this process",
        static_cast<long long>(options.agentProgram ? rig.AgentPid() : ::getpid()));
    // The server saves its queue documents and results durably: the disk under the folder
    // (TMPDIR) is part of every figure.
    Report("folders in %s\n\n", path.toLocal8Bit().constData());
    const bool ok = Bench(&rig, options).Run();
    rig.Stop();
    return ok ? 0 : 1;
}

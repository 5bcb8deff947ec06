// The console's task lists at farm scale, offscreen, both lists shown side by side.
//
//   burst  5,000 tasks queued, then assigned, rendered and completed, posted from a "network"
//          thread at a steady pace and applied through the console's EventDispatcher. Twice in
//          one run: "per-event" posts every call to the GUI thread on its own (a stand-in that
//          does exactly what the console's thread switch did before batching), "batched" goes
//          through the dispatcher's own thread switch. Figures: CPU seconds of the GUI thread,
//          wall time, repaints of each table. Goal: batched <= 1/4 of per-event.
//   clear  Clear completed on 20,000 finished rows; one destroy request per task must still
//          go out. Goal: under 200 ms.
//   rss    Resident memory before 20,000 tasks arrive (through the dispatcher), at their peak
//          and after Clear completed. Goal: after within 20% of before.
//
// Usage: ConsoleBurstBench [burst|clear|rss|burst-batched]... (no argument: rss, clear, burst;
// rss first, so that it starts from a fresh process). BENCH_HIDDEN=1 keeps the window hidden,
// which leaves the cost of applying the events without any painting. Figures only; never part
// of the pass/fail tests.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "NetMonitor/EventDispatcher.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskCommandSink.h"
#include "NetWidgets/TaskListWidget.h"

using fhnr::EventDispatcher;
using fhnr::TaskListWidget;
using fhnr::Uuid;

namespace {

constexpr int kBurstTasks = 5000;
constexpr int kBigListTasks = 20000;
constexpr int kEventsPerTick = 10;  // posted every millisecond: about 10,000 events a second
constexpr int kProgressEventsPerTask = 2;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Heap figures of the C library: bytes in use and bytes free but kept.
QString HeapFigures() {
    const struct mallinfo2 info = mallinfo2();
    return QStringLiteral("heap in use %1 MiB, free kept %2 MiB, mmapped %3 MiB")
        .arg(double(info.uordblks) / 1048576.0, 0, 'f', 1)
        .arg(double(info.fordblks) / 1048576.0, 0, 'f', 1)
        .arg(double(info.hblkhd) / 1048576.0, 0, 'f', 1);
}

double ResidentMiB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2) return 0;
    return double(fields[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Counts the paint events a table's viewport receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The two lists of the console, configured as its main window configures them, side by side.
struct ConsoleLists {
    QWidget window;
    TaskListWidget* active;
    TaskListWidget* finished;
    PaintCounter activePaints;
    PaintCounter finishedPaints;
    EventDispatcher dispatcher;

    ConsoleLists() {
        auto* layout = new QHBoxLayout(&window);
        active = new TaskListWidget(false, &window, {TaskListWidget::DestinationColumn});
        for (int status :
             {TaskListWidget::Finished, TaskListWidget::Cancelled, TaskListWidget::Failed})
            active->ExcludeStatus(status);
        finished = new TaskListWidget(true, &window, {TaskListWidget::ProgressColumn});
        for (TaskListWidget* list : {active, finished}) {
            list->SetHighlightMode(TaskListWidget::NoHighlight);
            list->SetCurrentUser(QStringLiteral("ServerAdmin"));
            layout->addWidget(list);
        }
        active->Table()->viewport()->installEventFilter(&activePaints);
        finished->Table()->viewport()->installEventFilter(&finishedPaints);
        dispatcher.SetActiveTaskList(active);
        dispatcher.SetFinishedTaskList(finished);
        window.resize(1600, 700);
        if (qEnvironmentVariableIsEmpty("BENCH_HIDDEN")) window.show();
        QApplication::processEvents();
    }
};

// What the console's thread switch did before batching: every call is its own queued call.
class PerEventSwitcher : public ITaskListener {
public:
    explicit PerEventSwitcher(QObject* target) : m_target(target) {}
    void TaskCreated(Uuid t, Uuid s, QString d, QString dest, QString o) override {
        QMetaObject::invokeMethod(m_target, "TaskCreated", Qt::AutoConnection, Q_ARG(fhnr::Uuid, t),
                                  Q_ARG(fhnr::Uuid, s), Q_ARG(QString, d), Q_ARG(QString, dest),
                                  Q_ARG(QString, o));
    }
    void TaskAssigned(Uuid t, QString agent, QString start) override {
        QMetaObject::invokeMethod(m_target, "TaskAssigned", Qt::AutoConnection,
                                  Q_ARG(fhnr::Uuid, t), Q_ARG(QString, agent),
                                  Q_ARG(QString, start));
    }
    void TaskActive(Uuid t) override {
        QMetaObject::invokeMethod(m_target, "TaskActive", Qt::AutoConnection, Q_ARG(fhnr::Uuid, t));
    }
    void TaskProgressUpdate(Uuid t, int p) override {
        QMetaObject::invokeMethod(m_target, "TaskProgressUpdate", Qt::AutoConnection,
                                  Q_ARG(fhnr::Uuid, t), Q_ARG(int, p));
    }
    void TaskComplete(Uuid t, unsigned int ms) override {
        QMetaObject::invokeMethod(m_target, "TaskComplete", Qt::AutoConnection,
                                  Q_ARG(fhnr::Uuid, t), Q_ARG(unsigned int, ms));
    }
    void TaskDestroyed(Uuid) override {}
    void TaskQueuing(Uuid) override {}
    void TaskStopped(Uuid) override {}
    void TaskCancelled(Uuid) override {}
    void TaskStarting(Uuid) override {}
    void TaskFailed(Uuid, unsigned int, QString) override {}
    void TaskWarning(Uuid, int) override {}
    void TaskResultReceived(Uuid, unsigned int, QString) override {}
    void TaskOrderSwapped(Uuid, Uuid) override {}
    void CompletedTaskRestored(Uuid, Uuid, QString) override {}

private:
    QObject* m_target;
};

// The server's side of a burst: every task queued, then each one assigned, started, two
// progress reports and completed; kEventsPerTick calls every millisecond.
void RunServerBurst(ITaskListener* listener, const std::vector<Uuid>& ids, const Uuid& session) {
    int sent = 0;
    auto pace = [&sent] {
        if (++sent % kEventsPerTick == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        listener->TaskCreated(ids[i], session, QStringLiteral("frame_%1").arg(i),
                              QStringLiteral("/out/frame_%1.png").arg(i),
                              QStringLiteral("artist@studio:ws%1").arg(i % 12));
        pace();
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        listener->TaskAssigned(ids[i], QStringLiteral("node%1").arg(i % 8),
                               QStringLiteral("17/12/26 09:00:00"));
        pace();
        listener->TaskActive(ids[i]);
        pace();
        for (int p = 1; p <= kProgressEventsPerTask; ++p) {
            listener->TaskProgressUpdate(ids[i], p * 100 / (kProgressEventsPerTask + 1));
            pace();
        }
        listener->TaskComplete(ids[i], 1000u + unsigned(i));
        pace();
    }
}

std::vector<Uuid> NewIds(int n) {
    std::vector<Uuid> ids(static_cast<std::size_t>(n));
    for (Uuid& id : ids) id = Uuid::createUuid();
    return ids;
}

// Every task in the finished list exactly once, none left in the active list.
bool AllFinishedOnce(const ConsoleLists& lists, const std::vector<Uuid>& ids) {
    if (lists.active->GetTaskCount() != 0) return false;
    if (lists.finished->GetTaskCount() != int(ids.size())) return false;
    std::set<Uuid> seen;
    for (int row = 0; row < lists.finished->GetTaskCount(); ++row)
        seen.insert(lists.finished->GetTaskIDAt(row));
    for (const Uuid& id : ids) {
        if (!seen.count(id) || lists.finished->GetTaskStatus(id) != TaskListWidget::Finished)
            return false;
    }
    return true;
}

// Runs the GUI event loop until done() holds (checked every 5 ms).
void RunUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    check.start(5);
    loop.exec();
    QApplication::processEvents();
}

struct BurstFigures {
    double cpu = 0;
    double wall = 0;
    int activePaints = 0;
    int finishedPaints = 0;
    bool complete = false;
};

BurstFigures MeasureBurst(bool perEvent) {
    ConsoleLists lists;
    PerEventSwitcher legacy(&lists.dispatcher);
    ITaskListener* listener = perEvent ? static_cast<ITaskListener*>(&legacy)
                                       : static_cast<ITaskListener*>(lists.dispatcher.Switcher());
    const std::vector<Uuid> ids = NewIds(kBurstTasks);
    const Uuid session = Uuid::createUuid();
    lists.activePaints.paints = lists.finishedPaints.paints = 0;

    std::atomic<bool> sent{false};
    const double cpuStart = ThreadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    std::thread network([&] {
        RunServerBurst(listener, ids, session);
        sent = true;
    });
    RunUntil([&] {
        return sent && lists.active->GetTaskCount() == 0 &&
               lists.finished->GetTaskCount() == kBurstTasks;
    });
    network.join();
    QApplication::processEvents();  // the last repaint is part of the cost

    BurstFigures figures;
    figures.cpu = ThreadCpuSeconds() - cpuStart;
    figures.wall = double(wall.elapsed()) / 1000.0;
    figures.activePaints = lists.activePaints.paints;
    figures.finishedPaints = lists.finishedPaints.paints;
    figures.complete = AllFinishedOnce(lists, ids);
    return figures;
}

void PrintBurst(const char* name, const BurstFigures& f) {
    std::printf(
        "burst %-9s  gui cpu %6.3f s  wall %6.3f s  paints active %5d finished %5d"
        "  all tasks once: %s\n",
        name, f.cpu, f.wall, f.activePaints, f.finishedPaints, f.complete ? "yes" : "NO");
}

void BenchBurst() {
    const BurstFigures before = MeasureBurst(true);
    const BurstFigures after = MeasureBurst(false);
    std::printf("burst: %d tasks, %d events\n", kBurstTasks,
                kBurstTasks * (4 + kProgressEventsPerTask));
    PrintBurst("per-event", before);
    PrintBurst("batched", after);
    std::printf("burst cpu ratio batched/per-event: %.3f (goal <= 0.25)\n",
                before.cpu > 0 ? after.cpu / before.cpu : 0.0);
}

// Counts the destroy requests Clear completed sends.
class CountingSink : public fhnr::TaskCommandSink {
public:
    int destroyed = 0;
    bool HasSession(const Uuid&) override { return true; }
    void CancelTask(const Uuid&, const Uuid&) override {}
    void CancelTasks(const Uuid&, const std::vector<Uuid>&) override {}
    void DestroyTask(const Uuid&, const Uuid&) override { ++destroyed; }
    void DestroyTasks(const Uuid&, const std::vector<Uuid>& ids) override {
        destroyed += int(ids.size());
    }
    void PauseTask(const Uuid&, bool) override {}
    void SwapTasks(const Uuid&, const Uuid&) override {}
};

void FillFinished(TaskListWidget* list, const std::vector<Uuid>& ids, const Uuid& session) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        list->AddTask(ids[i], session, QStringLiteral("frame_%1").arg(i),
                      QStringLiteral("/out/frame_%1.png").arg(i),
                      QStringLiteral("artist@studio:ws%1").arg(i % 12), TaskListWidget::Finished,
                      -1);
        list->SetTaskAgent(ids[i], QStringLiteral("node%1").arg(i % 8));
        list->SetTaskRenderTime(ids[i], 1000u + unsigned(i));
    }
}

void BenchClear() {
    ConsoleLists lists;
    auto sink = std::make_unique<CountingSink>();
    CountingSink* counter = sink.get();
    lists.finished->SetCommandSink(std::move(sink));
    FillFinished(lists.finished, NewIds(kBigListTasks), Uuid::createUuid());
    QApplication::processEvents();
    QElapsedTimer timer;
    timer.start();
    const double cpuStart = ThreadCpuSeconds();
    lists.finished->OnClearButtonClicked();
    QApplication::processEvents();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    const double cpuMs = (ThreadCpuSeconds() - cpuStart) * 1000.0;
    std::printf("clear completed: %d rows in %.1f ms (cpu %.1f ms; goal < 200), %d destroy "
                "requests, %d rows left\n",
                kBigListTasks, ms, cpuMs, counter->destroyed, lists.finished->GetTaskCount());
}

void BenchResident() {
    ConsoleLists lists;
    lists.finished->SetCommandSink(std::make_unique<CountingSink>());
    // Warm up: paint a first burst and clear it, so that fonts, paint buffers and Qt's own
    // caches count as the baseline, as in a console that has been running for a while.
    {
        const std::vector<Uuid> warm = NewIds(200);
        const Uuid session = Uuid::createUuid();
        std::thread([&] { RunServerBurst(lists.dispatcher.Switcher(), warm, session); }).join();
        RunUntil([&] { return lists.finished->GetTaskCount() == int(warm.size()); });
        lists.finished->OnClearButtonClicked();
        QApplication::processEvents();
    }
    const double before = ResidentMiB();
    const QString heapBefore = HeapFigures();
    const std::vector<Uuid> ids = NewIds(kBigListTasks);
    const Uuid session = Uuid::createUuid();
    std::thread network([&] {
        // Unpaced: memory, not time, is measured here.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            lists.dispatcher.Switcher()->TaskCreated(
                ids[i], session, QStringLiteral("frame_%1").arg(i),
                QStringLiteral("/out/frame_%1.png").arg(i),
                QStringLiteral("artist@studio:ws%1").arg(i % 12));
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            lists.dispatcher.Switcher()->TaskAssigned(ids[i], QStringLiteral("node%1").arg(i % 8),
                                                      QStringLiteral("17/12/26 09:00:00"));
            lists.dispatcher.Switcher()->TaskComplete(ids[i], 1000u + unsigned(i));
        }
    });
    RunUntil([&] { return lists.finished->GetTaskCount() == kBigListTasks; });
    network.join();
    const double peak = ResidentMiB();
    lists.finished->OnClearButtonClicked();
    QApplication::processEvents();
    const double after = ResidentMiB();
    std::printf("rss: before: %s\nrss: after:  %s\n", qPrintable(heapBefore),
                qPrintable(HeapFigures()));
    std::printf(
        "rss: before %.1f MiB, with %d rows %.1f MiB, after Clear completed %.1f MiB "
        "(%.0f%% of before; goal <= 120%%)\n",
        before, kBigListTasks, peak, after, before > 0 ? 100.0 * after / before : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qRegisterMetaType<fhnr::Uuid>("fhnr::Uuid");
    QStringList parts = app.arguments().mid(1);
    if (parts.isEmpty())
        parts = {QStringLiteral("rss"), QStringLiteral("clear"), QStringLiteral("burst")};
    for (const QString& part : parts) {
        if (part == QLatin1String("rss"))
            BenchResident();
        else if (part == QLatin1String("clear"))
            BenchClear();
        else if (part == QLatin1String("burst"))
            BenchBurst();
        else if (part == QLatin1String("burst-batched"))  // one half alone, for profiling
            PrintBurst("batched", MeasureBurst(false));
        else
            std::fprintf(stderr, "unknown part %s (burst, clear or rss)\n", qPrintable(part));
    }
    return 0;
}

// Task list speed, offscreen, with the list shown so that repaints are paid for.
// Goals: at least 50,000 progress events per second on a list of 10,000 rows; a refresh of
// 10,000 finished tasks (clear, add, agent and render time per task) in under 1 s; the agent's
// cost per task the same with 1,000 and 50,000 earlier rows.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <vector>

#include "NetWidgets/TaskListWidget.h"

using fhnr::TaskListWidget;
using fhnr::Uuid;

namespace {

constexpr int kRows = 10000;
constexpr int kEvents = 100000;
constexpr int kEventsPerRepaint = 1000;  // the GUI thread gets back to its event loop this often

std::vector<Uuid> Ids(int n) {
    std::vector<Uuid> ids(n);
    for (Uuid& id : ids) id = Uuid::createUuid();
    return ids;
}

void BM_ProgressEvents(benchmark::State& state) {
    TaskListWidget list(false);
    list.resize(1000, 600);
    list.show();
    const std::vector<Uuid> ids = Ids(kRows);
    const Uuid session = Uuid::createUuid();
    for (int i = 0; i < kRows; ++i) {
        list.AddTask(ids[i], session, QStringLiteral("frame_%1").arg(i), QString(),
                     QStringLiteral("admin@farm:ws1"), TaskListWidget::Rendering, -1);
    }
    QApplication::processEvents();
    for (auto _ : state) {
        for (int e = 0; e < kEvents; ++e) {
            // Spread over the table, with a share on the rows in view.
            const int row = (e % 4 == 0) ? (e / 4) % 20 : (e * 7919) % kRows;
            list.SetTaskProgress(ids[row], e % 101);
            if (e % kEventsPerRepaint == 0) QApplication::processEvents();
        }
        QApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ProgressEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RefreshFinishedTasks(benchmark::State& state) {
    TaskListWidget list(true, nullptr, {TaskListWidget::ProgressColumn});
    list.SetHighlightMode(TaskListWidget::NoHighlight);
    list.resize(1000, 600);
    list.show();
    const std::vector<Uuid> ids = Ids(kRows);
    const Uuid session = Uuid::createUuid();
    for (auto _ : state) {
        list.Clear();
        for (int i = 0; i < kRows; ++i) {
            list.AddTask(ids[i], session, QStringLiteral("frame_%1").arg(i),
                         QStringLiteral("/out/%1.png").arg(i), QStringLiteral("admin@farm:ws1"),
                         TaskListWidget::Finished, -1);
            list.SetTaskAgent(ids[i], QStringLiteral("node%1").arg(i % 16));
            list.SetTaskRenderTime(ids[i], quint32(i) * 1000u);
        }
        QApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RefreshFinishedTasks)->Unit(benchmark::kMillisecond)->Iterations(3);

// The console's active list: tasks finish roughly in queue order and leave the list.
void BM_FinishActiveTasks(benchmark::State& state) {
    const std::vector<Uuid> ids = Ids(kRows);
    const Uuid session = Uuid::createUuid();
    for (auto _ : state) {
        state.PauseTiming();
        TaskListWidget list(false, nullptr, {TaskListWidget::DestinationColumn});
        for (int status :
             {TaskListWidget::Finished, TaskListWidget::Cancelled, TaskListWidget::Failed})
            list.ExcludeStatus(status);
        list.resize(1000, 600);
        list.show();
        for (int i = 0; i < kRows; ++i) {
            list.AddTask(ids[i], session, QStringLiteral("frame_%1").arg(i), QString(),
                         QStringLiteral("admin@farm:ws1"), TaskListWidget::Queuing, -1);
        }
        QApplication::processEvents();
        state.ResumeTiming();
        for (int i = 0; i < kRows; ++i) {
            list.SetTaskStatus(ids[i], TaskListWidget::Rendering);
            list.SetTaskStatus(ids[i], TaskListWidget::Finished);
            if (i % kEventsPerRepaint == 0) QApplication::processEvents();
        }
        QApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_FinishActiveTasks)->Unit(benchmark::kMillisecond)->Iterations(2);

// The agent's list: every task is a new row at the top that starts, makes progress and
// finishes, while the rows of earlier tasks stay; applied in batches of kTasksPerBatch tasks
// as the agent's window applies them. The argument is the number of rows already listed:
// the cost per task should not grow with it.
void BM_AgentTaskAtTheTop(benchmark::State& state) {
    constexpr int kTasksPerBatch = 16;
    constexpr int kTasks = 2000;
    TaskListWidget list(true, nullptr,
                        {TaskListWidget::AgentColumn, TaskListWidget::RenderInformationColumn,
                         TaskListWidget::DestinationColumn});
    list.SetHighlightMode(TaskListWidget::NoHighlight);
    list.resize(880, 420);
    list.show();
    const Uuid session = Uuid::createUuid();
    for (int i = 0; i < int(state.range(0)); ++i)
        list.AddTask(Uuid::createUuid(), session, QStringLiteral("frame_%1").arg(i), QString(),
                     QStringLiteral("admin@farm:ws1"), TaskListWidget::Finished, 0);
    QApplication::processEvents();
    const std::vector<Uuid> ids = Ids(kTasks);
    for (auto _ : state) {
        for (int i = 0; i < kTasks; ++i) {
            if (i % kTasksPerBatch == 0) list.BeginBatch();
            list.AddTask(ids[i], session, QStringLiteral("frame_%1").arg(i), QString(),
                         QStringLiteral("admin@farm:ws1"), TaskListWidget::Starting, 0);
            list.SetTaskStatus(ids[i], TaskListWidget::Rendering);
            list.SetTaskProgress(ids[i], 100);
            list.SetTaskStatus(ids[i], TaskListWidget::Finished);
            if (i % kTasksPerBatch == kTasksPerBatch - 1) {
                list.EndBatch();
                QApplication::processEvents();
            }
        }
        state.PauseTiming();
        for (const Uuid& id : ids) list.RemoveTask(id);
        QApplication::processEvents();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_AgentTaskAtTheTop)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Costs of the job queues as the queue grows: building a queue document, one queued task
// including its durable save, and one pass of the scheduler that starts nothing. Each runs
// over a fake server object (tests/NetServerJobs/FakeJobServer.h), so only the queue code is
// measured. Saving cost should grow no faster than linearly with the number of queued jobs.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "FakeJobServer.h"
#include "NetServer/Job.h"
#include "NetServer/SS_Scheduler.h"
#include "NetServer/ServerQueue.h"

namespace {

// A queue with `count` paused jobs of one session.
struct FilledQueue {
    explicit FilledQueue(int count, bool save) : server(dir.path()), queue(&server) {
        server.saveQueues = false;
        for (int i = 0; i < count; ++i) Add(true);
        server.saveQueues = save;
    }
    fhnr::Uuid Add(bool paused) {
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        server.AddTask(session, task);
        queue.ExecuteTask(session, task, paused, QStringLiteral("NodeAgent|frame"));
        return task;
    }
    QTemporaryDir dir;
    FakeJobServer server;
    ServerQueue queue;
    fhnr::Uuid session = fhnr::Uuid::createUuid();
};

void BM_BuildActiveDocument(benchmark::State& state) {
    FilledQueue filled(static_cast<int>(state.range(0)), false);
    for (auto _ : state) benchmark::DoNotOptimize(filled.queue.BuildActiveDocument());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildActiveDocument)->RangeMultiplier(10)->Range(10, 10000)->Complexity();

// One queued task and the save that puts it on disk (then removed again, unsaved).
void BM_ExecuteTaskSaved(benchmark::State& state) {
    FilledQueue filled(static_cast<int>(state.range(0)), true);
    for (auto _ : state) {
        const fhnr::Uuid task = filled.Add(true);
        filled.queue.FlushSaves();
        state.PauseTiming();
        filled.server.saveQueues = false;
        delete filled.queue.RemovePending(task);
        filled.server.saveQueues = true;
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExecuteTaskSaved)->RangeMultiplier(10)->Range(10, 10000)->Complexity()
    ->Unit(benchmark::kMillisecond);

// One task's road through the queues as the scheduler and an executor drive it (queued,
// started once its queueing is on disk, completed) beside a completed queue of N finished
// jobs: what a farm pays per task once many tasks have finished. Goal: flat in N.
void BM_TaskRoadBesideCompletedQueue(benchmark::State& state) {
    FilledQueue filled(0, false);
    for (int i = 0; i < state.range(0); ++i) {
        Job* job = filled.queue.FindPendingJob(filled.Add(true));
        filled.queue.ActivateJob(job);
        job->SetStatus(JobStatus::Active);
        job->Complete();
        filled.queue.CompleteJob(job);
    }
    filled.server.saveQueues = true;
    filled.queue.Save(1);
    for (auto _ : state) {
        Job* job = filled.queue.FindPendingJob(filled.Add(false));
        filled.queue.ActivateJob(job);
        filled.queue.WaitSaved(job->m_queuedAtChange);
        job->SetStatus(JobStatus::Active);
        job->Complete();
        filled.queue.CompleteJob(job);
    }
    filled.queue.FlushSaves();
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TaskRoadBesideCompletedQueue)->Arg(0)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// A pass over a queue whose jobs are all paused: the scheduler passes them over.
void BM_SchedulerPassOverPausedJobs(benchmark::State& state) {
    FilledQueue filled(static_cast<int>(state.range(0)), false);
    SS_Scheduler scheduler(&filled.queue);
    for (auto _ : state) benchmark::DoNotOptimize(scheduler.RunPass());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SchedulerPassOverPausedJobs)->RangeMultiplier(10)->Range(10, 10000)->Complexity();

}  // namespace

BENCHMARK_MAIN();

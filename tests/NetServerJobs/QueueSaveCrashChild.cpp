// Queues, runs and completes tasks in a loop over the queue documents in the folder given as
// its argument, printing each task's id once the queue has reported the task's details (what
// tells a client its task is queued). A test kills it at an arbitrary moment and checks that
// every printed task survived.
#include <cstdio>

#include "FakeJobServer.h"
#include "NetServer/Job.h"
#include "NetServer/ServerQueue.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FakeJobServer server(QString::fromLocal8Bit(argv[1]));
    ServerQueue queue(&server);
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    for (unsigned round = 0;; ++round) {
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        server.AddTask(session, task);
        queue.ExecuteTask(session, task, false, QStringLiteral("NodeAgent"));
        TaskDetails details;
        queue.GetTaskDetails(task, &details);
        std::printf("%s\n", task.toString().toLatin1().constData());
        std::fflush(stdout);

        // Run the oldest waiting job; finish, return or cancel the running ones in turn.
        if (Job* next = queue.NextPendingJob()) {
            queue.ActivateJob(next);
            next->SetStatus(JobStatus::Active);
        }
        for (Job* job : queue.ActiveQueue().Jobs()) {
            switch ((round + job->m_taskID.data()[0]) % 4) {
            case 0: job->Complete(); queue.CompleteJob(job); break;
            case 1: job->SetStatus(JobStatus::Pending); queue.ResubmitJob(job); break;
            case 2: job->SetFailed(1, QStringLiteral("no luck")); queue.CompleteJob(job); break;
            default: break;
            }
        }
        if (round % 7 == 3) {
            if (Job* waiting = queue.NextPendingJob()) queue.CancelTask(session, waiting->m_taskID);
        }
    }
}

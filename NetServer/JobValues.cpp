/*
 * Turns a snapshot of a job into the TaskDetails record for the place the job is held in. The
 * place decides which fields are filled and how the status is read; the others keep their
 * TaskDetails defaults.
 */
#include "NetServer/JobValues.h"

namespace {

// Any status but Completed and Cancelled counts as a failure here, even Pending.
TaskDetails::Status FinishedStatus(JobStatus status) {
    switch (status) {
    case JobStatus::Completed: return TaskDetails::Completed;
    case JobStatus::Cancelled: return TaskDetails::Cancelled;
    default: return TaskDetails::Failed;
    }
}

}  // namespace

TaskDetails DetailsOf(const JobValues& job, JobPlace place) {
    TaskDetails details;
    details.taskID = job.taskID;
    details.sessionID = job.sessionID;
    details.description = job.options;
    details.startTime = job.startTime;
    switch (place) {
    case JobPlace::Active:
        details.errorCode = job.errorCode;
        details.errorMessage = job.errorMessage;
        // A job whose run has not begun yet, or has ended, still waits as far as anyone knows.
        if (job.running) {
            // The agent is named only during a run.
            details.agent = job.agentName;
            details.status = TaskDetails::Active;
        }
        break;
    case JobPlace::Pending:
        details.agent = job.agentName;
        // Only Paused is told apart; a job here with status Active still reads as Pending.
        details.status =
            job.status == JobStatus::Paused ? TaskDetails::Paused : TaskDetails::Pending;
        break;
    case JobPlace::Completed:
        details.renderTime = job.renderTime;
        details.agent = job.agentName;
        details.errorCode = job.errorCode;
        details.errorMessage = job.errorMessage;
        details.status = FinishedStatus(job.status);
        break;
    }
    return details;
}

// JobStatus: where a job stands as the server sees it.
//
// Completed, Cancelled, Failed and Dropped are terminal: the first of them that a job
// reaches stays (later reports are ignored). Dropped marks a job taken from its agent
// because its task is being destroyed; its executor discards the job.
#pragma once

#include <QString>

enum class JobStatus {
    Pending = 0,    // waiting in the pending queue
    Paused = 1,     // waiting, not to be scheduled
    Active = 2,     // sent to an agent
    Completed = 3,  // the agent completed it
    Cancelled = 4,  // cancelled by a client or the agent
    Failed = 5,     // agent error, connection lost, send failed, or no agent of its type
    Dropped = 6,    // taken from its agent because its task is being destroyed
};

// The name of values 0 to 5; any other value, Dropped included, gives "<unknown>".
QString JobStatusName(JobStatus status);

// True for Completed, Cancelled, Failed and Dropped.
inline bool IsTerminalJobStatus(JobStatus status) {
    return status == JobStatus::Completed || status == JobStatus::Cancelled ||
           status == JobStatus::Failed || status == JobStatus::Dropped;
}

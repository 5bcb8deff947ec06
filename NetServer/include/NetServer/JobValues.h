// JobValues: an immutable copy of what the task lists and the queue documents show of a job.
//
// A Job hands out the same copy (Job::Values) until one of these values changes. So a picture
// of every queue, taken under the server lock, costs one shared pointer per job, and all that
// is made from it (TaskDetails, document texts) is made after the lock is released; whoever
// keeps texts made from a job knows them still valid while the job hands out the same copy.
//
// Where a job is decides what is shown of it (JobPlace): DetailsOf is the one place that says
// what each queue shows.
#pragma once

#include <QString>
#include <memory>

#include "NetServer/JobStatus.h"
#include "NetServer/TaskDetails.h"
#include "fhnr/Uuid.h"

struct JobValues {
    fhnr::Uuid taskID;
    fhnr::Uuid sessionID;
    JobStatus status = JobStatus::Pending;
    bool running = false;  // an agent connection executes it
    QString options;       // the execute request's text
    QString startTime;
    QString agentName;
    int errorCode = 0;
    QString errorMessage;
    int renderTime = 0;  // milliseconds
    QString type;        // the task's type as the session store gives it
};

// The queue a job is in.
enum class JobPlace { Active, Pending, Completed };

// One job of a picture of the queues.
struct PlacedJob {
    std::shared_ptr<const JobValues> values;
    JobPlace place = JobPlace::Pending;
};

// The TaskDetails the lists and documents show for a job in that queue. Progress and warning
// stay 0: they are the session store's (the task list adds them for running jobs).
TaskDetails DetailsOf(const JobValues& job, JobPlace place);

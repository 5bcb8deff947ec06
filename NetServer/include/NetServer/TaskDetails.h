// TaskDetails: the summary record of one task that task lists, queue documents and the task
// text record are made from. A plain value, copied member by member.
//
// Note that Status orders Failed and Cancelled the other way round from JobStatus; the two are
// never converted into each other by value.
#pragma once

#include <QString>

#include "fhnr/Uuid.h"

struct TaskDetails {
    enum Status {
        Pending = 0,    // "#Status@Pending"
        Paused = 1,     // "#Status@Paused"
        Active = 2,     // "#Status@Running"
        Completed = 3,  // "#Status@Completed"
        Failed = 4,     // "#Status@Failed"
        Cancelled = 5,  // "#Status@Cancelled"
    };

    fhnr::Uuid taskID;
    fhnr::Uuid sessionID;
    QString agent;
    QString description;
    float progress = 0.0f;
    int warning = 0;
    int renderTime = 0;  // milliseconds
    QString startTime;   // dd/MM/yy hh:mm:ss
    int errorCode = 0;
    QString errorMessage;
    Status status = Pending;
};

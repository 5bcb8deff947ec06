// fhnr::ITaskList: per-task queries on a list of render tasks, keyed by task id.
// Implemented by fhnr::TaskListWidget; called on the thread that owns the list (GUI).
#pragma once

#include <QString>

#include "fhnr/Uuid.h"

namespace fhnr {

class ITaskList {
public:
    // Session id of the task; the null id when the task is not listed.
    virtual Uuid GetTaskSessionID(const Uuid& taskID) const = 0;
    virtual QString GetTaskDescription(const Uuid& taskID) const = 0;
    // Display state (TaskListWidget::TaskStatus); Unknown when the task is not listed.
    virtual int GetTaskStatus(const Uuid& taskID) const = 0;
    virtual QString GetTaskDestination(const Uuid& taskID) const = 0;
    // The whole owner text ("user@domain:computer"); empty when the task is not listed.
    virtual QString GetTaskOwner(const Uuid& taskID) const = 0;
    virtual ~ITaskList() = default;
};

}  // namespace fhnr

// Table items of the task list and the agents table.
//
// fhnr::UuidTableWidgetItem holds an id and shows its text ("None" for the null id).
// fhnr::StatusTableWidgetItem holds a task display state and shows its word; its UserRole
// data is the task's warning level and its tool tip the time of the last progress update.
// Both are owned by the table they are placed in. GUI thread only.
#pragma once

#include <QTableWidgetItem>

#include "fhnr/Uuid.h"

namespace fhnr {

class UuidTableWidgetItem : public QTableWidgetItem {
public:
    explicit UuidTableWidgetItem(const Uuid& id = Uuid());

    Uuid GetUuid() const { return m_uuid; }
    // Also sets the text: "None" for the null id, else the id's text form.
    void SetUuid(const Uuid& id);

    QTableWidgetItem* clone() const override;

private:
    Uuid m_uuid;
};

class StatusTableWidgetItem : public QTableWidgetItem {
public:
    explicit StatusTableWidgetItem(int status);

    int GetStatus() const { return m_status; }
    // Also sets the text to the status word (translated in the context "TaskListWidget").
    void SetStatus(int status);

    // The translated word for a display state; "Unknown" for codes outside 0..10.
    static QString StatusText(int status);

    QTableWidgetItem* clone() const override;

private:
    int m_status;
};

}  // namespace fhnr

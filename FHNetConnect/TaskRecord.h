// The task text record the server sends in INFO_TASK_DETAILS: "#Key@Value" items back to back.
//
// Values escape '%', '#' and '@' as "%25", "%23" and "%40"; the parser splits on the raw
// separators and unescapes each value, so a hostile value can neither add an item nor change
// another one. Pure functions, thread-safe.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include "fhnr/EventProperties.h"

namespace fhnr {

// The description of the record that ends a full task list.
extern const char* const kTaskListTerminator;  // "LastTask|NullTerminator|RefreshingTasks"

QString EscapeRecordValue(const QString& value);
QString UnescapeRecordValue(const QString& value);

// The items of a record in order (keys as sent, values unescaped). Text before the first '#'
// and items without '@' are skipped.
QList<QPair<QString, QString>> SplitTaskRecord(const QString& record);

// Fills the details properties from a record: "Description", "Status", "StartTime", "Agent"
// and "ErrorMessage" as text; "Progress" as float; "RenderTime", "WarningLevel" (item
// "Warning") and "ErrorCode" as unsigned. A number that does not parse leaves its key absent.
void TaskRecordToProperties(const QString& record, EventProperties* properties);

}  // namespace fhnr

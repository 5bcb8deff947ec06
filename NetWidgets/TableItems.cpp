/*
 * Table cells that keep a typed value, an id or a status code, next to the text shown for it. The
 * setters change value and text together, so the two stay in step. Code that needs the value need
 * not parse the cell text.
 */
#include "NetWidgets/TableItems.h"

#include <QCoreApplication>

namespace fhnr {

UuidTableWidgetItem::UuidTableWidgetItem(const Uuid& id)
    : QTableWidgetItem(QTableWidgetItem::Type) {
    SetUuid(id);
}

void UuidTableWidgetItem::SetUuid(const Uuid& id) {
    m_uuid = id;
    setText(id.isNull() ? QStringLiteral("None") : id.toWString());
}

QTableWidgetItem* UuidTableWidgetItem::clone() const {
    // Copying through the derived class keeps m_uuid, which a plain QTableWidgetItem copy would
    // lose.
    return new UuidTableWidgetItem(*this);
}

StatusTableWidgetItem::StatusTableWidgetItem(int status)
    : QTableWidgetItem(QTableWidgetItem::Type) {
    SetStatus(status);
}

void StatusTableWidgetItem::SetStatus(int status) {
    m_status = status;
    setText(StatusText(status));
}

QString StatusTableWidgetItem::StatusText(int status) {
    // Indexed by TaskListWidget::TaskStatus; the last word also covers unknown codes.
    static const char* const kWords[] = {
        QT_TRANSLATE_NOOP("TaskListWidget", "Queuing..."),
        QT_TRANSLATE_NOOP("TaskListWidget", "Stopping..."),
        QT_TRANSLATE_NOOP("TaskListWidget", "Stopped"),
        QT_TRANSLATE_NOOP("TaskListWidget", "Cancelling..."),
        QT_TRANSLATE_NOOP("TaskListWidget", "Cancelled"),
        QT_TRANSLATE_NOOP("TaskListWidget", "Starting..."),
        QT_TRANSLATE_NOOP("TaskListWidget", "Rendering..."),
        QT_TRANSLATE_NOOP("TaskListWidget", "Finished"),
        QT_TRANSLATE_NOOP("TaskListWidget", "Failed"),
        QT_TRANSLATE_NOOP("TaskListWidget", "Deleting..."),
        QT_TRANSLATE_NOOP("TaskListWidget", "Unknown"),
    };
    // Eleven words make kUnknown 10. Status 3 gives "Cancelling...", while -1, 10 and 42 all give
    // "Unknown".
    constexpr int kUnknown = int(sizeof(kWords) / sizeof(kWords[0])) - 1;
    const int index = (status >= 0 && status < kUnknown) ? status : kUnknown;
    // Translated at the time of the call, so a cell keeps its old language until its status is set
    // again.
    return QCoreApplication::translate("TaskListWidget", kWords[index]);
}

QTableWidgetItem* StatusTableWidgetItem::clone() const {
    return new StatusTableWidgetItem(*this);
}

}  // namespace fhnr

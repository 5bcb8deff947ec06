/*
 * A table that also announces gaining and losing keyboard focus as signals, after the normal focus
 * handling has run.
 */
#include "NetWidgets/TableWidget.h"

namespace fhnr {

TableWidget::TableWidget(QWidget* parent) : QTableWidget(parent) {}

void TableWidget::focusInEvent(QFocusEvent* event) {
    QTableWidget::focusInEvent(event);
    emit focusIn();
}

void TableWidget::focusOutEvent(QFocusEvent* event) {
    QTableWidget::focusOutEvent(event);
    emit focusOut();
}

}  // namespace fhnr

#include "NetWidgets/LogTextEdit.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QFocusEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

namespace fhnr {

LogTextEdit::LogTextEdit(QWidget* parent) : QTextEdit(parent), m_contextMenu(new QMenu(this)) {}

LogTextEdit::LogTextEdit(QMenu* menu, QWidget* parent) : QTextEdit(parent), m_contextMenu(menu) {}

LogTextEdit::LogTextEdit(const QList<QAction*>& actions, QWidget* parent)
    : QTextEdit(parent), m_contextMenu(new QMenu(this)) {
    m_contextMenu->addActions(actions);
}

void LogTextEdit::AppendWithTime(const QString& text) {
    // Log lines carry texts from the network (task descriptions, agent names, messages):
    // they are inserted as plain text, never interpreted as markup.
    const QString line =
        QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss - ")) + text;
    QScrollBar* scrollBar = verticalScrollBar();
    const bool atBottom = scrollBar->value() >= scrollBar->maximum();

    // The line takes the edit cursor's formats, which the caller set (setTextColor).
    const QTextCursor current = textCursor();
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (document()->isEmpty())
        cursor.setCharFormat(current.charFormat());
    else
        cursor.insertBlock(current.blockFormat(), current.charFormat());
    cursor.insertText(line);
    cursor.endEditBlock();

    if (atBottom) scrollBar->setValue(scrollBar->maximum());
}

void LogTextEdit::contextMenuEvent(QContextMenuEvent* event) {
    if (m_contextMenu) m_contextMenu->exec(event->globalPos());
    event->accept();
}

void LogTextEdit::focusOutEvent(QFocusEvent* event) {
    // Losing focus to our own pop-up menu must not grey out the selection and cursor.
    if (event->reason() == Qt::PopupFocusReason) {
        event->ignore();
        return;
    }
    QTextEdit::focusOutEvent(event);
}

}  // namespace fhnr

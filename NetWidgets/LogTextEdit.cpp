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

namespace {
constexpr qint64 kMsPerSecond = 1000;
}

QString LogTextEdit::TimePrefix() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now / kMsPerSecond != m_prefixSecond) {
        m_prefixSecond = now / kMsPerSecond;
        m_prefix = QDateTime::fromMSecsSinceEpoch(now).toString(QStringLiteral("hh:mm:ss - "));
    }
    return m_prefix;
}

bool LogTextEdit::AtBottom() const {
    const QScrollBar* scrollBar = verticalScrollBar();
    return scrollBar->value() >= scrollBar->maximum();
}

void LogTextEdit::ScrollToBottom() {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogTextEdit::AppendWithTime(const QString& text) {
    // Log lines carry texts from the network (task descriptions, agent names, messages):
    // they are inserted as plain text, never interpreted as markup.
    const QString line = TimePrefix() + text;
    const bool atBottom = m_appendDepth == 0 && AtBottom();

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

    if (atBottom) ScrollToBottom();
}

void LogTextEdit::BeginAppend() {
    if (m_appendDepth++ > 0) return;
    m_atBottomBeforeAppend = AtBottom();
    // The document lays out what changed when its outermost edit block ends.
    m_appendBlock = QTextCursor(document());
    m_appendBlock.beginEditBlock();
}

void LogTextEdit::EndAppend() {
    if (m_appendDepth == 0 || --m_appendDepth > 0) return;
    m_appendBlock.endEditBlock();
    m_appendBlock = QTextCursor();
    if (m_atBottomBeforeAppend) ScrollToBottom();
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

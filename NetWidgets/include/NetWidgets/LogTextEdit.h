// fhnr::LogTextEdit: the running log view of the console and the agent window.
//
// A text edit whose context menu is made of the owner's actions, which keeps its focused
// look while that menu is open, and which puts the time of day before every appended line.
// The text colour of a line is whatever the caller set before AppendWithTime.
// A menu the edit creates is its child; a menu passed in stays the caller's. GUI thread only.
#pragma once

#include <QList>
#include <QTextEdit>

class QAction;
class QMenu;

namespace fhnr {

class LogTextEdit : public QTextEdit {
    Q_OBJECT
public:
    explicit LogTextEdit(QWidget* parent = nullptr);
    LogTextEdit(QMenu* menu, QWidget* parent);
    LogTextEdit(const QList<QAction*>& actions, QWidget* parent);

    // Appends "hh:mm:ss - " + text as a new paragraph.
    void AppendWithTime(const QString& text);

    QMenu* ContextMenu() const { return m_contextMenu; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QMenu* m_contextMenu;
};

}  // namespace fhnr

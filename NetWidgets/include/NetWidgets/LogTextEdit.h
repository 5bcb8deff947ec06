// fhnr::LogTextEdit: the running log view of the console and the agent window.
//
// A text edit whose context menu is made of the owner's actions, which keeps its focused
// look while that menu is open, and which puts the time of day before every appended line.
// The text colour of a line is whatever the caller set before AppendWithTime. Lines appended
// between BeginAppend and EndAppend are laid out once, at the end, and a view that showed the
// last line before shows the last line after.
// A menu the edit creates is its child; a menu passed in stays the caller's. GUI thread only.
#pragma once

#include <QList>
#include <QString>
#include <QTextCursor>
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
    // Calls nest; every BeginAppend needs its EndAppend.
    void BeginAppend();
    void EndAppend();

    QMenu* ContextMenu() const { return m_contextMenu; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool AtBottom() const;
    void ScrollToBottom();
    // "hh:mm:ss - " of now; made once a second (the local time look-up is the costly part).
    QString TimePrefix();

    QMenu* m_contextMenu;
    int m_appendDepth = 0;
    bool m_atBottomBeforeAppend = false;
    QTextCursor m_appendBlock;  // holds the document's edit block during BeginAppend/EndAppend
    qint64 m_prefixSecond = -1;
    QString m_prefix;
};

}  // namespace fhnr

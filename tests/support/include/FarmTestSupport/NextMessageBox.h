// Answers the next message box that the code under test opens, so a test can drive a path that
// shows a real, modal QMessageBox: records its title, text and icon and closes it with its
// escape button (OK where that is the only one). Header only: the test program links Qt6::Widgets.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

namespace farmtest {

class NextMessageBox : public QObject {
public:
    // Watches from now on, on the GUI thread's event loop (a modal box runs one).
    NextMessageBox() {
        m_watch.setInterval(kPollMs);
        connect(&m_watch, &QTimer::timeout, this, [this] { AnswerIfShown(); });
        m_watch.start();
    }

    bool Seen() const { return m_seen; }
    QString Title() const { return m_title; }
    QString Text() const { return m_text; }
    QMessageBox::Icon Icon() const { return m_icon; }

private:
    static constexpr int kPollMs = 10;

    void AnswerIfShown() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || m_seen) return;
        m_seen = true;
        m_title = box->windowTitle();
        m_text = box->text();
        m_icon = box->icon();
        m_watch.stop();
        if (QAbstractButton* escape = box->escapeButton())
            escape->click();
        else
            box->accept();
    }

    QTimer m_watch;
    bool m_seen = false;
    QString m_title;
    QString m_text;
    QMessageBox::Icon m_icon = QMessageBox::NoIcon;
};

}  // namespace farmtest

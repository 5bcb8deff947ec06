// AgentLog: the node agent's sink for every line the user should see.
//
// One instance per process, created by the first Instance() call and deleted by Release(),
// which the program calls at its very end, once every thread that prints has been joined
// (a thread holding the pointer past Release would write to freed memory). Each Print writes
// the formatted line to the standard output, to the debug output (and so to the logger
// library) and, once a window is attached, to the window's log view through its
// "WriteToLog(QString,QColor)" slot (queued when called off the GUI thread). The formatted text
// is written as it is, never used as a format a second time, so a '%' in a task name is safe.
//
// Order: a window attached with the batcher that carries the task events to the GUI thread
// gets its lines through that batcher too, so the log view shows every line in the order the
// lines and the task events happened, whichever thread they came from.
//
// Thread-safety: Print, SetColour and SetWindow may be called from any thread. The colour is
// shared: a caller sets it, prints, and sets LOG_COLOUR_NORMAL again.
#pragma once

#include <QColor>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

namespace fhnr {
class EventBatcher;
}

extern const QColor LOG_COLOUR_NORMAL;   // black: every line unless stated
extern const QColor LOG_COLOUR_SUCCESS;  // dark green: connected
extern const QColor LOG_COLOUR_WARNING;  // dark yellow: lost or unreachable server
extern const QColor LOG_COLOUR_ERROR;    // red: refusals, failures, worker launch errors

class AgentLog {
public:
    static AgentLog* Instance();
    // Deletes the instance; a later Instance() creates a new one without a window.
    static void Release();

    // events: the GUI thread's ordered hop for this window's lines (null: queued calls). The
    // batcher must outlive its use here (the program detaches the window before it goes).
    void SetWindow(QObject* window, fhnr::EventBatcher* events = nullptr);
    void SetColour(const QColor& colour);
    QColor Colour() const;

    // printf-style narrow (UTF-8) form.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // printf-style wide form.
    void Print(const wchar_t* format, ...);
    // An already formatted line.
    void PrintText(const QString& text);

    // Prints one line in the given colour, then returns to LOG_COLOUR_NORMAL.
    void PrintColoured(const QColor& colour, const QString& text);

private:
    AgentLog() = default;

    mutable QMutex mutex_;  // guards window_, events_ and colour_
    QPointer<QObject> window_;
    fhnr::EventBatcher* events_ = nullptr;
    QColor colour_ = LOG_COLOUR_NORMAL;
};

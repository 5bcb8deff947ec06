// fh::QtLogger: the process's one recorder of Qt debug and warning output.
//
// Initialise installs a Qt message handler that appends one timestamped line per message to
// <folder>/<name>.log (the folder defaults to the system's temporary folder; the old Windows
// folder "c:\temp" means the same). Lines look like
//   2026-12-17 04:00:00.125 [debug] text
// with CR and LF inside the text replaced by blanks, so one message is one line. Messages of
// every thread are serialised by one mutex; the file stays open and is flushed after each line.
// Calling Initialise again switches to the new file.
//
// The file is for the process's user alone (0600) and is never written through a link: it is
// used only when it is a regular file of that user's with no second name, in a folder that
// nobody else can change (every folder up the path root's or the user's and closed to others'
// writes, or root's sticky folder such as /tmp; see LogFiles.h). When the folder asked for is
// not safe, or somebody else's file or link already holds the name, the log goes to the user's
// state folder ($XDG_STATE_HOME or ~/.local/state, then "Fernhollows") under the same name
// instead, and a line on stderr and the log's first line say where and why. Nothing is
// returned: when no file can be opened at all that is said once on stderr and messages then go
// to stderr.
#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>
#include <mutex>

namespace fh {

class QtLogger {
public:
    static QtLogger& Instance();

    void Initialise(const QString& name);
    void Initialise(const QString& folder, const QString& name);

    // The file being written (empty before Initialise).
    QString FilePath() const;
    // Removes the handler again (restores the previous one) and closes the file.
    void Shutdown();

    // One formatted line, without its end of line; public for tests.
    static QString FormatLine(QtMsgType type, const QString& message, const QDateTime& when);

private:
    QtLogger() = default;
    static void Handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    void Write(QtMsgType type, const QString& message);
    // "yyyy-MM-dd hh:mm:ss.zzz" of the moment, local time; mutex_ held.
    QString StampLocked(qint64 msecsSinceEpoch);

    mutable std::mutex mutex_;  // guards file_, filePath_, the stamp cache and installed_
    QFile file_;
    QString filePath_;         // the file being written (QFile forgets it when given a descriptor)
    qint64 stampSecond_ = -1;  // the second stampPrefix_ shows
    QString stampPrefix_;
    bool installed_ = false;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace fh

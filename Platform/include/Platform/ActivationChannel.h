// ActivationChannel: lets one program ask this user's running instance of another program to
// bring its window forward (the stand-in for finding and raising another process's window).
//
// The running instance listens on a local socket in the abstract name space (no file on disk,
// gone the moment the process ends) named after the program and the user id, plus
// $JOBHUB_GUARD_NAME when set so that parallel tests stay apart. A requester connects and
// writes one line; the listener emits activationRequested. Both ends check the other's user by
// the socket's peer credentials: a listener drops a requester of another user, and a requester
// sends nothing to a listener of another user (who may have bound the name first). What a
// peer writes is only a wake-up, never interpreted.
// Listen and the signal: the thread that owns the object (its event loop). RequestActivation:
// any thread; it blocks for at most timeoutMs.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace platform {

class ActivationChannel : public QObject {
    Q_OBJECT

public:
    explicit ActivationChannel(const QString& program, QObject* parent = nullptr);

    // Starts listening; false (and a warning) when another instance of this user already
    // listens or the socket cannot be opened.
    bool Listen();

    // Asks the instance listening for program to come forward; true when one took the request.
    // Sends nothing, and answers false, when the listener runs as another user (checked by the
    // socket's peer credentials).
    static bool RequestActivation(const QString& program, int timeoutMs);

    // "<program>-activate-<uid>[-<JOBHUB_GUARD_NAME>]".
    static QString ChannelName(const QString& program);

signals:
    void activationRequested();

private:
    void OnNewConnection();

    QString m_name;
    QLocalServer* m_server;
};

}  // namespace platform

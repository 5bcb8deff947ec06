// ApplicationMain: the desktop server's main routine, run once on a worker thread.
//
// runMain prints the banner, reads the options, loads (and, unless testing, saves) the server
// settings, starts the server log, creates the server, waits until it listens, announces it
// for discovery (not with --local), waits until it is told to stop, deletes it and emits
// serverFinished. RequestStop (any thread) ends that wait, also one that has not begun yet, so
// the GUI thread can quit at any moment and then wait for the worker thread.
// Ownership: the object owns the server while it exists; it is created on the GUI thread and
// lives in the worker thread.
#pragma once

#include <QMutex>
#include <QObject>
#include <QStringList>
#include <functional>

#include "NetUtils/FolderHandle.h"

namespace fhnr {
class NetServer;
}

class ApplicationMain : public QObject {
    Q_OBJECT

public:
    // Exit values of the program (0 also for --help).
    static constexpr int kExitOk = 0;
    static constexpr int kExitFailure = 1;

    // The server on the working folder runMain opened and checked.
    using ServerFactory = std::function<fhnr::NetServer*(
        unsigned short port, const FolderHandle& workingFolder, bool local, bool testing)>;

    explicit ApplicationMain(QObject* parent = nullptr);
    ~ApplicationMain() override;

    // Test seam: how the server is created (default: CreateNetServer).
    void SetServerFactory(ServerFactory factory);
    // Ends the server's life: Terminate now, or as soon as the server exists. Any thread.
    void RequestStop();
    // The program's exit value as runMain decided it (kExitOk until then).
    int ExitCode() const;

signals:
    void serverFinished();

public slots:
    int runMain(QStringList appArguments);

private:
    int Finish(int exitCode);

    mutable QMutex m_mutex;  // guards the three members below
    fhnr::NetServer* m_server = nullptr;
    bool m_stopRequested = false;
    int m_exitCode = kExitOk;
    ServerFactory m_factory;
};

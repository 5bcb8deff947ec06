// fhnr::NetServer: the render-queue server as the shells see it.
//
// A shell creates the server with CreateNetServer, waits for the launch report
// (WaitForLaunch while LaunchStatus() is NotLaunched), then spends the server's life in
// WaitForExit until somebody calls Terminate, and finally shuts it down (Shutdown, or
// deleting it, which runs Shutdown when nobody did). The shell owns the object.
//
// Thread-safety: Terminate, LaunchStatus and SetTaskObserver may be called from any
// thread; WaitForLaunch, WaitForExit, Shutdown and the destructor belong to the shell's
// thread and are never called on a server thread.
#pragma once

#include <QString>

#include "NetUtils/FolderHandle.h"
#include "fhnr/Uuid.h"

namespace fhnr {

enum LaunchStatus {
    NotLaunched = 0,   // the listening socket is not open yet
    Launched = 1,      // the server listens
    LaunchFailed = 2,  // opening the listening socket failed
};

// Optional observer of task progress and warnings; nothing installs one by default.
// Called on the reactor thread.
class ITaskObserver {
public:
    virtual ~ITaskObserver() = default;
    virtual void TaskProgress(const Uuid& sessionId, const Uuid& taskId, float progress) = 0;
    virtual void TaskWarning(const Uuid& sessionId, const Uuid& taskId, int level) = 0;
};

class NetServer {
public:
    virtual ~NetServer() = default;

    virtual void SetTaskObserver(ITaskObserver* observer) = 0;
    // Ends WaitForExit (also one that has not started yet). Stops nothing itself.
    virtual void Terminate() = 0;
    // Returns once Terminate has been called.
    virtual void WaitForExit() = 0;
    // Returns once the launch has been reported (at once when it already has).
    virtual void WaitForLaunch() = 0;
    virtual ::fhnr::LaunchStatus LaunchStatus() = 0;
    // The orderly stop; runs once.
    virtual void Shutdown() = 0;
};

}  // namespace fhnr

// Creates the server: opens the session store in the working folder, loads the queue
// documents (not when testing), and starts the reactor thread, which opens the listening
// socket on the port (127.0.0.1 only when local is set, else every address) and reports
// the launch. Returns null when the server cannot be created. The caller owns the result.
fhnr::NetServer* CreateNetServer(unsigned short port, const QString& workingFolder, bool local,
                                 bool testing);
// The same on the working folder the shell opened and checked (PrepareServerWorkingFolder): the
// server keeps everything below that folder's descriptor, whatever is put at its name later.
// The path form above opens its folder that way first (and returns null when it is refused).
fhnr::NetServer* CreateNetServer(unsigned short port, const FolderHandle& workingFolder, bool local,
                                 bool testing);

// Keeps what the server process reserves at rest small (thread stacks, malloc arenas), so its
// address space is there for the work. A server process calls it first thing, before any
// thread starts (threads started earlier keep what they reserved); CreateNetServer calls it
// too. Process-wide; calling it again changes nothing.
void LimitRestingAddressSpace();

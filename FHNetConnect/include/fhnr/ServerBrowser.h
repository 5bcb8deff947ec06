// ServerBrowser: finds render-queue servers on the local network.
//
// Every query interval (2 s) its own thread sends a query datagram to the discovery port of
// every broadcast address of the machine and of 127.0.0.1, and reports each server that answers
// through the callback, once, until RemoveServer forgets it. Made by Create (owned by the
// caller, deleting it stops it). Start, Stop, SetDiscoveryPort and RemoveServer may be called
// from any thread; Stop is synchronous (no callback runs after it returns, except that a Stop
// called from inside the callback lets that callback finish). The browser must not be started
// again or deleted from inside its own callback.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

namespace fhnr {

class ServerBrowserImpl;

class ServerBrowser {
public:
    // Status of a report.
    enum Status : int { ServerFound = 0, ServerLost = 1 };
    // Called on the browser's thread: the server's host name (Latin-1; the numeric address
    // when the name does not resolve here), the numeric address the answer came from, the
    // server's TCP port, the status and the context given to Start.
    using Callback = void (*)(const char* hostName, const char* address, unsigned short port,
                              int status, void* context);
    static constexpr int kDefaultQueryIntervalMs = 2000;

    static ServerBrowser* Create();
    ~ServerBrowser();
    ServerBrowser(const ServerBrowser&) = delete;
    ServerBrowser& operator=(const ServerBrowser&) = delete;

    // Starts (or restarts) the browser thread. 0 on success, -1 when no socket could be opened.
    int Start(Callback callback, void* context);
    int Stop();
    // Used by the next Start.
    void SetDiscoveryPort(unsigned short port);
    // Forgets a host (compared without regard to case) so that it is reported again.
    void RemoveServer(const QString& host);
    void SetQueryInterval(int intervalMs);

private:
    ServerBrowser();
    std::unique_ptr<ServerBrowserImpl> impl_;
};

}  // namespace fhnr

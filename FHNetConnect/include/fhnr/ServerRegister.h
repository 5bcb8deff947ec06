// ServerRegister: announces a running server for discovery.
//
// Register binds the UDP discovery port and answers every query datagram from a ServerBrowser
// with the server's TCP port and host name, on its own thread, until the register is deleted.
// Made by Create, owned by the caller. Not meant for concurrent calls from several threads.
#pragma once

#include <QString>
#include <memory>

namespace fhnr {

class ServerRegisterImpl;

class ServerRegister {
public:
    static ServerRegister* Create();
    ~ServerRegister();
    ServerRegister(const ServerRegister&) = delete;
    ServerRegister& operator=(const ServerRegister&) = delete;

    // Used by the next Register; the default is Connection::DefaultPortNumber(). 0 lets the
    // system choose (tests read the choice with BoundPort).
    void SetDiscoveryPort(unsigned short port);
    // Starts answering for a server listening on serverPort. 0 on success, -1 when the
    // discovery port cannot be bound (the reason goes to the Qt warning output).
    int Register(unsigned short serverPort);
    // Stops answering; Register may be called again.
    void Unregister();
    // The UDP port actually bound (0 before Register).
    unsigned short BoundPort() const;
    // The host name put in answers (default: the machine's host name).
    void SetHostName(const QString& hostName);

private:
    ServerRegister();
    std::unique_ptr<ServerRegisterImpl> impl_;
    unsigned short discoveryPort_;
    QString hostName_;
};

}  // namespace fhnr

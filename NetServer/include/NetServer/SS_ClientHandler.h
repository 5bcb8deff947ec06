// SS_ClientHandler: the server's reactor thread.
//
// Owns the listening ClientAcceptor; svc opens it on the server's port and then runs the
// server's reactor until the server deactivates it. Every connection's handlers run on this
// thread.
#pragma once

#include <ace/Task.h>

#include "NetServer/ClientAcceptor.h"

class NetServerImpl;

class SS_ClientHandler : public ACE_Task_Base {
public:
    explicit SS_ClientHandler(NetServerImpl* server);
    ~SS_ClientHandler() override;

    int svc() override;

    ClientAcceptor& Acceptor() { return m_acceptor; }

private:
    NetServerImpl* m_server;
    ClientAcceptor m_acceptor;
};

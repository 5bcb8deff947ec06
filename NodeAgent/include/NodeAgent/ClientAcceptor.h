// ClientAcceptor: the listening socket of the node agent's worker link.
//
// Listens on 127.0.0.1 only, on a port the system chooses, and turns each accepted
// connection into a ClientService registered with the same reactor. A failed accept is
// logged and the acceptor keeps listening. Owned (embedded) by ClientHandler; its handlers
// run on the ClientHandler's reactor thread.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/Time_Value.h>

class NetworkAgent;
class ClientHandler;

class ClientAcceptor : public ACE_Event_Handler {
public:
    ClientAcceptor(NetworkAgent* agent, ClientHandler* owner);
    ~ClientAcceptor() override;

    // Opens the socket with address reuse and registers it for accept events. -1 on failure.
    int open(const ACE_INET_Addr& address, ACE_Reactor* reactor);
    // The port the socket listens on (0 before open).
    unsigned short Port() const;

    int handle_input(ACE_HANDLE handle = ACE_INVALID_HANDLE) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
    ACE_HANDLE get_handle() const override;

private:
    NetworkAgent* agent_;
    ClientHandler* owner_;
    ACE_SOCK_Acceptor acceptor_;
};

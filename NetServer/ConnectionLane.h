// RunOrdered: how a connection's message handlers keep the disk off the reactor thread.
//
// A handler that reads or writes the store runs its work on the connection's store lane;
// one that does not runs at once on the reactor thread, unless the lane still has work of
// this connection, which it must not overtake (a completion behind its result, an execute
// behind its task data). Work on the lane that fails to answer closes the connection, as
// the handler's -1 would have. Private to NetServer.
#pragma once

#include <utility>

#include "NetServer/ClientService.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/StoreLanes.h"
#include "fhnr/PacketHeader.h"

template <typename Body>
int RunOrdered(ClientService& connection, bool touchesStore, const fhnr::Packet& packet,
               Body body) {
    NetServerImpl* server = connection.Server();
    StoreLanes* lanes = server ? server->Lanes() : nullptr;
    if (!lanes || (!touchesStore && !lanes->Busy(&connection))) return body(packet);
    std::shared_ptr<ClientService> keep = connection.weak_from_this().lock();
    if (!keep) return body(packet);  // not shared (tests that drive a handler directly)
    lanes->Post(&connection, [keep, packet, body]() mutable {
        if (body(packet) != 0) keep->RequestClose();
    });
    return 0;
}

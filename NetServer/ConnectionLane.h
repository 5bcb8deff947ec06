// RunOrdered: how a connection's message handlers keep the disk off the reactor thread.
//
// A handler that reads or writes the store runs its work on the connection's store lane;
// one that does not runs at once on the reactor thread, unless the lane still has work of
// this connection, which it must not overtake (a completion behind its result, an execute
// behind its task data). Work on the lane that fails to answer closes the connection, as
// the handler's -1 would have. Private to NetServer.
#pragma once

#include <new>
#include <utility>

#include "NetServer/ClientService.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "NetServer/StoreLanes.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/PacketHeader.h"

// One record for a command that ran out of memory (its connection is closed).
inline void LogOutOfMemory(const ClientService& connection, std::uint32_t code) {
    const QString name = connection.Name();
    LogMessage(LM_ERROR, name.isEmpty() ? connection.Address() : name,
               QStringLiteral("Out of memory while handling %1 - closing connection")
                   .arg(QString::fromLatin1(fhnr::MessageName(code))));
}

// body takes the packet as fhnr::Packet& (its own copy, which it may change).
template <typename Body>
int RunOrdered(ClientService& connection, bool touchesStore, fhnr::Packet packet, Body body) {
    NetServerImpl* server = connection.Server();
    StoreLanes* lanes = server ? server->Lanes() : nullptr;
    if (!lanes || (!touchesStore && !lanes->Busy(&connection))) return body(packet);
    std::shared_ptr<ClientService> keep = connection.weak_from_this().lock();
    if (!keep) return body(packet);  // not shared (tests that drive a handler directly)
    lanes->Post(&connection, [keep, packet = std::move(packet), body]() mutable {
        int answer = -1;
        try {
            answer = body(packet);
        } catch (const std::bad_alloc&) {
            // Only the connection whose command needed the memory goes.
            LogOutOfMemory(*keep, packet.header.messageID);
        }
        if (answer != 0) keep->RequestClose();
    });
    return 0;
}

// NetworkServerMonitor: the console's receiver of server events on one connection.
//
// fhnr::NetMonitor creates it, subscribes it to its connection and owns it. The connection
// library calls the overrides on its network thread; each decodes the event's named values
// (every value given its default first, used whether the key was present or not), writes its
// log lines and calls the matching NetMonitor handler. It keeps no state but its NetMonitor
// pointer and takes no locks itself. For a finished task it builds the console's
// "#Key@Value" details text, with every value escaped (see FinishedTaskDetails).
#pragma once

#include <QString>

#include "fhnr/Connection.h"
#include "fhnr/EventProperties.h"
#include "fhnr/Uuid.h"

namespace fhnr {
class NetMonitor;
}

class NetworkServerMonitor : public fhnr::Connection::ServerMonitor {
public:
    explicit NetworkServerMonitor(fhnr::NetMonitor* monitor) : m_monitor(monitor) {}

    // Runs NetMonitor's connection-loss teardown, which destroys this receiver.
    void ConnectionLost() override;
    void AgentEvent(const QString& agentAddress, unsigned eventType,
                    fhnr::EventProperties& properties) override;
    void AgentDetails(const QString& agentAddress, fhnr::EventProperties& properties) override;
    void TaskEvent(const fhnr::Uuid& taskID, unsigned eventType,
                   fhnr::EventProperties& properties) override;
    void TaskDetails(const fhnr::Uuid& taskID, fhnr::EventProperties& properties) override;
    void SessionEvent(const fhnr::Uuid& sessionID, unsigned eventType,
                      fhnr::EventProperties& properties) override;
    void SessionDetails(const fhnr::Uuid& sessionID, fhnr::EventProperties& properties) override;

    // The details text of a finished task: "#Description@", field 1, "#Destination@", field 2,
    // "#Agent@" and the agent when hasAgent, then by status "#Status@Failed#ErrorMessage@..
    // #ErrorCode@..", "#Status@Completed#RenderTime@.." or "#Status@Cancelled". Values are
    // escaped with EscapeDetailValue. Empty for any other status.
    static QString FinishedTaskDetails(const QString& status, const QString& description,
                                       const QString& destination, bool hasAgent,
                                       const QString& agent, const QString& errorMessage,
                                       unsigned errorCode, unsigned renderTime);

    // '%', '#' and '@' of a "#Key@Value" value as "%25", "%23" and "%40", so a value can
    // never end early or forge a key; UnescapeDetailValue reverses it (a '%' not followed by
    // one of those three codes stays as it is).
    static QString EscapeDetailValue(const QString& value);
    static QString UnescapeDetailValue(const QString& value);

private:
    fhnr::NetMonitor* m_monitor;
};

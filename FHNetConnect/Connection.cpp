/*
 * Offers callers a handle on one link and turns their calls into packets or tracked requests on a
 * shared ConnectionImpl. GetConnection opens the link and wraps it; destroying the Connection
 * closes it, even while sessions made from it still share the implementation. The request methods
 * return as soon as the packet is written, and their answers arrive later through the monitor.
 * Probe and RunAgent are different: they block until there is an answer, a time-out or an end of
 * the link.
 */
#include "fhnr/Connection.h"

#include <netdb.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QDebug>

#include "ConnectionImpl.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"
#include "fhnr/ServerSession.h"

namespace fhnr {

namespace {

QString DefaultPeerName() {
    if (QCoreApplication::instance() && !QCoreApplication::applicationName().isEmpty())
        return QCoreApplication::applicationName();
    return QStringLiteral("FHNetConnect");
}

}  // namespace

bool Connection::IsIPv6Address(const QString& host) {
    QString text = host;
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
        text = text.mid(1, text.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.toUtf8().constData(), nullptr, &hints, &found) != 0) return false;
    ::freeaddrinfo(found);
    return true;
}

void Connection::ServerMonitor::LogMessage(const QString& message) {
    qDebug().noquote() << "FHNetConnect:" << message;
}

Connection* Connection::GetConnection(const QString& host, unsigned short port,
                                      ConnectionError* error, int timeoutMs) {
    return GetConnection(host, port, error, timeoutMs, DefaultPeerName());
}

Connection* Connection::GetConnection(const QString& host, unsigned short port,
                                      ConnectionError* error, int timeoutMs,
                                      const QString& peerName) {
    // Open always needs a place for its error, while the caller may pass null.
    ConnectionError local = NoError;
    std::shared_ptr<ConnectionImpl> impl = ConnectionImpl::Open(host, port, timeoutMs, peerName, &local);
    if (error) *error = local;
    // The caller owns the returned object.
    return impl ? new Connection(std::move(impl)) : nullptr;
}

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}

// The link's threads hold shared pointers to the implementation, so dropping impl_ alone would not
// end them; Close does.
Connection::~Connection() { impl_->Close(); }

unsigned short Connection::GetPort() const { return impl_->Port(); }
QString Connection::GetHost() const { return impl_->Host(); }
bool Connection::IsOpen() const { return impl_->IsOpen(); }

ServerSession* Connection::GetSession(const Uuid& sessionID) {
    // Only the link is checked here. Whether the server knows the session is not asked.
    if (!impl_->IsOpen()) return nullptr;
    return new ServerSession(impl_, sessionID);
}

std::unique_ptr<ServerSession> Connection::CreateSession(const QString& sessionName) {
    // The client picks the identifier itself, so the session object can be used at once without
    // waiting for an answer.
    const Uuid id = Uuid::createUuid();
    if (!impl_->Send(CLIENT_CMD_CREATESESSION, id, Uuid(), 0, EncodeText(sessionName)))
        return nullptr;
    return std::make_unique<ServerSession>(impl_, id);
}

int Connection::RunAgent(Agent* agent, const QString& traceFile) {
    Q_UNUSED(traceFile);
    return impl_->RunAgent(agent);
}

void Connection::StopAgent() { impl_->StopAgent(); }

void Connection::SetServerMonitor(ServerMonitor* monitor) { impl_->SetServerMonitor(monitor); }

// Returns 1 or -1 for the two kinds of answer and 0 when none came.
int Connection::Probe(unsigned flags, int timeoutMs) {
    Q_UNUSED(flags);
    return impl_->Probe(timeoutMs);
}

bool Connection::RequestCompletedTaskDetails() {
    // The packet is the same as for the active list; the kind only decides which of the returned
    // records are passed on.
    return impl_->RequestTaskList(ConnectionImpl::Expect::CompletedList);
}

bool Connection::RequestAgentDetails(const QString& agentAddress) {
    // An empty address asks for the list of agents instead of the details of one.
    if (agentAddress.isEmpty()) return impl_->Send(CLIENT_CMD_REQAGENTLIST);
    return impl_->SendCommandString(QStringLiteral("ReqAgentDetails") + agentAddress);
}

bool Connection::RequestActiveTaskDetails() {
    return impl_->RequestTaskList(ConnectionImpl::Expect::ActiveList);
}

bool Connection::RequestTaskDetails(const Uuid& taskID) {
    // A null identifier asks for all tasks.
    if (taskID.isNull()) return impl_->RequestTaskList(ConnectionImpl::Expect::AllList);
    return impl_->RequestTaskList(ConnectionImpl::Expect::SingleTask, taskID);
}

bool Connection::RequestSessionDetails(const Uuid& sessionID) {
    return impl_->Send(CLIENT_CMD_REQSESSIONLIST, sessionID);
}

bool Connection::DisableAgent(const QString& agentAddress) {
    // The address follows the command word with no separator: "host1" gives "DisableAgenthost1".
    return impl_->SendCommandString(QStringLiteral("DisableAgent") + agentAddress);
}

bool Connection::EnableAgent(const QString& agentAddress) {
    return impl_->SendCommandString(QStringLiteral("EnableAgent") + agentAddress);
}

bool Connection::SwapTasks(const Uuid& taskID, const Uuid& otherTaskID) {
    // The first task goes in the header and the second in the payload, as a header has room for
    // one task only.
    return impl_->Send(CLIENT_CMD_SWAPTASKS, Uuid(), taskID, 0, EncodeIdentifier(otherTaskID));
}

bool Connection::PauseTask(const Uuid& taskID, bool pause) {
    // One message serves both directions: the payload is 1 to pause and 0 to resume.
    return impl_->Send(CLIENT_CMD_PAUSETASK, Uuid(), taskID, 0, EncodeValue(pause ? 1 : 0));
}

bool Connection::TerminateServer() { return impl_->Send(SERVER_TERMINATE); }

}  // namespace fhnr

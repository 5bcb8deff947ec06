/*
 * Passes an agent's reports and resource requests on to the link it is attached to, and keeps the
 * error of the last task for that link to pick up. Each sending method first takes its own shared
 * copy of the link through Link, so a Detach on another thread cannot destroy the link during a
 * call. While no link is attached, reports return -1 and a resource request that gets as far as
 * the link returns 4. One mutex guards the link pointer, the resource time-out and the error
 * fields, and it is released before anything is sent or waited for.
 */
#include "fhnr/Agent.h"

#include <QFile>

#include "ConnectionImpl.h"
#include "ResourceRequest.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace fhnr {
namespace {

std::shared_ptr<ResourceRequest> NewRequest(const Uuid& sessionID, const QString& name) {
    auto request = std::make_shared<ResourceRequest>();
    request->session = sessionID;
    request->name = name;
    return request;
}

}  // namespace

Agent::Agent() = default;
Agent::~Agent() = default;

unsigned Agent::Initialise() { return 0; }
unsigned Agent::Terminate() { return 0; }

// The bytes passed in come from a local buffer of the thread that makes the call, so they must be
// copied if they are needed after it returns.
unsigned Agent::SetSessionData(const Uuid&, const void*, std::uint32_t, const QString&) { return 0; }
unsigned Agent::SetResourceData(const Uuid&, const QString&, const void*, std::uint32_t) { return 0; }
// The link calls this from its callback thread and from RunAgent while the task runs on the
// command thread. It can come more than once for one task, and before the agent knows that task.
unsigned Agent::CancelTask(const Uuid&) { return 0; }

std::shared_ptr<ConnectionImpl> Agent::Link() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
}

void Agent::Attach(const std::shared_ptr<ConnectionImpl>& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = link;
}

// RunAgent calls this after the command thread has ended and no callback is running. A call that
// has already copied the link keeps it alive until it is done.
void Agent::Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    link_.reset();
}

// A 0 means that the packet was written to the socket, not that the server has handled it. The
// expected count travels in the header's parameter, so there is no payload.
int Agent::NotifyTaskStarting(const Uuid& sessionID, const Uuid& taskID, unsigned resultsExpected) {
    auto link = Link();
    return link && link->Send(AGENT_STATUS_TASKSTARTED, sessionID, taskID, resultsExpected) ? 0 : -1;
}

int Agent::NotifyTaskProgress(const Uuid& sessionID, const Uuid& taskID, float progress) {
    auto link = Link();
    return link && link->Send(AGENT_STATUS_TASKPROGRESS, sessionID, taskID, 0, EncodeFloat(progress))
               ? 0
               : -1;
}

int Agent::NotifyTaskWarning(const Uuid& sessionID, const Uuid& taskID, unsigned level) {
    auto link = Link();
    return link && link->Send(AGENT_STATUS_TASKWARNING, sessionID, taskID, 0, EncodeValue(level))
               ? 0
               : -1;
}

int Agent::NotifyResultAvailable(const Uuid& sessionID, const Uuid& taskID, unsigned resultNumber,
                                 const void* data, std::uint32_t size, bool releaseData) {
    auto link = Link();
    // Null data is sent as a result of zero bytes, whatever size says.
    const bool sent = link && link->SendPayload(AGENT_STATUS_TASKRESULT, sessionID, taskID,
                                                resultNumber, static_cast<const char*>(data),
                                                data ? size : 0);
    // Freed whether or not the send worked, and only now because SendPayload writes straight from
    // this memory. With releaseData set, the buffer must come from new char[].
    if (releaseData) delete[] static_cast<const char*>(data);
    return sent ? 0 : -1;
}

int Agent::NotifyResultAvailable(const Uuid& sessionID, const Uuid& taskID, unsigned resultNumber,
                                 const QString& filePath, bool removeFile) {
    QFile file(filePath);
    QByteArray bytes;
    // A file that cannot be opened still sends a result without bytes, and the call then returns
    // -1 even if that send worked.
    const bool read = file.open(QIODevice::ReadOnly);
    if (read) bytes = file.readAll();
    file.close();
    auto link = Link();
    const bool sent = link && link->Send(AGENT_STATUS_TASKRESULT, sessionID, taskID, resultNumber, bytes);
    // The file goes only after it was read and sent, so a failed report leaves the data on disk.
    if (sent && read && removeFile) QFile::remove(filePath);
    return sent && read ? 0 : -1;
}

unsigned Agent::Request(const std::shared_ptr<ResourceRequest>& request) {
    auto link = Link();
    if (!link) return 4;
    int timeoutMs;
    {
        // Copied under a short lock of its own, because the request below may wait for the whole
        // time-out.
        std::lock_guard<std::mutex> lock(mutex_);
        timeoutMs = resourceTimeoutMs_;
    }
    return link->RequestResource(request, timeoutMs);
}

// On success the caller owns *data and frees it with delete[]; an empty resource gives a non-null
// array of length zero. On failure *data is null and *size is 0.
unsigned Agent::RequestResource(const Uuid& sessionID, const QString& name, char** data,
                                std::uint32_t* size) {
    *data = nullptr;
    *size = 0;
    auto request = NewRequest(sessionID, name);
    const unsigned result = Request(request);
    if (result != 0) return result;
    const QByteArray& bytes = request->data;
    *size = static_cast<std::uint32_t>(bytes.size());
    *data = new char[bytes.size()];
    std::copy(bytes.constBegin(), bytes.constEnd(), *data);
    return 0;
}

unsigned Agent::RequestResource(const Uuid& sessionID, const QString& name, const QString& filePath) {
    auto request = NewRequest(sessionID, name);
    request->filePath = filePath;
    // An empty path would be no file: the request is refused like one that cannot be written.
    return filePath.isEmpty() ? unsigned(ResourceRequest::kFileFailed) : Request(request);
}

unsigned Agent::RequestResource(const Uuid& sessionID, const QString& name, int fd,
                                std::uint64_t* size) {
    *size = 0;
    // A negative descriptor is refused before anything is sent to the server.
    if (fd < 0) return ResourceRequest::kFileFailed;
    auto request = NewRequest(sessionID, name);
    request->fd = fd;
    const unsigned result = Request(request);
    if (result == 0) *size = request->size;
    return result;
}

// Takes effect with the next request; one already waiting keeps the value it copied.
void Agent::SetResourceTimeout(int timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    resourceTimeoutMs_ = timeoutMs;
}

// The link clears both fields before each task and reads them when the task ends in error, so a
// task's error must be set before its ExecuteTask returns.
void Agent::SetError(unsigned code, const QString& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    errorCode_ = code;
    errorMessage_ = message;
}

unsigned Agent::GetErrorCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorCode_;
}

QString Agent::GetErrorMessage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorMessage_;
}

}  // namespace fhnr

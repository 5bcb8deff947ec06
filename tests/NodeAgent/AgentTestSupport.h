// The node agent under test, a listener that records its events, and a raw loopback client
// for talking to the worker link directly.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "NodeAgent/ITaskListener.h"
#include "NodeAgent/NetworkAgent.h"
#include "TestSupport.h"
#include "fhnr/PacketHeader.h"

namespace testsupport {

class TestAgent : public NetworkAgent {
public:
    explicit TestAgent(const QString& worker = "NodeAgentFakeWorker",
                       const QStringList& passThrough = {})
        : NetworkAgent(worker, passThrough) {
        SetWorkerFolder(ProgramsFolder());
    }
    QString GetDataType() override { return "NodeAgent:3.0.test"; }
};

// Records each event as one line ("active", "progress 99", "failed 42 Disk full", ...).
class RecordingListener : public ITaskListener {
public:
    void TaskCreated(fhnr::Uuid id, fhnr::Uuid session, QString description, QString destination,
                     QString owner) override {
        Add(QString("created %1 %2 %3").arg(description, owner, destination));
    }
    void TaskQueuing(fhnr::Uuid) override { Add("queuing"); }
    void TaskStopped(fhnr::Uuid) override { Add("stopped"); }
    void TaskCancelled(fhnr::Uuid) override { Add("cancelled"); }
    void TaskActive(fhnr::Uuid) override { Add("active"); }
    void TaskComplete(fhnr::Uuid) override { Add("complete"); }
    void TaskFailed(fhnr::Uuid, unsigned int code, QString message) override {
        Add(QString("failed %1 %2").arg(code).arg(message));
    }
    void TaskProgressUpdate(fhnr::Uuid, int progress) override {
        Add(QString("progress %1").arg(progress));
    }
    void TaskWarning(fhnr::Uuid, int level) override { Add(QString("warning %1").arg(level)); }
    void TaskResultReceived(fhnr::Uuid, QString) override { Add("result"); }
    void WorkerStartFailed(unsigned int code, QString, int retryMs) override {
        Add(QString("startfailed %1").arg(code));
        lastRetryMs_ = retryMs;
    }
    void WorkerStartRecovered() override { Add("startrecovered"); }
    int LastRetryMs() const { return lastRetryMs_.load(); }
    int Count(const QString& prefix) const {
        int n = 0;
        for (const QString& event : Events()) n += event.startsWith(prefix) ? 1 : 0;
        return n;
    }

    QStringList Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool WaitForEvent(const QString& event, int timeoutMs = kDefaultWaitMs) const {
        return WaitFor([&] { return Events().contains(event); }, timeoutMs);
    }

private:
    void Add(const QString& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_ << event;
    }
    mutable std::mutex mutex_;
    QStringList events_;
    std::atomic<int> lastRetryMs_{0};
};

// A blocking loopback client with a receive time-out.
class RawClient {
public:
    explicit RawClient(unsigned short port);
    // Takes over a connected socket.
    static std::unique_ptr<RawClient> Adopt(int fd);
    ~RawClient();
    bool Connected() const { return fd_ >= 0; }
    bool Send(const fhnr::Packet& packet);
    bool SendBytes(const QByteArray& bytes);
    // The next packet, or false on the end of the stream or the time-out.
    bool Receive(fhnr::Packet* packet, int timeoutMs = kDefaultWaitMs);
    // True when the peer has closed the connection (waits up to the time-out).
    bool WaitForClose(int timeoutMs = kDefaultWaitMs);

private:
    RawClient() = default;
    int fd_ = -1;
    QByteArray buffer_;
};

// A listening socket on 127.0.0.1 with a port the system chooses.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    unsigned short Port() const { return port_; }
    // The next connection, or null after the time-out.
    std::unique_ptr<RawClient> Accept(int timeoutMs = kDefaultWaitMs);

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// Hang warning levels come in runs: 1, 2, 3, ... while the worker stays silent, then 0 once a
// report resets the detection. A worker that is slow to send its first report (a loaded
// machine) adds an early run such as 1, 0 before the silence a test arranges. True when the
// levels are only such complete runs and the last one reached at least `highest`.
inline bool EndsWithRisingRunAndReset(const std::vector<unsigned>& levels, unsigned highest) {
    unsigned next = 1;  // the level the current run must show next
    unsigned lastRunTop = 0;
    for (unsigned level : levels) {
        if (level == 0) {
            if (next == 1) return false;  // a reset with no warning before it
            lastRunTop = next - 1;
            next = 1;
            continue;
        }
        if (level != next) return false;
        ++next;
    }
    return next == 1 && lastRunTop >= highest;
}

}  // namespace testsupport

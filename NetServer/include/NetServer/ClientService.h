// ClientService: one accepted TCP connection of the server (agent, console or client).
//
// Reads packets incrementally on the reactor thread (a peer that sends half a packet never
// blocks the reactor; one that stalls mid-packet longer than the stall time-out is closed),
// checks each payload against its form and hands the packet to its message handler. Until a
// CLIENT_CONNECT has been accepted the peer may send nothing else; packets sent behind a connect
// in the same write are read once it is handled, as if they had come later.
//
// Memory for what arrives: every payload the connection holds (buffered, or waiting on its
// store lane) is claimed from the acceptor's incoming budget as its buffer grows, never for
// what its header announces, and the connection stops reading while there is no room; only
// it waits. Its first ownIncomingBytes never count against the server's share, so a peer with
// nothing big in flight is always read. A payload is gathered in pieces that never grow and is
// charged what arrived plus at most one piece. A connection let in for room keeps what it was
// let in with for its next reads, until the payload is complete, the peer has sent nothing more
// for now, or it waits again. The data of a big session data, resource, task data or result
// payload is never held whole: it is written to a staged file while it arrives
// (StreamedPayload), which the store then puts in place; while it streams, the connection's own
// share grows by a small batch (streamIncomingBytes), so that the upload waits only for its own
// batch to be written, never behind the holders of the shared room. A peer that goes quiet in
// the middle of a payload is read again once a quiet batch's worth (or the rest) has arrived.
// Memory that runs out closes only the connection that needed it, with one log record.
//
// Ownership: always held by ClientServicePtr. The reactor's connection table holds one
// reference from accept until handle_close; the registries, the scheduler and the job
// executors hold their own, so a closed connection stays valid (and refuses to send) until
// the last holder lets go.
//
// Threads: handle_* run on the reactor thread only. send_* may be called from any thread:
// one packet is one write unit under the send lock, so packets from several threads never
// interleave and a packet sent while output is queued goes behind it. Queued output is
// capped; a peer that stops reading past the cap is closed. State, monitor flags and the
// texts set on the reactor thread before the connection is shared are safe to read anywhere.
#pragma once

#include <ace/INET_Addr.h>
#include <ace/Thread_Mutex.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "NetLink/IncomingBudget.h"
#include "NetLink/PacketLink.h"
#include "NetServer/SessionsManager.h"
#include "NetUtils/StagedFile.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"
#include "fhnr/Uuid.h"

class NetServerImpl;
class ServerQueue;
class ClientAcceptor;
class TaskListSnapshot;
class Job;
class StreamedPayload;
struct TaskDetails;

// The state of a connection as the scheduler sees it.
enum ConnectionState {
    New = 0,        // accepted, not (yet) an agent
    Available = 1,  // a registered agent without a job
    Working = 2,    // an agent with a job, or one that reported itself working
    Closed = 3,     // the connection is lost or being closed
};

// Limits every connection is created with (the server's values; tests shorten them).
struct ConnectionLimits {
    int stallTimeoutMs = 30000;  // mid-packet silence before closing
    // How long a peer with output waiting for it may take none of it before it is closed (a
    // peer that stopped reading a file sent from disk, which never fills the output queue).
    int outputStallTimeoutMs = 30000;
    // Unsent output before closing; a single packet on an empty queue may exceed it.
    std::size_t maxQueuedBytes = std::size_t(256) << 20;
    // Unsent output of all connections together; past it the slowest readers are closed.
    std::size_t serverQueuedBytes = std::size_t(512) << 20;
    // Received payloads held before their handler is done with them (buffered, or streamed
    // pieces not yet written), per connection and for all together; a connection that would
    // pass either stops reading until there is room.
    std::size_t maxIncomingBytes = std::size_t(16) << 20;
    std::size_t serverIncomingBytes = std::size_t(256) << 20;
    // The first bytes of maxIncomingBytes, which never count against serverIncomingBytes:
    // whatever the other connections hold, each one can always take a connect, a command or
    // any other small packet.
    std::size_t ownIncomingBytes = fhnr::kMaxConnectPayload;
    // The same once the connection has logged in: commands, reports and small data still
    // always go, and a crowd of logged-in peers that each hold a little of a big payload holds
    // this much each at most outside the shared room (nginx keeps its per-connection buffers
    // small for the same reason).
    std::size_t ownIncomingBytesAfterLogin = std::size_t(16) << 10;
    // Data payloads (session data, resources, task data, results) from this size on are
    // written to a staged file as they arrive instead of being held in memory.
    std::uint32_t streamPayloadsFrom = 1u << 20;
    // While such a payload streams, its connection's own share grows by this much: the batch
    // on its way to the file, outside the shared room. A streamed upload then never waits
    // behind the holders of the shared room (only for its own batch to reach its file, which
    // needs nothing of its peer; it still takes free shared room for bigger batches while
    // nobody waits for it), and a connection holds this much more at most while it streams.
    std::size_t streamIncomingBytes = std::size_t(16) << 10;
    // A peer that goes quiet in the middle of a payload leaves what it trickles in its socket
    // until this much (or the rest of the payload) is there, instead of a turn of the reactor
    // for every arrival; and a streamed payload whose peer falls silent keeps up to this much
    // of its data in memory instead of a file write for every few bytes. The size of the share
    // a logged-in connection holds outside the shared room (ownIncomingBytesAfterLogin).
    std::size_t quietInputBytes = std::size_t(16) << 10;
    // A payload that holds shared room (more than ownIncomingBytes) while another connection
    // waits for that room must keep arriving at this many bytes a second, measured over windows
    // of rateWindowMs (judged when others wait at a window's end), or its connection is
    // closed: the room is for peers that send, and a peer that trickles one byte now and then
    // to dodge the stall time-out would otherwise keep it from everybody else. 16 KiB/s is
    // 128 kbit/s, far below any network a farm runs on. A slow peer nobody waits behind is left
    // alone (a streamed upload waiting for its peer holds no shared room at all), and so is one
    // the server holds back (its socket full while it waits for room): only what it could have
    // sent counts.
    std::size_t minHoldingRate = std::size_t(16) << 10;
    int rateWindowMs = 10000;
    // A connection must have its CLIENT_CONNECT accepted this soon after it was taken in
    // (every program of the farm sends it at once); one that has not is closed, so that a
    // crowd that connects and never logs in holds descriptors and memory for a bounded time.
    int loginDeadlineMs = 10000;
    // At most this many connections wait to log in at once: a further one closes the oldest of
    // them (once that one has had a moment to log in). Each holds at most a connect (64 KiB);
    // closing the oldest rather than refusing the newest means a crowd cannot keep a real
    // client out, which logs in within milliseconds.
    std::size_t maxBeforeLogin = 1024;
};

class ClientService;
using ClientServicePtr = std::shared_ptr<ClientService>;

class ClientService : public PacketLink,
                      public std::enable_shared_from_this<ClientService>,
                      private fhnr::PacketFramer::PayloadGate {
public:
    // acceptor: where a thread other than the reactor's asks for output to be drained; may
    // be null when every send happens on the reactor thread.
    ClientService(NetServerImpl* server, ACE_Reactor* reactor, ClientAcceptor* acceptor,
                  const ConnectionLimits& limits);
    ~ClientService() override;

    ClientService(const ClientService&) = delete;
    ClientService& operator=(const ClientService&) = delete;

    // Reactor thread, after accept into peer(): non-blocking socket, READ_MASK, peer
    // address. Returns -1 (and logs) when the connection cannot be served.
    int open();

    int handle_input(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    // Reactor thread: starts draining queued output (a wake-up asked for by another thread).
    void WatchOutput() { PacketLink::WatchForOutput(); }
    // Reactor thread: the incoming budget let this connection in (room is set aside for it);
    // a connection that stopped reading for it takes up where it stopped.
    void ResumeReading();
    // Reactor thread: the peer closed or reset its end while the connection waited for room.
    void PeerLeftWhileWaiting();
    // Reactor thread: closes a connection that has not logged in (its deadline passed, or
    // the crowd waiting to log in is full); the caller logs why, once for all it closed.
    void CloseBeforeLogin();
    // Reactor thread: the connection counts in the crowd waiting to log in (the acceptor's).
    bool CountedBeforeLogin() const { return m_countedBeforeLogin; }
    void SetCountedBeforeLogin(bool counted) { m_countedBeforeLogin = counted; }
    // Any thread: shuts the socket down so that the reactor thread sees the end of the
    // stream and closes the connection; nothing more is sent.
    void RequestClose() { ShutdownLink(); }

    // --- sending (any thread; send_data, SendReply and QueuedBytes come from PacketLink) -
    // The header (dataLength bytes of data follow it) as one unit.
    int send_packet(const fhnr::PacketHeader& header, const void* data);
    // Counted form: u32 count (characters + NUL), the text with its NUL, then the header's
    // dataLength bytes of data; the header sent carries the whole payload length.
    int send_packet(fhnr::PacketHeader header, const QString& text, const void* data);
    int send_packet(const fhnr::Packet& packet);
    // AGENT_CMD_SETRESOURCEDATA with the session's stored resource, its bytes read from its
    // file as the socket takes them; no bytes (the answer for a missing resource) when it is
    // unknown or cannot be read, which is logged.
    int send_resource_data(const fhnr::Uuid& session, const QString& name);
    // One packet whose payload is prefix followed by the file's bytes, read from the file a
    // piece at a time as the socket takes them (only a piece is held in memory); a file that
    // is not open adds no bytes. A read that fails mid-send closes the connection and is
    // logged, naming the file by what. A send that fails at once is logged as failureRecord.
    int SendWithFile(const fhnr::PacketHeader& header, const QByteArray& prefix,
                     SessionsManager::StoredFile file, const QString& what,
                     const char* failureRecord = kSendPacketFailed);
    // One INFO_TASK_DETAILS with the task text record of the details.
    void send_task_details(const TaskDetails& details);
    // That packet, as the bytes a reply source appends.
    static fhnr::Packet TaskDetailsPacket(const TaskDetails& details);
    // INFO_TASK_DETAILS records as a reply source: those of the list (may be null), then the
    // further ones; each is made and encoded only when its piece is sent.
    static std::shared_ptr<ReplySource> TaskDetailsReply(
        std::shared_ptr<const TaskListSnapshot> list, std::vector<TaskDetails> further);

    // --- agent side (any thread) ---------------------------------------------------------
    void SetActiveJob(Job* job);
    // SetActiveJob(nullptr) only while the active job is job.
    void ClearActiveJob(Job* job);
    Job* ActiveJob();
    // The task id of the active job; null without one.
    fhnr::Uuid ActiveTaskId();
    bool IsAgentEnabled();
    void SetAgentEnabled(bool enabled);

    ConnectionState State() const { return m_state.load(); }
    void SetState(ConnectionState state) { m_state.store(state); }
    std::uint32_t MonitorFlags() const { return m_monitorFlags.load(); }
    NetServerImpl* Server() const { return m_server; }

    // Set by open, before the connection is shared.
    const QString& Address() const { return m_address; }  // a.b.c.d:port
    // Set by the peer's messages (a peer may send them again), so read as copies.
    QString PeerName() const;  // text of CLIENT_CONNECT
    QString DataType() const;  // text of AGENT_REGISTER
    QString Name() const;      // "peer name (address)"

    // The task text record of INFO_TASK_DETAILS ("#Description@...#ErrorMessage@...").
    static QString TaskRecordText(const TaskDetails& details);
    // The record that ends a full task-list reply.
    static TaskDetails TaskListTerminator();

private:
    static constexpr const char* kSendPacketFailed = "ClientService::send_packet failed ";
    // 0 when sent, else -1. A failure of this side's (not the peer leaving, not an earlier
    // close) is logged as record with the message code, once: the link is closed after it.
    static int SendResult(SendOutcome outcome, const char* record, std::uint32_t code);

    using Handler = int (ClientService::*)(const fhnr::Packet&);
    // Where a message's handler runs: at once on the reactor thread; in order behind this
    // connection's store work still queued; on the connection's store lane because it reads
    // or writes the disk; or, for text commands, on the lane when the command does.
    enum class Runs { AtOnce, InOrder, OnStore, ByCommand };
    struct Route {
        Handler handler;
        Runs runs;
    };
    // The one table of message code, handler and where it runs.
    static Route RouteFor(std::uint32_t code);
    static bool CommandTouchesStore(const fhnr::Packet& packet);

    // Reactor thread: checks the packet and runs its handler where it runs (the packet may be
    // moved on to the lane).
    int Dispatch(fhnr::Packet& packet);
    // The payload fits its code's form (whole, or still in pieces).
    static bool PayloadFitsForm(const fhnr::Packet& packet);
    // A payload that came in pieces becomes one buffer (on the thread that calls this).
    static void JoinPieces(fhnr::Packet* packet);
    // handle_input's work (handle_input adds what an allocation failure does).
    int ReadAndDispatch();
    // Logs the payload that does not fit its form; -1.
    int MalformedPayload(std::uint32_t code, std::uint64_t length);

    // The payload gate: what becomes of each payload (see PacketFramer::PayloadGate).
    fhnr::PacketFramer::Take AtHeader(const fhnr::PacketHeader& header,
                                      std::shared_ptr<void>* hold) override;
    std::size_t TakeStreamed(const char* data, std::size_t size) override;
    std::size_t GrowBuffer(std::size_t needed, std::size_t wanted, std::uint64_t left) override;
    bool ContinueAfter(const fhnr::PacketHeader& header) override;
    // The payload is one to write to a staged file as it arrives.
    bool StreamsPayload(const fhnr::PacketHeader& header) const;
    std::shared_ptr<StreamedPayload> NewStream(const fhnr::PacketHeader& header) const;
    // Stops reading until the incoming budget lets the connection in with need more bytes
    // (the acceptor resumes it).
    void WaitForIncoming(std::size_t need);
    // Stops reading until bytes of the connection's own come back (the streamed batch it
    // posted is written), outside the queue for the shared room.
    void WaitForOwnBytes();
    // The connection's own share once logged in: with or without a payload streaming.
    void SetLoggedInShare(bool streaming);
    // The room to wait for when left bytes of the payload are still to come.
    static std::size_t TurnFor(std::uint64_t left);
    // Reactor thread: what the connection was let in with and has not used goes back.
    void EndTurn();
    // Reactor thread, closing: lets go of a payload still being streamed on the lane.
    void DropStreamOnItsLane();

    // The text and data of a storing command: the data in the packet, or in the staged file
    // it was written to as it arrived.
    struct ReceivedData {
        QString text;
        QByteArrayView bytes;
        StagedFile file;
        bool streamed = false;
        std::size_t streamedBytes = 0;  // the data bytes sent, also those not staged
        // The size of the data as the peer sent it (a staged file may hold fewer bytes: its
        // writes stop at the first failure).
        std::size_t Size() const { return streamed ? streamedBytes : std::size_t(bytes.size()); }
    };
    static ReceivedData Received(const fhnr::Packet& packet);
    // Reactor thread: lock-free part of closing; idempotent.
    void CloseNow();
    // PacketLink hooks.
    void WatchForOutput() override;
    void OnQueueCap(std::size_t queued, std::size_t cap) override;
    void OnOutputMemoryExhausted() override;
    void OnBudgetExceeded() override;
    void OnNotReading(const QString& why) override;
    void OnReplyFailed(const QString& why) override;
    void OnStalled() override;
    std::size_t MinimumInputRate() override;
    std::chrono::milliseconds InputRateWindow() const override;
    void OnTooSlow(std::size_t received, std::chrono::milliseconds window) override;
    void OnReadPaused() override;
    void OnReadResumed() override;
    void OnInputDrained() override;
    std::size_t QuietInputBytes() const override;
    void FailActiveJobOnClose();
    void LogCloseRecord();

    // The job a report names when it is this agent's running job; logs and returns null
    // otherwise.
    Job* OwnJob(const fhnr::Packet& packet, const char* what);
    bool HoldsSession(const fhnr::Uuid& session);
    // Store lane: true when data for the session must be refused because the store does not
    // know the session (SessionsManager::HasSession). The first refusal for each session on
    // this connection is logged at LM_WARNING as "<what> not saved: unknown session <id>",
    // later ones are not: a client that never created its session sends many such packets.
    bool RefusedForUnknownSession(const fhnr::PacketHeader& h, const QString& what);

    // Connection messages and agent reports.
    int OnClientConnect(const fhnr::Packet& packet);
    int OnClientDisconnect(const fhnr::Packet& packet);
    int OnAgentRegister(const fhnr::Packet& packet);
    int OnServerTerminate(const fhnr::Packet& packet);
    int OnHostAppConnection(const fhnr::Packet& packet);
    int OnAgentAvailable(const fhnr::Packet& packet);
    int OnAgentWorking(const fhnr::Packet& packet);
    int OnTaskStarted(const fhnr::Packet& packet);
    int OnTaskProgress(const fhnr::Packet& packet);
    int OnTaskCompleted(const fhnr::Packet& packet);
    int OnTaskError(const fhnr::Packet& packet);
    int OnTaskResult(const fhnr::Packet& packet);
    int OnRequestResource(const fhnr::Packet& packet);
    int OnTaskWarning(const fhnr::Packet& packet);
    int OnTaskReturned(const fhnr::Packet& packet);
    int OnTaskCancelled(const fhnr::Packet& packet);

    // Client commands, lists and text commands.
    int OnCreateSession(const fhnr::Packet& packet);
    int OnDestroySession(const fhnr::Packet& packet);
    int OnSetSessionData(const fhnr::Packet& packet);
    int OnSetResourceData(const fhnr::Packet& packet);
    int OnCreateTask(const fhnr::Packet& packet);
    int OnDestroyTask(const fhnr::Packet& packet);
    int OnSetTaskData(const fhnr::Packet& packet);
    int OnExecuteTask(const fhnr::Packet& packet);
    int OnReqTaskResult(const fhnr::Packet& packet);
    int OnReqSessionResults(const fhnr::Packet& packet);
    int OnReqSessionTasks(const fhnr::Packet& packet);
    int OnPauseTask(const fhnr::Packet& packet);
    int OnSwapTasks(const fhnr::Packet& packet);
    int OnDestroyTasks(const fhnr::Packet& packet);
    int OnCancelTask(const fhnr::Packet& packet);
    int OnCancelTasks(const fhnr::Packet& packet);
    int OnReqAgentList(const fhnr::Packet& packet);
    int OnReqTaskList(const fhnr::Packet& packet);
    int OnReqSessionList(const fhnr::Packet& packet);
    int OnCommandString(const fhnr::Packet& packet);
    int OnMonitorSetFlags(const fhnr::Packet& packet);
    int OnMonitorClearFlags(const fhnr::Packet& packet);

    // Cancel and destroy of one task or a list: the command is logged as "CLIENT_CMD: what",
    // run on the server's queues, and its event broadcast only when it changed something.
    using TaskCommand = bool (ServerQueue::*)(const fhnr::Uuid&, const fhnr::Uuid&);
    using TasksCommand = std::function<std::vector<fhnr::Uuid>(ServerQueue&, const fhnr::Uuid&,
                                                               const std::vector<fhnr::Uuid>&)>;
    int RunTaskCommand(const fhnr::PacketHeader& h, const QString& what, TaskCommand command,
                       std::uint32_t event);
    int RunTasksCommand(const fhnr::Packet& packet, const QString& what, TasksCommand command,
                        std::uint32_t event);

    void RunTextCommand(const fhnr::Packet& packet, const QString& text);
    // Whether this peer may run the administration command `what` (see AdminPeers); a
    // refusal is logged at LM_WARNING with its reason.
    bool AdminAllowed(const char* what);
    void SendAgentDetails(const struct AgentDetails& details);

    NetServerImpl* const m_server;
    ClientAcceptor* const m_acceptor;
    const ConnectionLimits m_limits;
    std::atomic<std::uint32_t> m_monitorFlags{0};

    ACE_Thread_Mutex m_lock;  // guards m_activeJob and m_agentEnabled
    Job* m_activeJob = nullptr;
    fhnr::Uuid m_activeTask;
    bool m_agentEnabled = true;

    ACE_INET_Addr m_remoteAddr;
    ACE_INET_Addr m_localAddr;  // the server's end, to find the peer's socket on this machine
    QString m_address;
    std::atomic<ConnectionState> m_state{New};
    // Written on the reactor thread under m_textLock; the reactor thread reads them directly.
    mutable ACE_Thread_Mutex m_textLock;
    QString m_dataType;
    QString m_peerName;
    QString m_name;
    bool m_connectAccepted = false;

    // Store lane: the unknown sessions whose refusal was logged (a bounded number; past it,
    // refusals for further sessions go unlogged).
    std::unordered_set<fhnr::Uuid> m_unknownSessionsLogged;

    bool m_closing = false;             // reactor thread: handle_close has begun
    bool m_countedBeforeLogin = false;  // reactor thread

    // Reactor thread: this connection's share of the incoming budget (null without an
    // acceptor) and the payload being streamed to a staged file, if any.
    IncomingBudget::AccountPtr m_incoming;
    IncomingBudget::Claim m_buffering;  // the claim of the payload being buffered
    bool m_inTurn = false;              // let in for room it may not have used up yet
    std::shared_ptr<StreamedPayload> m_streaming;
};

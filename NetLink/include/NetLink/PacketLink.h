// PacketLink: one TCP connection that speaks the farm's packets, on an ACE reactor.
//
// The one link class both ends build on: the server's connections (NetServer's ClientService)
// and the node agent's worker link (NodeAgent's ClientService). It does what every such link
// needs, so that each side keeps only its own messages:
//   - reading: ReadPackets takes what the socket has and frames it (PacketFramer), a piece at
//     a time, so a peer that sends half a packet never blocks the reactor; a payload gate set
//     by the derived class decides what becomes of each payload. With a gate the link looks
//     at the socket's bytes first (MSG_PEEK) and takes from the socket only what the framer
//     took, so what the gate cannot take yet stays in the kernel's socket buffer, not in this
//     process: while the gate makes the link wait (no memory for the payload yet) the link
//     stops watching its socket and holds nothing for the bytes behind; the gate may also stop
//     framing right behind a packet (MoreToFrame), so the derived class handles it before the
//     next header is read;
//   - the input timer: a peer silent in the middle of a packet longer than the stall time-out
//     is reported through OnStalled, and one whose payload in flight arrives slower than the
//     rate the derived class asks for (MinimumInputRate) over a window through OnTooSlow.
//     While the link waits for room the peer is never stalled, and it is never slow while this
//     side holds it back (the kernel's receive queue is full, so the peer cannot send, or the
//     socket holds the rest of the packet): only what it could have sent counts. A read that
//     leaves a payload in flight with nothing more in the socket (the link waits for its peer)
//     is reported through OnInputDrained, and the peer's next few bytes then wait in the socket
//     (QuietInputBytes);
//   - sending: one packet is one unit under the send lock, sent at once while nothing is
//     queued, else queued behind earlier output and drained by handle_output as the socket
//     takes it. Replies of many packets and packets whose bytes come from a file
//     (ReplySource, FileReply) wait in the queue at their place and are produced a piece at a
//     time when everything in front of them has left; a reply that fails half-way (a file
//     read) shuts the link down (OnReplyFailed says why);
//   - bounded output: the link's own cap on the bytes it holds (a peer that stops reading is
//     shut down, OnQueueCap says so) and optionally a shared OutputBudget for all links of a
//     process. Both count what is held in memory: queued packets and the pieces of replies
//     already produced, never the rest of a file still to be read. So that a peer that stops
//     reading a file reply is still found, a peer that takes no byte of pending output for
//     the output stall time-out is shut down, and so is one that makes the link hold more
//     open files for it than it ever needs at once (OnNotReading says which). A peer shut
//     down for not reading is reset when the link closes: what the kernel still holds for it
//     is dropped, not kept for a peer that never takes it;
//   - closing: a failed send shuts the link down once (later sends fail quietly), and
//     CloseLink ends it on the reactor thread.
//
// Threads: handle_input / handle_output / handle_timeout and CloseLink run on the reactor
// thread. SendUnit, send_data, SendReply, ShutdownLink and QueuedBytes may be called from any
// thread. Ownership is the derived class's business (shared pointers on the server, ACE
// reference counting on the agent); the reactor holds the link while it is registered.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/SOCK_Stream.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <QByteArray>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "NetLink/OutputBudget.h"
#include "NetLink/ReplySource.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"

class PacketLink : public ACE_Event_Handler {
public:
    // Failed: this send failed (and shut the link down): log it once. PeerLeft: it found the
    // peer gone (shut down as well; the reading side reports the loss). AlreadyClosed: the link
    // was shut down before (or just now by its queue cap or for want of memory, which
    // OnQueueCap / OnOutputMemoryExhausted reported).
    enum class SendOutcome { Sent, Failed, PeerLeft, AlreadyClosed };

    ACE_SOCK_Stream& peer() { return m_stream; }
    ACE_HANDLE get_handle() const override;

    // Any thread: sends bytes as one unit without blocking on a full socket buffer.
    SendOutcome SendUnit(const char* data, std::size_t length);
    // SendUnit as 0 / -1.
    int send_data(const char* data, std::size_t length);
    // Any thread: a reply of many packets, sent in order with the link's other output as the
    // socket drains (see ReplySource.h). False when the link is shut down.
    bool SendReply(std::shared_ptr<ReplySource> reply);
    // Any thread: a source that answered Waiting has pieces ready again.
    void ResumeReplies();
    // Any thread: output queued and not yet taken by the peer.
    std::size_t QueuedBytes();
    // Any thread: drops queued output and shuts the socket down, so that the reactor thread
    // sees the end of the stream and closes the link; nothing more is sent.
    void ShutdownLink();
    // Any thread: ShutdownLink for a peer that does not read its output; the connection is
    // reset when it closes, so what the kernel still holds for the peer goes with it.
    void ResetLink();

    int handle_output(ACE_HANDLE handle) override;
    int handle_timeout(const ACE_Time_Value& now, const void* act) override;

protected:
    // How the cap treats one packet that meets an empty queue.
    enum class CapRule {
        BehindEarlierOutput,  // counts only output behind earlier output: one big packet (a
                              // result) still goes to a peer that reads
        AllOutput,            // counts every queued byte
    };
    // maxQueuedBytes: the link's cap on queued output; budget: shared by several links, may
    // be null. outputStallTimeout: how long the peer may take no byte of pending output
    // before the link is shut down; 0 takes stallTimeout.
    PacketLink(ACE_Reactor* reactor, std::chrono::milliseconds stallTimeout,
               std::size_t maxQueuedBytes, CapRule capRule, OutputBudget* budget,
               std::chrono::milliseconds outputStallTimeout = std::chrono::milliseconds(0));
    ~PacketLink() override;

    enum class ReadResult {
        Packets,     // *out holds what the bytes completed (possibly nothing)
        WouldBlock,  // nothing to read now
        Ended,       // the peer closed or the connection broke
        Invalid,     // a framing error; FramingError() says which (packets before it are in *out)
    };
    // Reactor thread: reads what the socket has and frames it; arms the input timer while a
    // packet is incomplete.
    ReadResult ReadPackets(std::vector<fhnr::Packet>* out);
    // True while a packet has been started but not finished.
    bool MidPacket() const { return m_framer.MidPacket(); }
    // Asked about every payload before it is read (see PacketFramer::PayloadGate); null (the
    // default) buffers every payload. Set before the link reads.
    void SetPayloadGate(fhnr::PacketFramer::PayloadGate* gate) { m_gate = gate; }
    // The gate, from inside its calls: the stop it asks for is a wait for room, so the link
    // stops watching its socket until EndWaitForRoom (a stop without it only leaves the rest of
    // the bytes for the next ReadPackets).
    void WaitingForRoom() { m_roomAsked = true; }
    // True while reading has stopped because the gate waits for room.
    bool ReadPaused() const { return m_readPaused; }
    // Reactor thread: the wait for room is over; the caller reads at once (ReadPackets), and
    // the socket is watched again unless that read waits anew.
    void EndWaitForRoom();
    // True when the gate stopped framing right behind a packet (not for room) and the socket
    // still has the bytes behind it: call ReadPackets again once the packets it gave are
    // handled.
    bool MoreToFrame() const { return m_stoppedBehind; }
    // Reactor thread, where no handle_input can return -1 for it (a stall found by the timer, a
    // wake-up by another handler): takes the link out of the reactor and closes it through
    // handle_close at once, whatever state its reading is in.
    void RemoveFromReactor();
    const QString& FramingError() const { return m_framer.Error(); }
    // Caps every payload (e.g. connect-sized before a peer has logged in).
    void SetPayloadLimit(std::uint32_t limit) { m_framer.SetPayloadLimit(limit); }
    // Payloads of several pieces reach the derived class unjoined (see PacketFramer).
    void SetJoinLater(bool later) { m_framer.SetJoinLater(later); }
    // Reactor thread: marks the link closed, drops its output, cancels the stall timer,
    // removes it from the reactor (without a handle_close) and closes the socket. Idempotent.
    void CloseLink();

    // Hooks. WatchForOutput: output is queued; make the reactor thread watch for writability
    // (the default asks the reactor directly, which ACE allows from any thread).
    virtual void WatchForOutput();
    // The queue cap was reached and the link shut down (send lock held: log only).
    virtual void OnQueueCap(std::size_t queued, std::size_t cap) = 0;
    // Memory for output ran out; the link dropped its output and shut down (send lock held:
    // log only).
    virtual void OnOutputMemoryExhausted() {}
    // The shared budget is exceeded (send lock held: only ask for a check elsewhere).
    virtual void OnBudgetExceeded() {}
    // The peer took no byte of pending output for the output stall time-out, or queued more
    // file replies than a reader ever needs at once; why says which. The link shuts down
    // after this (send lock held: log only).
    virtual void OnNotReading(const QString& why) {}
    // A reply failed after part of it was sent (ReplySource::Piece::Failed); the link shuts
    // down after this (send lock held: log only).
    virtual void OnReplyFailed(const QString& why) {}
    // Reactor thread: the peer was silent mid-packet past the stall time-out.
    virtual void OnStalled() = 0;
    // Reactor thread: the least bytes per second the packet in flight must arrive at just
    // now, measured over windows of InputRateWindow() and asked at each window's end; 0 (the
    // default) asks for none.
    virtual std::size_t MinimumInputRate() { return 0; }
    virtual std::chrono::milliseconds InputRateWindow() const { return std::chrono::seconds(10); }
    // Reactor thread: in the last window the packet in flight brought received bytes, fewer
    // than MinimumInputRate asked for.
    virtual void OnTooSlow(std::size_t received, std::chrono::milliseconds window) {}
    // Reactor thread: reading stopped for room / the socket is watched again.
    virtual void OnReadPaused() {}
    virtual void OnReadResumed() {}
    // Reactor thread (links with a gate): a read took everything the socket had and a payload
    // is still in flight: the link waits for its peer. The packets that read completed are
    // handled after this.
    virtual void OnInputDrained() {}
    // Links with a gate: while the link waits for its peer in the middle of a payload, the
    // peer's arrivals wait in the socket until this many bytes (or the rest of the payload) are
    // there, so that a peer trickling a byte now and then costs no reactor turn each; 0 (the
    // default) reads every arrival at once. The stall and rate checks count those bytes.
    virtual std::size_t QuietInputBytes() const { return 0; }

private:
    struct OutputItem {
        QByteArray bytes;
        std::shared_ptr<ReplySource> reply;
        bool holdsDescriptor = false;  // the reply held a descriptor when it was queued
    };
    ReadResult ReadAndFrame(std::vector<fhnr::Packet>* out);
    // Reactor thread: takes size bytes the framer used from the socket after a peek; false
    // when the socket failed.
    bool Discard(std::size_t size);
    // Reactor thread: when the input timer is due next.
    std::chrono::milliseconds NextInputCheck() const;
    // Bytes that arrived in the socket and were not read yet.
    std::size_t SocketQueued() const;
    // The kernel's receive queue for the socket is full (its receive window is closed): the
    // peer cannot send more until this side reads.
    bool ReceiveQueueFull() const;
    // The peer cannot send more of the packet until this side reads: its socket is full, or
    // holds the rest of the packet.
    bool PeerHeldBack() const;
    // Reactor thread: a window of the rate check starts now.
    void StartRateWindow(std::chrono::steady_clock::time_point now);
    // Reactor thread: the socket wakes the reactor once this many bytes wait in it (at least
    // 1; SO_RCVLOWAT), or at the peer's end.
    void WakeForInputAt(std::uint64_t bytes);
    // How long ago the kernel last received data for the socket, read or not.
    std::chrono::milliseconds SinceDataArrived() const;
    // Stops watching the socket for input until RestoreReadMask.
    void PauseReading();
    // Watches the socket for input again if PauseReading stopped it. The reactor refuses to
    // remove a handler it no longer watches for anything, so every removal comes after this.
    void RestoreReadMask();
    // Send lock held.
    bool QueueLocked(const char* data, std::size_t length);
    void DropOutputLocked();
    // DropOutputLocked for a peer that does not read: the connection is reset when it is
    // closed, dropping what the kernel still holds for the peer.
    void DropNotReadingLocked();
    void OutOfMemoryLocked();
    // handle_output's work: sends what the socket takes.
    int DrainLocked();
    // DrainLocked; memory that runs out shuts the link down.
    int DrainOrDropLocked();
    // False when the front reply has nothing now (Waiting) or failed (the link is shut down).
    bool PullReplyPieceLocked();
    void PopFrontLocked();
    void ArmStallTimer(std::chrono::milliseconds after);
    // Send lock held: the bytes the peer acknowledged so far; marking them starts the
    // output stall clock afresh.
    std::uint64_t DeliveredLocked() const;
    void MarkDeliveryLocked();
    // Any thread, after reserving the timer (m_outputTimer = kTimerArming) under the send lock.
    void ArmOutputTimer(std::chrono::milliseconds after);
    // Reactor thread: the output stall timer's check. It runs while output is queued; a peer
    // that acknowledged no byte for the output stall time-out is shut down (OnNotReading).
    void CheckOutputStall();

    ACE_SOCK_Stream m_stream;

    // Reading and the input timer (reactor thread only).
    fhnr::PacketFramer m_framer;
    const std::chrono::milliseconds m_stallTimeout;
    std::chrono::steady_clock::time_point m_lastInput;
    long m_stallTimer = -1;
    fhnr::PacketFramer::PayloadGate* m_gate = nullptr;
    bool m_roomAsked = false;        // the gate's last stop was a wait for room
    bool m_readPaused = false;       // stopped for room
    bool m_readMaskCleared = false;  // READ_MASK is off in the reactor
    bool m_stoppedBehind = false;    // the gate stopped framing behind a packet
    int m_wakeAt = 1;                // the socket's SO_RCVLOWAT
    std::uint64_t m_received = 0;    // bytes taken from the socket
    // The current window of the rate check: when it began, and what had arrived by then
    // (read, or waiting in the socket).
    std::chrono::steady_clock::time_point m_windowStart;
    std::uint64_t m_windowMark = 0;

    // Sending: the send lock covers the queue, the direct send and m_closed.
    ACE_Thread_Mutex m_sendLock;
    std::deque<OutputItem> m_output;
    std::size_t m_outputHead = 0;  // bytes of the front block already sent
    std::size_t m_queuedBytes = 0;
    const std::size_t m_maxQueuedBytes;
    const CapRule m_capRule;
    OutputBudget* const m_budget;
    bool m_closed = false;
    std::size_t m_descriptorReplies = 0;  // queued replies that held a descriptor when queued
    // The output stall clock: bytes handed to the kernel, and what the peer had acknowledged
    // when it last took any (m_deliveredAt).
    std::uint64_t m_handedToSocket = 0;
    std::uint64_t m_deliveredMark = 0;
    std::chrono::steady_clock::time_point m_deliveredAt;
    const std::chrono::milliseconds m_outputStallTimeout;
    long m_outputTimer = -1;  // under the send lock; armed while output is queued
};

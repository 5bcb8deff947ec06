// Crowd: many peers of the real server at once, each on a non-blocking socket, all driven by
// one thread with epoll, so that ten thousand of them cost the bench little.
//
// Every peer connects to 127.0.0.1:port, logs in when asked (CLIENT_CONNECT, then waits for
// CLIENT_CONNECT_ACCEPTED), writes its opening bytes as fast as the server takes them, and
// then either holds (trickleBytes more every trickleEvery: one byte keeps the server's stall
// timer from firing, more keeps the payload arriving at a rate) or closes once its opening has
// reached the server (its send queue is empty), with a FIN or a reset. The crowd counts what
// became of its peers and when the server closed them.
#pragma once

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ServerProcess.h"

struct CrowdPlan {
    int connections = 0;
    bool logIn = false;
    // Written once connected (after the login when logIn). Shared by every peer (Qt shares the
    // bytes), so a large opening costs the bench its size once.
    QByteArray opening;
    bool trickle = true;
    std::chrono::milliseconds trickleEvery{10000};
    int trickleBytes = 1;
    // The most a peer trickles in all (0: no bound), so that a payload announced longer than
    // the opening is never finished by the trickle; a peer that has trickled it falls silent.
    int trickleAtMost = 0;
    // Peers connecting or logging in at once.
    int inFlight = 500;
    // Peers open at once (0: no bound): with closeWhenSent, a new peer starts as one ends.
    int openAtMost = 0;
    bool closeWhenSent = false;
    bool reset = false;  // that close is a reset (SO_LINGER 0) instead of a FIN
    // A connect or login unanswered this long counts as failed (the peer is dropped).
    std::chrono::milliseconds setUpWait{30000};
    // Count the holding peers whose bytes have left their send queue (Delivered).
    bool countDelivered = false;
};

class Crowd {
public:
    Crowd(std::uint16_t port, CrowdPlan plan);
    ~Crowd();  // Stop
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    void Start();
    // Ends the thread and resets every connection still open (no TIME-WAIT left behind).
    void Stop();
    // Ends the thread and closes every connection still open with a FIN, as a peer that leaves
    // in order (the server still reads what it sent before).
    void Close();

    // Live counts (any thread).
    int Launched() const { return m_launched; }
    int LoggedIn() const { return m_loggedIn; }
    int Sent() const { return m_sent; }  // openings written whole
    int ClosedByServer() const { return m_closedByServer; }
    int Failed() const { return m_failed; }      // connect or login refused or unanswered
    int Finished() const { return m_finished; }  // closed by the crowd once sent (closeWhenSent)
    std::uint64_t BytesWritten() const { return m_bytesWritten; }
    // Holding peers whose bytes have all left their send queue (the server's socket took them;
    // counted every 200 ms when the plan asks for it).
    int Delivered() const { return m_delivered; }
    BenchClock::time_point Started() const { return m_started; }

    // Waits until every opening is written, or every peer has started and nothing more was
    // written for quietMs (the server stopped reading), at most timeoutMs. True when every
    // opening is written.
    bool WaitSent(int quietMs, int timeoutMs) const;
    // Waits until every peer is done with (finished, failed or closed by the server).
    bool WaitDone(int timeoutMs) const;

    // Seconds from Start at which the server closed each of the peers it closed, in order.
    std::vector<double> ClosedAfter() const;

private:
    enum class State { Idle, Connecting, LoggingIn, Sending, Holding, Draining, Done };
    struct Peer {
        int fd = -1;
        State state = State::Idle;
        QByteArray out;
        int offset = 0;
        int trickled = 0;
        QByteArray in;
        BenchClock::time_point since;  // of the current state
    };

    void End(bool reset);
    void Run();
    void Launch();
    void Handle(int index, std::uint32_t events);
    void OnConnected(Peer& peer);
    void ReadAll(Peer& peer);
    void Flush(Peer& peer);
    void ServerClosed(Peer& peer);
    void Drop(Peer& peer, bool failed);
    void CheckTimes();
    void Trickle();

    const std::uint16_t m_port;
    const CrowdPlan m_plan;
    std::vector<Peer> m_peers;
    int m_epoll = -1;
    int m_open = 0;
    int m_settingUp = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    BenchClock::time_point m_started;
    std::atomic<int> m_launched{0};
    std::atomic<int> m_loggedIn{0};
    std::atomic<int> m_sent{0};
    std::atomic<int> m_closedByServer{0};
    std::atomic<int> m_failed{0};
    std::atomic<int> m_finished{0};
    std::atomic<int> m_delivered{0};
    std::atomic<std::uint64_t> m_bytesWritten{0};
    mutable std::mutex m_mutex;  // m_closedAfter
    std::vector<double> m_closedAfter;
};

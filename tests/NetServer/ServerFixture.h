// A running server on 127.0.0.1 (OS-chosen port, testing mode, temporary working folder)
// with its global log in the working folder, for the server core's tests.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "FarmTestSupport/QuietServerLog.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "fhnr/Payload.h"

// The text of a text-form payload; empty when the payload is not one.
inline QString TextOf(const fhnr::Packet& packet) {
    QString text;
    fhnr::DecodeText(packet.payload, &text);
    return text;
}

class ServerFixture : public ::testing::Test {
protected:
    // Shortened connection limits the tests can tighten further before StartServer.
    ConnectionLimits m_limits{};

    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        farmtest::InstallQuietServerLog(m_dir.path() + QStringLiteral("/logs/"));
    }

    void TearDown() override {
        m_server.reset();
        StopServerLog();
    }

    void StartServer(unsigned short port = 0) {
        m_server.reset(new NetServerImpl(port, m_dir.path(), true, true));
        m_server->m_stallCheckMs = 20;
        m_server->m_schedulerPollMs = 20;
        m_server->SetLimits(m_limits);
        ASSERT_TRUE(m_server->Start());
        m_server->WaitForLaunch();
        ASSERT_EQ(m_server->LaunchStatus(), fhnr::Launched);
        m_port = m_server->ListeningPort();
        ASSERT_NE(m_port, 0);
    }

    // A connected peer that completed the handshake.
    std::unique_ptr<farmtest::TestPeer> Client(const QString& name = QStringLiteral("client")) {
        auto peer = std::make_unique<farmtest::TestPeer>();
        EXPECT_TRUE(peer->Connect(m_port));
        EXPECT_TRUE(peer->Handshake(name));
        return peer;
    }
    std::unique_ptr<farmtest::TestPeer> Monitor(std::uint32_t flags) {
        auto peer = Client(QStringLiteral("monitor"));
        EXPECT_TRUE(peer->SetMonitorFlags(flags));
        return peer;
    }
    std::unique_ptr<farmtest::TestPeer> Agent(const QString& type = QStringLiteral("tesrender")) {
        auto peer = std::make_unique<farmtest::TestPeer>();
        EXPECT_TRUE(peer->Connect(m_port));
        EXPECT_TRUE(peer->RegisterAgent(QStringLiteral("agent"), type));
        return peer;
    }

    // The address text the server knows a peer by ("127.0.0.1:port").
    static QString AddressOf(const farmtest::TestPeer& peer);

    // Everything the global log wrote so far (all days), once the records queued before the
    // call are written.
    QString LogText() const {
        FlushServerLog();
        QString text;
        const QString folder = m_dir.path() + QStringLiteral("/logs/");
        for (const QString& name : QDir(folder).entryList({QStringLiteral("log_*.txt")})) {
            QFile file(folder + name);
            if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
        }
        return text;
    }
    bool WaitForLog(const QString& text, int timeoutMs = 30000) const {
        return farmtest::WaitUntil([&] { return LogText().contains(text); }, timeoutMs);
    }

    // The server closed the peer for not reading: the peer, which read nothing of what was
    // queued for it, learns at once that it was closed, and the kernel keeps nothing for it.
    void ExpectResetUnread(const farmtest::TestPeer& peer) const;

    QTemporaryDir m_dir;
    std::unique_ptr<NetServerImpl> m_server;
    std::uint16_t m_port = 0;
};

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

inline QString ServerFixture::AddressOf(const farmtest::TestPeer& peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(peer.Descriptor(), reinterpret_cast<sockaddr*>(&address), &length);
    return QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port));
}

// The peer's connection is still open as far as its own kernel knows.
inline bool StillConnected(const farmtest::TestPeer& peer) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(peer.Descriptor(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_ESTABLISHED;
}

// The kernel still keeps a socket of the server (on serverPort) for the peer: open, or closed
// by the server and still sending what was queued for the peer.
inline bool ServerKeepsASocketFor(const farmtest::TestPeer& peer, std::uint16_t serverPort) {
    sockaddr_in self{};
    socklen_t length = sizeof self;
    ::getsockname(peer.Descriptor(), reinterpret_cast<sockaddr*>(&self), &length);
    const QString ends = QStringLiteral(":%1 0100007F:%2 ")
                             .arg(serverPort, 4, 16, QLatin1Char('0'))
                             .arg(ntohs(self.sin_port), 4, 16, QLatin1Char('0'))
                             .toUpper();
    QFile table(QStringLiteral("/proc/net/tcp"));
    return table.open(QIODevice::ReadOnly) && QString::fromLatin1(table.readAll()).contains(ends);
}

inline void ServerFixture::ExpectResetUnread(const farmtest::TestPeer& peer) const {
    EXPECT_TRUE(farmtest::WaitUntil([&] { return !StillConnected(peer); }))
        << "the peer learns that it was closed without reading what was queued for it";
    EXPECT_TRUE(farmtest::WaitUntil([&] { return !ServerKeepsASocketFor(peer, m_port); }))
        << "nothing is kept for it once it is closed";
}

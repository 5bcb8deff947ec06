// The fixture both server e2e suites share: a real desktop server on 127.0.0.1 in an isolated
// environment, test peers that log in to it, and its log of today. TearDown stops the server
// through SERVER_TERMINATE (unless the test did, with StopServer) and expects a clean exit.
#pragma once

#include <gtest/gtest.h>

#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"

class LocalServerE2E : public ::testing::Test {
protected:
    // Starts the server; a suite that must prepare the child first calls it itself.
    void StartServer() {
        ASSERT_TRUE(m_root.isValid());
        m_env = farmtest::IsolatedEnvironment(m_root.path());
        ASSERT_TRUE(m_server.StartLocalServer(m_env, &m_port)) << m_server.Output().toStdString();
    }
    void TearDown() override { StopServer(); }
    // Stops the server through SERVER_TERMINATE and expects a clean exit; once.
    void StopServer() {
        if (m_stopped) return;
        m_stopped = true;
        farmtest::TestPeer stopper;
        if (stopper.Connect(m_port) && stopper.Handshake(QStringLiteral("stopper")))
            stopper.Send(fhnr::SERVER_TERMINATE);
        int exitCode = -1;
        EXPECT_TRUE(m_server.WaitForExit(&exitCode, 30000));
        EXPECT_EQ(exitCode, 0) << m_server.Output().toStdString();
    }
    // A peer that has connected and logged in under name.
    std::unique_ptr<farmtest::TestPeer> Peer(const QString& name) {
        auto peer = std::make_unique<farmtest::TestPeer>();
        EXPECT_TRUE(peer->Connect(m_port));
        EXPECT_TRUE(peer->Handshake(name));
        return peer;
    }
    // A field of the server's /proc status given in kB ("VmHWM:", "VmSize:"); -1 when unread.
    qint64 ServerStatusKiB(const char* field) const {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_server.Pid()));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith(field))
                return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
        return -1;
    }
    // Today's log as the server's log writer has written it so far.
    QString TodaysLog() {
        QFile file(m_env.value(QStringLiteral("JOBHUB_WORKDIR")) + QStringLiteral("/logs/log_") +
                   QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
                   QStringLiteral(".txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Today's log once it holds every record the server queued before the call: the server
    // writes its records in order, so once a peer that logs in now is in the log, so is
    // everything before it. Empty when that record never came.
    QString CaughtUpLog() {
        const QString name = QStringLiteral("log reader %1").arg(++m_logReaders);
        auto reader = Peer(name);
        const QString accepted = name + QStringLiteral(" (127.0.0.1:");
        QString log;
        const bool caughtUp = farmtest::WaitUntil([&] {
            log = TodaysLog();
            return log.contains(accepted);
        });
        return caughtUp ? log : QString();
    }

    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    std::uint16_t m_port = 0;
    farmtest::ProgramRun m_server;
    bool m_stopped = false;
    int m_logReaders = 0;
};

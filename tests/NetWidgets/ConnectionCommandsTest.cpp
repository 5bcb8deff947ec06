// Task commands over a real fhnr::Connection to a scripted server on 127.0.0.1: what the
// list's buttons and commands put on the wire (codes, session and task ids, payloads).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QItemSelectionModel>
#include <atomic>
#include <mutex>
#include <thread>

#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"
#include "WidgetTestMain.h"
#include "fhnr/Connection.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/Payload.h"

using fhnr::TaskListWidget;
using fhnr::Uuid;

namespace {

// Accepts one client, answers its CLIENT_CONNECT and records every later packet.
class ScriptedServer {
public:
    ScriptedServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 4);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        const int client = m_client.exchange(-1);
        if (client >= 0) ::shutdown(client, SHUT_RDWR);
        m_thread.join();
        if (client >= 0) ::close(client);
    }
    quint16 Port() const { return m_port; }

    // Recorded packets other than the handshake and monitor subscriptions.
    std::vector<fhnr::Packet> Commands() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }

private:
    void Serve() {
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        m_client = client;
        fhnr::PacketFramer framer;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            std::vector<fhnr::Packet> packets;
            if (!framer.Feed(buffer, std::size_t(n), &packets)) return;
            for (const fhnr::Packet& packet : packets) {
                const std::uint32_t code = packet.header.messageID;
                if (code == fhnr::CLIENT_CONNECT) {
                    const QByteArray reply =
                        fhnr::MakePacket(fhnr::CLIENT_CONNECT_ACCEPTED).ToBytes();
                    (void)::send(client, reply.constData(), std::size_t(reply.size()),
                                 MSG_NOSIGNAL);
                    continue;
                }
                if (code == fhnr::CLIENT_DISCONNECT) {
                    const QByteArray reply =
                        fhnr::MakePacket(fhnr::CLIENT_DISCONNECT_ACK).ToBytes();
                    (void)::send(client, reply.constData(), std::size_t(reply.size()),
                                 MSG_NOSIGNAL);
                    continue;
                }
                if (code == fhnr::CLIENT_MONITOR_SETFLAGS ||
                    code == fhnr::CLIENT_MONITOR_CLEARFLAGS)
                    continue;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_packets.push_back(packet);
            }
        }
    }

    int m_listen = -1;
    std::atomic<int> m_client{-1};
    quint16 m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<fhnr::Packet> m_packets;
};

}  // namespace

class ConnectionCommandsTest : public QObject {
    Q_OBJECT
private slots:
    void commandsReachTheServer();
};

void ConnectionCommandsTest::commandsReachTheServer() {
    ScriptedServer server;
    fhnr::Connection::ConnectionError error = fhnr::Connection::NoError;
    std::unique_ptr<fhnr::Connection> connection(
        fhnr::Connection::GetConnection("127.0.0.1", server.Port(), &error, 5000));
    QVERIFY2(connection, qPrintable(QString::number(error)));

    TaskListWidget list(false);
    list.SetCurrentUser("ServerAdmin");
    list.SetConnection(connection.get());
    QCOMPARE(list.GetConnection(), connection.get());
    const Uuid s1 = Uuid::createUuid(), s2 = Uuid::createUuid();
    const Uuid t1 = Uuid::createUuid(), t2 = Uuid::createUuid(), t3 = Uuid::createUuid();
    list.AddTask(t1, s1, "one", "", "alice@corp:ws1", TaskListWidget::Queuing);
    list.AddTask(t2, s2, "two", "", "bob@corp:ws2", TaskListWidget::Stopped);
    list.AddTask(t3, s1, "three", "", "alice@corp:ws1", TaskListWidget::Queuing);

    list.PauseTask(t1);
    list.ResumeTask(t2);
    list.MoveTaskUp(t3);  // t3 swaps with t2, the row above
    list.CancelTask(t1);
    list.DeleteTasks({t2, t3});
    QTRY_COMPARE_WITH_TIMEOUT(server.Commands().size(), std::size_t(6), 5000);

    const std::vector<fhnr::Packet> packets = server.Commands();
    std::uint32_t value = 99;
    QCOMPARE(packets[0].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_PAUSETASK));
    QCOMPARE(packets[0].header.taskID, t1);
    QVERIFY(fhnr::DecodeValue(packets[0].payload, &value));
    QCOMPARE(value, 1u);
    QCOMPARE(packets[1].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_PAUSETASK));
    QCOMPARE(packets[1].header.taskID, t2);
    QVERIFY(fhnr::DecodeValue(packets[1].payload, &value));
    QCOMPARE(value, 0u);
    QCOMPARE(packets[2].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_SWAPTASKS));
    QCOMPARE(packets[2].header.taskID, t3);
    Uuid other;
    QVERIFY(fhnr::DecodeIdentifier(packets[2].payload, &other));
    QCOMPARE(other, t2);
    QCOMPARE(packets[3].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_CANCELTASK));
    QCOMPARE(packets[3].header.sessionID, s1);
    QCOMPARE(packets[3].header.taskID, t1);

    // One request per session, sessions in id order.
    const std::vector<fhnr::Packet> destroys(packets.begin() + 4, packets.end());
    const Uuid first = s1 < s2 ? s1 : s2;
    for (std::size_t i = 0; i < destroys.size(); ++i) {
        QCOMPARE(destroys[i].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_DESTROYTASKS));
        std::vector<Uuid> ids;
        QVERIFY(fhnr::DecodeList(destroys[i].payload, &ids));
        const Uuid session = destroys[i].header.sessionID;
        QCOMPARE(session == first, i == 0);
        QCOMPARE(ids, session == s1 ? std::vector<Uuid>{t3} : std::vector<Uuid>{t2});
    }
    QCOMPARE(list.GetTaskStatus(t1), int(TaskListWidget::Cancelling));
    QCOMPARE(list.GetTaskStatus(t2), int(TaskListWidget::Deleting));

    list.SetConnection(nullptr);
    list.CancelTask(t3);
    QCOMPARE(list.GetTaskStatus(t3), int(TaskListWidget::Deleting));
}

FARM_WIDGET_TEST_MAIN(ConnectionCommandsTest)
#include "ConnectionCommandsTest.moc"

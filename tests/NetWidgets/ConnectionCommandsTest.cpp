// Task commands over a real fhnr::Connection to a scripted server on 127.0.0.1: what the
// list's buttons and commands put on the wire (codes, session and task ids, payloads).
#include <QItemSelectionModel>

#include "FarmTestSupport/ScriptedServer.h"
#include "FarmTestSupport/WidgetTestMain.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"
#include "fhnr/Connection.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/Payload.h"

using fhnr::TaskListWidget;
using fhnr::Uuid;

namespace {

// Recorded packets other than the handshake, the disconnect and monitor subscriptions.
std::vector<fhnr::Packet> TaskCommands(farmtest::ScriptedServer& server) {
    // Returns a new snapshot in order of arrival, so it can be polled while packets are still
    // coming in and then indexed by position.
    return server.PacketsOtherThan(
        {fhnr::CLIENT_DISCONNECT, fhnr::CLIENT_MONITOR_SETFLAGS, fhnr::CLIENT_MONITOR_CLEARFLAGS});
}

}  // namespace

class ConnectionCommandsTest : public QObject {
    Q_OBJECT
private slots:
    void commandsReachTheServer();
};

void ConnectionCommandsTest::commandsReachTheServer() {
    // Declared before the connection and the list, so it is destroyed last and the connection
    // never outlives its server.
    farmtest::ScriptedServer server({/*refuse=*/false, /*acknowledgeDisconnect=*/true});
    fhnr::Connection::ConnectionError error = fhnr::Connection::NoError;
    std::unique_ptr<fhnr::Connection> connection(
        fhnr::Connection::GetConnection("127.0.0.1", server.Port(), &error, 5000));
    QVERIFY2(connection, qPrintable(QString::number(error)));

    TaskListWidget list(false);
    // The tasks below belong to alice and bob, so the commands that follow act on tasks of users
    // other than the current one.
    list.SetCurrentUser("ServerAdmin");
    list.SetConnection(connection.get());
    QCOMPARE(list.GetConnection(), connection.get());
    const Uuid s1 = Uuid::createUuid(), s2 = Uuid::createUuid();
    const Uuid t1 = Uuid::createUuid(), t2 = Uuid::createUuid(), t3 = Uuid::createUuid();
    // t1 and t3 share session s1 while t2 has s2. This lets the deletion below cover two sessions,
    // and it puts t2 directly above t3.
    list.AddTask(t1, s1, "one", "", "alice@corp:ws1", TaskListWidget::Queuing);
    list.AddTask(t2, s2, "two", "", "bob@corp:ws2", TaskListWidget::Stopped);
    list.AddTask(t3, s1, "three", "", "alice@corp:ws1", TaskListWidget::Queuing);

    list.PauseTask(t1);
    list.ResumeTask(t2);
    list.MoveTaskUp(t3);  // t3 swaps with t2, the row above
    list.CancelTask(t1);
    list.DeleteTasks({t2, t3});
    // Pause, resume, move and cancel give one packet each, and deleting tasks of two sessions
    // gives two, so six are expected.
    QTRY_COMPARE_WITH_TIMEOUT(TaskCommands(server).size(), std::size_t(6), 30000);

    const std::vector<fhnr::Packet> packets = TaskCommands(server);
    // Starts at a number that neither pause nor resume sends, so a decoder that left it untouched
    // would be noticed.
    std::uint32_t value = 99;
    QCOMPARE(packets[0].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_PAUSETASK));
    QCOMPARE(packets[0].header.taskID, t1);
    QVERIFY(fhnr::DecodeValue(packets[0].payload, &value));
    // Pausing and resuming share one message code. The payload tells them apart: 1 pauses and 0
    // resumes.
    QCOMPARE(value, 1u);
    QCOMPARE(packets[1].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_PAUSETASK));
    QCOMPARE(packets[1].header.taskID, t2);
    QVERIFY(fhnr::DecodeValue(packets[1].payload, &value));
    QCOMPARE(value, 0u);
    QCOMPARE(packets[2].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_SWAPTASKS));
    QCOMPARE(packets[2].header.taskID, t3);
    // The header names the task being moved and the payload names its partner in the swap.
    Uuid other;
    QVERIFY(fhnr::DecodeIdentifier(packets[2].payload, &other));
    QCOMPARE(other, t2);
    QCOMPARE(packets[3].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_CANCELTASK));
    QCOMPARE(packets[3].header.sessionID, s1);
    QCOMPARE(packets[3].header.taskID, t1);

    // One request per session, sessions in id order.
    const std::vector<fhnr::Packet> destroys(packets.begin() + 4, packets.end());
    // The ids are random, so either session may be the lower one and the expected order has to be
    // worked out on each run.
    const Uuid first = s1 < s2 ? s1 : s2;
    for (std::size_t i = 0; i < destroys.size(); ++i) {
        QCOMPARE(destroys[i].header.messageID, std::uint32_t(fhnr::CLIENT_CMD_DESTROYTASKS));
        std::vector<Uuid> ids;
        QVERIFY(fhnr::DecodeList(destroys[i].payload, &ids));
        const Uuid session = destroys[i].header.sessionID;
        // True for the first packet and false for the second, which checks both the order and that
        // each session is sent once.
        QCOMPARE(session == first, i == 0);
        // A request may list just the tasks of the session in its header: t3 for s1 and t2 for s2.
        QCOMPARE(ids, session == s1 ? std::vector<Uuid>{t3} : std::vector<Uuid>{t2});
    }
    QCOMPARE(list.GetTaskStatus(t1), int(TaskListWidget::Cancelling));
    QCOMPARE(list.GetTaskStatus(t2), int(TaskListWidget::Deleting));

    // The list is detached while the connection still exists. Cancelling t3 without one must leave
    // its status at Deleting, not turn it into Cancelling.
    list.SetConnection(nullptr);
    list.CancelTask(t3);
    QCOMPARE(list.GetTaskStatus(t3), int(TaskListWidget::Deleting));
}

FARM_WIDGET_TEST_MAIN(ConnectionCommandsTest)
#include "ConnectionCommandsTest.moc"

// The GUI-thread end of the console's event path: every listener call posted from the network
// thread arrives on the GUI thread in order (result notices never do), and each event changes
// the active list, the finished list and the window as the console shows them.
#include <QApplication>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableWidgetItem>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <memory>
#include <thread>

#include "FarmTestSupport/WidgetTestMain.h"
#include "MonitorTestSupport.h"
#include "NetMonitor/EventDispatcher.h"
#include "NetMonitor/NetMonitor.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"

using fhnr::EventDispatcher;
using fhnr::EventProperties;
using fhnr::TaskListWidget;
using fhnr::Uuid;
using monitortest::Id;
using monitortest::IdText;

namespace {

// Stands in for the console's main window: its three task callbacks and its agent slots.
class FakeWindow : public QObject, public ITaskListener {
    Q_OBJECT
public:
    // Every call the window receives is kept here as one line of text, in order of arrival. Tests
    // compare the whole list or look for a single line.
    monitortest::Recorder calls;

    // Callbacks the dispatcher must not pass to the window record "unexpected", so one check for
    // that word, or a comparison of the full list, catches a notice forwarded by mistake.
    void TaskCreated(Uuid, Uuid, QString, QString, QString) override { calls.Add("unexpected"); }
    void TaskDestroyed(Uuid t) override { calls.Add("TaskDestroyed " + IdText(t)); }
    void TaskQueuing(Uuid) override { calls.Add("unexpected"); }
    void TaskStopped(Uuid) override { calls.Add("unexpected"); }
    void TaskCancelled(Uuid) override { calls.Add("unexpected"); }
    // The agent name and the start text are recorded just as they arrive; any change of case or
    // format seen in a table cell was made on the way to the list, not here.
    void TaskAssigned(Uuid t, QString agent, QString start) override {
        calls.Add(QStringList{"TaskAssigned", IdText(t), agent, start}.join(' '));
    }
    void TaskStarting(Uuid) override { calls.Add("unexpected"); }
    void TaskActive(Uuid) override { calls.Add("unexpected"); }
    void TaskComplete(Uuid t, unsigned int ms) override {
        calls.Add(QStringLiteral("TaskComplete %1 %2").arg(IdText(t)).arg(ms));
    }
    void TaskFailed(Uuid t, unsigned int code, QString message) override {
        calls.Add(QStringLiteral("TaskFailed %1 %2 %3").arg(IdText(t)).arg(code).arg(message));
    }
    void TaskProgressUpdate(Uuid, int) override { calls.Add("unexpected"); }
    void TaskWarning(Uuid, int) override { calls.Add("unexpected"); }
    void TaskResultReceived(Uuid, unsigned int, QString) override { calls.Add("unexpected"); }
    void TaskOrderSwapped(Uuid, Uuid) override { calls.Add("unexpected"); }
    void CompletedTaskRestored(Uuid, Uuid, QString) override { calls.Add("unexpected"); }

public slots:
    void addAgent(QString s) { calls.Add("addAgent " + s); }
    void removeAgent(QString s) { calls.Add("removeAgent " + s); }
    // moc records parameter types as they are spelled, so the slots write fhnr::Uuid in full to
    // match the type name registered in initTestCase, although the short name compiles to the same
    // type.
    void assignAgent(QString s, fhnr::Uuid session) {
        calls.Add("assignAgent " + s + " " + IdText(session));
    }
    void agentEnabled(QString s, bool enabled) {
        calls.Add("agentEnabled " + s + (enabled ? " true" : " false"));
    }
    void setAgentDetails(QString s, QString d, QString type, fhnr::Uuid session, fhnr::Uuid task) {
        calls.Add(
            QStringList{"setAgentDetails", s, d, type, IdText(session), IdText(task)}.join(' '));
    }
    void RefreshFinished() { calls.Add("RefreshFinished"); }
};

// The dispatcher with every slot recording its name and thread before doing its work.
class RecordingDispatcher : public EventDispatcher {
    Q_OBJECT
public:
    // names, threads and inBatch grow together: entry i of each describes the same call.
    QStringList names;
    QList<QThread*> threads;
    QList<bool> inBatch;  // whether `watched` was inside a batch at each call
    // May stay null; inBatch then records false for every call.
    TaskListWidget* watched = nullptr;

// The entry is made before the base class runs, so a slot called from inside another is listed
// after its caller. The base is named explicitly because a plain call would be virtual and come
// back to the same override without end. The macro expands to several statements and leaves the
// last semicolon to the user, so it belongs in a braced body only.
#define RECORD(name, ...)                       \
    names << QStringLiteral(#name);             \
    threads << QThread::currentThread();        \
    inBatch << (watched && watched->InBatch()); \
    EventDispatcher::name(__VA_ARGS__)

public slots:
    void TaskCreated(fhnr::Uuid a, fhnr::Uuid b, QString c, QString d, QString e) override {
        RECORD(TaskCreated, a, b, c, d, e);
    }
    void TaskDestroyed(fhnr::Uuid a) override {
        RECORD(TaskDestroyed, a);
    }
    void TaskQueuing(fhnr::Uuid a) override {
        RECORD(TaskQueuing, a);
    }
    void TaskStopped(fhnr::Uuid a) override {
        RECORD(TaskStopped, a);
    }
    void TaskCancelled(fhnr::Uuid a) override {
        RECORD(TaskCancelled, a);
    }
    // The base version calls TaskStarting itself. That call is virtual and lands in the override
    // below, so one TaskAssigned with a start time leaves two entries.
    void TaskAssigned(fhnr::Uuid a, QString b, QString c) override {
        RECORD(TaskAssigned, a, b, c);
    }
    void TaskStarting(fhnr::Uuid a) override {
        RECORD(TaskStarting, a);
    }
    void TaskActive(fhnr::Uuid a) override {
        RECORD(TaskActive, a);
    }
    void TaskComplete(fhnr::Uuid a, unsigned int b) override {
        RECORD(TaskComplete, a, b);
    }
    void TaskFailed(fhnr::Uuid a, unsigned int b, QString c) override {
        RECORD(TaskFailed, a, b, c);
    }
    void TaskProgressUpdate(fhnr::Uuid a, int b) override {
        RECORD(TaskProgressUpdate, a, b);
    }
    void TaskWarning(fhnr::Uuid a, int b) override {
        RECORD(TaskWarning, a, b);
    }
    void TaskResultReceived(fhnr::Uuid a, unsigned int b, QString c) override {
        RECORD(TaskResultReceived, a, b, c);
    }
    void TaskOrderSwapped(fhnr::Uuid a, fhnr::Uuid b) override {
        RECORD(TaskOrderSwapped, a, b);
    }
    void CompletedTaskRestored(fhnr::Uuid a, fhnr::Uuid b, QString c) override {
        RECORD(CompletedTaskRestored, a, b, c);
    }
    void AgentConnected(QString a) override {
        RECORD(AgentConnected, a);
    }
    void AgentDisconnected(QString a) override {
        RECORD(AgentDisconnected, a);
    }
    void AgentAssigned(QString a, fhnr::Uuid b) override {
        RECORD(AgentAssigned, a, b);
    }
    void AgentStatusChanged(QString a, bool b) override {
        RECORD(AgentStatusChanged, a, b);
    }
    void AgentDetails(QString a, QString b, QString c, fhnr::Uuid d, fhnr::Uuid e) override {
        RECORD(AgentDetails, a, b, c, d, e);
    }
#undef RECORD
};

// Fresh lists set up as the console's main window does: finished states leave the active list.
struct Lists {
    // The dispatcher gets plain pointers to the lists and the window, all of them members of this
    // struct.
    Lists() : active(false), finished(true) {
        for (int s : {TaskListWidget::Cancelled, TaskListWidget::Finished, TaskListWidget::Failed})
            active.ExcludeStatus(s);
        dispatcher.SetActiveTaskList(&active);
        dispatcher.SetFinishedTaskList(&finished);
        dispatcher.SetMainWindow(&window);
    }
    QString Cell(TaskListWidget& list, int task, int column) {
        const int row = list.FindTask(Id(task));
        const QTableWidgetItem* item = row < 0 ? nullptr : list.Table()->item(row, column);
        return item ? item->text() : QStringLiteral("<none>");
    }
    // Calls the dispatcher's slot directly on the GUI thread, so the row is there on return. The
    // texts follow from the number: task 101 becomes "Frame 101" with "/out/101.png", in session
    // 1, owned by alice@studio:pc7.
    void Add(int task) {
        dispatcher.TaskCreated(Id(task), Id(1), QStringLiteral("Frame %1").arg(task),
                               QStringLiteral("/out/%1.png").arg(task), "alice@studio:pc7");
    }

    TaskListWidget active;
    TaskListWidget finished;
    FakeWindow window;
    // Declared last so that it is destroyed first, while the lists and the window it points to
    // still exist.
    EventDispatcher dispatcher;
};

// Records the cancel requests the list sends; every session hands out a proxy.
class CancelSink : public fhnr::TaskCommandSink {
public:
    // Filled by the single and the bulk request alike, so a test need not know which of the two
    // the list chose for a selection.
    std::vector<Uuid> cancelled;
    bool HasSession(const Uuid&) override { return true; }
    void CancelTask(const Uuid&, const Uuid& t) override { cancelled.push_back(t); }
    void CancelTasks(const Uuid&, const std::vector<Uuid>& ids) override {
        cancelled.insert(cancelled.end(), ids.begin(), ids.end());
    }
    // The other commands do nothing; they are here because the interface has to be complete before
    // the class can be created.
    void DestroyTask(const Uuid&, const Uuid&) override {}
    void DestroyTasks(const Uuid&, const std::vector<Uuid>&) override {}
    void PauseTask(const Uuid&, bool) override {}
    void SwapTasks(const Uuid&, const Uuid&) override {}
};

}  // namespace

// Qt Test runs each private slot as a test. A slot ending in _data supplies the rows for the one
// of the same name, and initTestCase runs once before them all.
class EventDispatcherTest : public QObject {
    Q_OBJECT

private slots:
    // Qt looks up the argument types of queued calls by their registered name, so the type is
    // registered before any test sends an id from one thread to another.
    void initTestCase() { qRegisterMetaType<fhnr::Uuid>("fhnr::Uuid"); }

    // Twenty calls are posted from a second thread while the GUI thread is blocked in join, so
    // none is handled until the event loop runs below. The checks then cover order, thread,
    // batching and the effects on lists and window.
    void networkThreadCallsRunOnTheGuiThreadInOrder() {
        fhnr::NetMonitor monitor;  // outlives the dispatcher, which detaches from it
        TaskListWidget active(false);
        TaskListWidget finished(true);
        FakeWindow window;
        // Declared after the lists and the window so that it goes before them.
        RecordingDispatcher dispatcher;
        dispatcher.SetActiveTaskList(&active);
        dispatcher.SetFinishedTaskList(&finished);
        dispatcher.SetMainWindow(&window);
        dispatcher.watched = &active;
        dispatcher.SetMonitor(&monitor);
        EventDispatcher::ThreadSwitcher* s = dispatcher.Switcher();

        std::thread network([s] {
            // Task 101 goes through a whole life. Ids 104, 105 and 106 are never created: their
            // events must still run through the dispatcher without adding rows.
            const Uuid t = Id(101);
            s->TaskCreated(t, Id(1), "Frame", "/out/f.png", "alice@studio:pc7");
            s->TaskQueuing(t);
            s->TaskStopped(t);
            s->TaskAssigned(t, "node7", "05/03/14 09:07:02");
            s->TaskStarting(t);
            s->TaskActive(t);
            s->TaskProgressUpdate(t, 50);
            s->TaskWarning(t, 1);
            // The one call of the twenty that must not show up in the names recorded.
            s->TaskResultReceived(t, 0, "/out/f.png");
            s->TaskOrderSwapped(t, Id(102));
            s->AgentConnected("node7");
            s->AgentDisconnected("node8");
            s->AgentAssigned("node7", Id(1));
            s->AgentStatusChanged("node7", false);
            s->AgentDetails("node7", "Node7", "TesRender", Id(1), t);
            s->CompletedTaskRestored(Id(103), Id(1),
                                     "#Description@Old#Destination@/o#Status@Cancelled");
            s->TaskFailed(Id(104), 255, "boom");
            s->TaskCancelled(Id(105));
            s->TaskComplete(t, 5000);
            s->TaskDestroyed(Id(106));
        });
        network.join();
        // Twenty entries for twenty calls: the result notice is missing, and the nested
        // TaskStarting makes up the number.
        const QStringList expected = {
            "TaskCreated",        "TaskQueuing",    "TaskStopped",           "TaskAssigned",
            "TaskStarting",  // the dispatcher's own direct call from TaskAssigned
            "TaskStarting",       "TaskActive",     "TaskProgressUpdate",    "TaskWarning",
            "TaskOrderSwapped",   "AgentConnected", "AgentDisconnected",     "AgentAssigned",
            "AgentStatusChanged", "AgentDetails",   "CompletedTaskRestored", "TaskFailed",
            "TaskCancelled",      "TaskComplete",   "TaskDestroyed"};
        // Runs the event loop until the count is reached or ten seconds have passed. A plain
        // comparison would fail, since nothing has been delivered yet.
        QTRY_COMPARE_WITH_TIMEOUT(dispatcher.names.size(), expected.size(), 10000);
        // One more turn of the event loop lets a surplus call arrive, so that the exact comparison
        // below would see it.
        QCoreApplication::processEvents();
        QCOMPARE(dispatcher.names, expected);  // in order, and no result notice
        for (QThread* thread : dispatcher.threads) QCOMPARE(thread, qApp->thread());
        // Applied as batches: the lists hold their repaints while the events go in.
        QCOMPARE(dispatcher.inBatch, QList<bool>(expected.size(), true));
        // The batches must be closed again afterwards; a list left inside one would go on holding
        // its repaints.
        QVERIFY(!active.InBatch() && !finished.InBatch());

        // The effects, seen on the GUI thread.
        QCOMPARE(finished.GetTaskStatus(Id(101)), int(TaskListWidget::Finished));
        // The list shows the agent in capitals, while the window below is given "node7" as it was
        // sent.
        QCOMPARE(finished.GetTaskAgent(Id(101)), QString("NODE7"));
        QCOMPARE(finished.GetTaskStatus(Id(103)), int(TaskListWidget::Cancelled));
        // The full list also shows what the window is not told: the cancelling of 105 and the
        // restoring of 103 leave no line. The failure of 104 and the destruction of 106 are passed
        // on although neither task was ever listed.
        QCOMPARE(
            window.calls.Lines(),
            QStringList({"TaskAssigned 101 node7 05/03/14 09:07:02", "addAgent node7",
                         "removeAgent node8", "assignAgent node7 1", "agentEnabled node7 false",
                         "setAgentDetails node7 Node7 TesRender 1 101", "TaskFailed 104 255 boom",
                         "TaskComplete 101 5000", "TaskDestroyed 106"}));
    }

    // Each value picks a branch of the test below, so a new row needs a branch of the same name
    // there.
    void taskEventsChangeTheLists_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("queued back: agent text kept, Queuing") << "assigned-empty";
        QTest::newRow("assigned with a start time: Starting") << "assigned-time";
        QTest::newRow("assigned with another format: Starting") << "assigned-bad-time";
        QTest::newRow("completed keeps agent, gets render time") << "complete";
        QTest::newRow("failed gets the error") << "failed";
        QTest::newRow("cancelled gets neither") << "cancelled";
        QTest::newRow("finish of an unknown task adds nothing") << "unknown";
        QTest::newRow("destroyed leaves both lists") << "destroyed";
        QTest::newRow("status, progress, swap") << "status";
    }
    // Every row starts with fresh lists holding task 101 in row 0 and task 102 in row 1. The slots
    // are called directly on the GUI thread, so each effect can be checked at once without running
    // the event loop.
    void taskEventsChangeTheLists() {
        QFETCH(QString, name);
        Lists l;
        l.Add(101);
        l.Add(102);
        EventDispatcher& d = l.dispatcher;
        if (name == "assigned-empty") {
            d.TaskAssigned(Id(101), "node7", "05/03/14 09:07:02");
            // An empty agent and start time take the task back to the queue: the status returns to
            // Queuing and the agent cell set by the first call is blank again.
            d.TaskAssigned(Id(101), "", "");
            QCOMPARE(l.active.GetTaskStatus(Id(101)), int(TaskListWidget::Queuing));
            QCOMPARE(l.Cell(l.active, 101, TaskListWidget::AgentColumn), QString());
        } else if (name == "assigned-time") {
            d.TaskAssigned(Id(101), "node7", "05/03/14 09:07:02");
            QCOMPARE(l.active.GetTaskStatus(Id(101)), int(TaskListWidget::Starting));
            QCOMPARE(l.Cell(l.active, 101, TaskListWidget::AgentColumn), QString("NODE7"));
            QCOMPARE(l.Cell(l.active, 101, TaskListWidget::RenderInformationColumn),
                     QString("Render Started: 05/03/14 09:07:02"));
        } else if (name == "assigned-bad-time") {
            // A start time in a format that is not recognised leaves the time blank but must not
            // stop the change of status.
            d.TaskAssigned(Id(101), "node7", "2014-03-05T09:07:02");
            QCOMPARE(l.active.GetTaskStatus(Id(101)), int(TaskListWidget::Starting));
            QCOMPARE(l.Cell(l.active, 101, TaskListWidget::RenderInformationColumn),
                     QString("Render Started: "));
        } else if (name == "complete") {
            // Assigned first so that there is an agent name to carry over to the finished list.
            d.TaskAssigned(Id(101), "node7", "05/03/14 09:07:02");
            d.TaskComplete(Id(101), 5000);
            // FindTask gives -1 for a task that is not listed: the row has moved, not been copied.
            QCOMPARE(l.active.FindTask(Id(101)), -1);
            QCOMPARE(l.finished.GetTaskStatus(Id(101)), int(TaskListWidget::Finished));
            QCOMPARE(l.finished.GetTaskDescription(Id(101)), QString("Frame 101"));
            QCOMPARE(l.finished.GetTaskDestination(Id(101)), QString("/out/101.png"));
            QCOMPARE(l.finished.GetTaskOwner(Id(101)), QString("alice@studio:pc7"));
            QCOMPARE(l.finished.GetTaskSessionID(Id(101)), Id(1));
            QCOMPARE(l.Cell(l.finished, 101, TaskListWidget::AgentColumn), QString("NODE7"));
            // The time arrives in milliseconds and is shown as hours, minutes and seconds: 5000
            // becomes 00:00:05.
            QCOMPARE(l.Cell(l.finished, 101, TaskListWidget::RenderInformationColumn),
                     QString("Render Time: 00:00:05"));
            QVERIFY(l.window.calls.Lines().contains("TaskComplete 101 5000"));
        } else if (name == "failed") {
            d.TaskFailed(Id(101), 255, "boom");
            QCOMPARE(l.finished.GetTaskStatus(Id(101)), int(TaskListWidget::Failed));
            // The code is shown as eight hexadecimal digits, so 255 becomes 000000FF, followed by
            // the message.
            QCOMPARE(l.Cell(l.finished, 101, TaskListWidget::RenderInformationColumn),
                     QString("Error Code 000000FF : boom"));
            const QTableWidgetItem* info = l.finished.Table()->item(
                l.finished.FindTask(Id(101)), TaskListWidget::RenderInformationColumn);
            QCOMPARE(info->toolTip(), QString("Error Code 000000FF : boom"));
            // The window hears of the failure too and writes it to its History log.
            QVERIFY(l.window.calls.Lines().contains("TaskFailed 101 255 boom"));
        } else if (name == "cancelled") {
            // The agent and start time are set before the cancel, so the blank cells below show
            // that they were left behind and not merely never filled in.
            d.TaskAssigned(Id(101), "node7", "05/03/14 09:07:02");
            d.TaskCancelled(Id(101));
            QCOMPARE(l.finished.GetTaskStatus(Id(101)), int(TaskListWidget::Cancelled));
            QCOMPARE(l.Cell(l.finished, 101, TaskListWidget::AgentColumn), QString());
            QCOMPARE(l.Cell(l.finished, 101, TaskListWidget::RenderInformationColumn), QString());
        } else if (name == "unknown") {
            // No list holds task 109, so there is no row to move: the finished list stays empty
            // and the two active tasks stay where they are.
            d.TaskComplete(Id(109), 1);
            d.TaskFailed(Id(109), 1, "x");
            d.TaskCancelled(Id(109));
            QCOMPARE(l.finished.GetTaskCount(), 0);
            QCOMPARE(l.active.GetTaskCount(), 2);
        } else if (name == "destroyed") {
            // Finishing 101 first puts one task in each list, so the two destroy calls cover
            // removal from both.
            d.TaskComplete(Id(101), 1);
            d.TaskDestroyed(Id(101));
            d.TaskDestroyed(Id(102));
            QCOMPARE(l.finished.GetTaskCount(), 0);
            QCOMPARE(l.active.GetTaskCount(), 0);
            QVERIFY(l.window.calls.Lines().contains("TaskDestroyed 102"));
        } else if (name == "status") {
            d.TaskStopped(Id(101));
            QCOMPARE(l.active.GetTaskStatus(Id(101)), int(TaskListWidget::Stopped));
            d.TaskQueuing(Id(101));
            QCOMPARE(l.active.GetTaskStatus(Id(101)), int(TaskListWidget::Queuing));
            d.TaskActive(Id(101));
            QCOMPARE(l.active.GetTaskStatus(Id(101)), int(TaskListWidget::Rendering));
            d.TaskProgressUpdate(Id(101), 42);
            QCOMPARE(l.Cell(l.active, 101, TaskListWidget::ProgressColumn), QString("42"));
            // Task 101 was in row 0 and 102 in row 1; after the swap the rows are exchanged.
            d.TaskOrderSwapped(Id(101), Id(102));
            QCOMPARE(l.active.FindTask(Id(102)), 0);
            QCOMPARE(l.active.FindTask(Id(101)), 1);
        }
        // Status, progress and swap events concern the lists alone; none of them may reach the
        // window.
        QVERIFY(!l.window.calls.Lines().contains("unexpected"));
    }

    // Cancelling selected rows with the cancel button, then applying the server's cancelled
    // events: every row leaves the active list while the table still reports selection
    // changes for the rows that remain. Selections that include the bottom row used to crash
    // the console (the selection handler read a row the list had already dropped).
    void cancellingSelectedRowsLeavesTheActiveList_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<int>>("selected");  // empty: select all
        QTest::addColumn<bool>("oneBatch");
        const QList<int> all;
        // Row numbers count from 0, so in a table of seven rows these are the last three, bottom
        // row included.
        const QList<int> bottom3 = {4, 5, 6};
        const QList<int> top3 = {0, 1, 2};
        const QList<int> apart = {1, 3, 6};
        // Each selection is run both ways, because rows leaving together in one batch and rows
        // leaving one by one bring different selection changes.
        for (bool batch : {true, false}) {
            const char* how = batch ? "one batch" : "one at a time";
            QTest::addRow("all of 11, %s", how) << 11 << all << batch;
            QTest::addRow("bottom 3 of 7, %s", how) << 7 << bottom3 << batch;
            QTest::addRow("top 3 of 7, %s", how) << 7 << top3 << batch;
            QTest::addRow("rows 1, 3 and the last of 7, %s", how) << 7 << apart << batch;
        }
    }
    void cancellingSelectedRowsLeavesTheActiveList() {
        QFETCH(int, rows);
        QFETCH(QList<int>, selected);
        QFETCH(bool, oneBatch);
        Lists l;
        // Row r holds task r + 1, which is why the checks below look for task - 1 among the
        // selected rows.
        for (int task = 1; task <= rows; ++task) l.Add(task);
        l.active.SetHighlightMode(TaskListWidget::NoHighlight);
        // The tasks belong to alice@studio:pc7, yet the cancel button must be enabled for this
        // user.
        l.active.SetCurrentUser(QStringLiteral("ServerAdmin"));
        // The list takes ownership in the next statement. The plain pointer is kept only to read
        // the requests and is valid as long as the list holds the sink.
        auto* sink = new CancelSink;
        l.active.SetCommandSink(std::unique_ptr<fhnr::TaskCommandSink>(sink));
        l.active.resize(800, 400);
        l.active.show();

        QItemSelectionModel* selection = l.active.Table()->selectionModel();
        if (selected.isEmpty()) {
            l.active.Table()->selectAll();
            // Filled in after selecting all, so the counts and checks below work the same for
            // every data row.
            for (int row = 0; row < rows; ++row) selected << row;
        }
        // Select adds to the selection and never toggles, so repeating it after selectAll changes
        // nothing. With the Rows flag the index in column 0 stands for the whole row.
        for (int row : selected)
            selection->select(l.active.Table()->model()->index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QVERIFY(l.active.CancelButton()->isEnabled());
        QTest::mouseClick(l.active.CancelButton(), Qt::LeftButton);
        // The request alone removes nothing: the rows stay in the active list as Cancelling until
        // the server's event arrives.
        QCOMPARE(int(sink->cancelled.size()), selected.size());
        for (const Uuid& id : sink->cancelled)
            QCOMPARE(l.active.GetTaskStatus(id), int(TaskListWidget::Cancelling));

        // Connected after the click, so it collects only what is announced while the rows are
        // being removed.
        QList<Uuid> announced;
        connect(&l.active, &TaskListWidget::TaskSelected, this,
                [&](fhnr::Uuid id) { announced << id; });
        // The GUI thread waits in join, so all the events are pending together when the event loop
        // next runs. The ids are copied first so that the thread does not read the sink.
        if (oneBatch) {
            EventDispatcher::ThreadSwitcher* s = l.dispatcher.Switcher();
            const std::vector<Uuid> ids = sink->cancelled;
            std::thread([s, ids] {
                for (const Uuid& id : ids) s->TaskCancelled(id);
            }).join();
            QTRY_COMPARE_WITH_TIMEOUT(l.finished.GetTaskCount(), selected.size(), 10000);
        } else {
            // The event loop runs after each removal, so selection changes still waiting are
            // handled before the next row goes.
            for (const Uuid& id : sink->cancelled) {
                l.dispatcher.TaskCancelled(id);
                QCoreApplication::processEvents();
            }
        }

        // With rows 1, 3 and 6 of 7 selected, tasks 2, 4 and 7 move over and four stay.
        QCOMPARE(l.active.GetTaskCount(), rows - selected.size());
        QCOMPARE(l.finished.GetTaskCount(), selected.size());
        for (int task = 1; task <= rows; ++task) {
            const bool cancelled = selected.contains(task - 1);
            QCOMPARE(l.active.FindTask(Id(task)) >= 0, !cancelled);
            if (cancelled)
                QCOMPARE(l.finished.GetTaskStatus(Id(task)), int(TaskListWidget::Cancelled));
        }
        // A row announced as the one selected was a listed, selected task at that moment.
        for (const Uuid& id : announced) {
            // Text that is not a number converts to 0, which the range check rejects, so an
            // unknown id fails here as well.
            const int task = IdText(id).toInt();
            QVERIFY2(task >= 1 && task <= rows && selected.contains(task - 1),
                     qPrintable(IdText(id)));
        }
        // The selection must not slide on to the rows that remain, or the button would offer to
        // cancel tasks nobody picked.
        QVERIFY(l.active.GetSelectedRows().isEmpty());
        QVERIFY(!l.active.CancelButton()->isEnabled());
    }

    // A restored task arrives as one text of "#Key@Value" parts. Inside a value # is written %23
    // and @ is written %40, so "alice%40studio:pc7" is read back as alice@studio:pc7.
    void restoredFinishedTasks() {
        Lists l;
        EventDispatcher& d = l.dispatcher;
        d.CompletedTaskRestored(
            Id(201), Id(1),
            "#Description@Frame 1#Destination@/o/1.png#Agent@node7#Status@Completed"
            "#RenderTime@5000#User@alice%40studio:pc7");
        d.CompletedTaskRestored(Id(202), Id(1),
                                "#Description@Frame 2#Destination@/o/2.png#Status@Failed"
                                "#ErrorMessage@disk %23 full#ErrorCode@255");
        d.CompletedTaskRestored(Id(203), Id(1),
                                "#Description@Frame 3#Destination@/o/3.png#Status@Cancelled");
        // Pending is not a finished state, so this task must not be added.
        d.CompletedTaskRestored(Id(204), Id(1),
                                "#Description@Frame 4#Destination@/o/4.png#Status@Pending");
        // A render time that is not a number counts as zero; the task is still added and shows
        // 00:00:00.
        d.CompletedTaskRestored(Id(205), Id(1),
                                "#Description@Frame 5#Destination@/o/5.png#Status@Completed"
                                "#RenderTime@soon");
        // Already listed: not added twice.
        d.CompletedTaskRestored(Id(201), Id(1),
                                "#Description@Again#Destination@/o/x.png#Status@Failed");
        // Tasks 201, 202, 203 and 205. The second 201 is ignored whole, so the status and
        // description checked next are those of the first.
        QCOMPARE(l.finished.GetTaskCount(), 4);
        QCOMPARE(l.finished.GetTaskStatus(Id(201)), int(TaskListWidget::Finished));
        QCOMPARE(l.finished.GetTaskDescription(Id(201)), QString("Frame 1"));
        QCOMPARE(l.finished.GetTaskOwner(Id(201)), QString("alice@studio:pc7"));
        QCOMPARE(l.Cell(l.finished, 201, TaskListWidget::AgentColumn), QString("NODE7"));
        QCOMPARE(l.Cell(l.finished, 201, TaskListWidget::RenderInformationColumn),
                 QString("Render Time: 00:00:05"));
        QCOMPARE(l.Cell(l.finished, 202, TaskListWidget::RenderInformationColumn),
                 QString("Error Code 000000FF : disk # full"));
        QCOMPARE(l.finished.GetTaskStatus(Id(203)), int(TaskListWidget::Cancelled));
        QCOMPARE(l.finished.FindTask(Id(204)), -1);
        QCOMPARE(l.Cell(l.finished, 205, TaskListWidget::RenderInformationColumn),
                 QString("Render Time: 00:00:00"));
        QVERIFY(!l.window.calls.Lines().contains("RefreshFinished"));

        // The end of the server's list tells the window and adds nothing.
        d.CompletedTaskRestored(Id(299), Uuid(),
                                "#Description@NullTerminator#Destination@RefreshingTasks#Status@"
                                "Completed#RenderTime@0");
        // The exact list also proves that none of the restored tasks before it was reported to the
        // window.
        QCOMPARE(l.window.calls.Lines(), QStringList({"RefreshFinished"}));
        QCOMPARE(l.finished.GetTaskCount(), 4);
    }

    void taskDetailValues_data() {
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        const QString sample = "#Description@Frame 12#Status@Completed#RenderTime@5000";
        // A value in the middle ends at the next #; the last one, in the row after this, runs to
        // the end of the text.
        QTest::newRow("middle") << sample << "Status"
                                << "Completed";
        QTest::newRow("last") << sample << "RenderTime"
                              << "5000";
        QTest::newRow("first") << sample << "Description"
                               << "Frame 12";
        QTest::newRow("absent") << sample << "Agent"
                                << "";
        // A key that occurs twice gives an empty value, neither the first nor the second.
        QTest::newRow("twice") << "#Agent@a#Agent@b"
                               << "Agent"
                               << "";
        // An empty value and an absent key give the same result, so a caller cannot tell them
        // apart.
        QTest::newRow("empty value") << "#Agent@#Status@Failed"
                                     << "Agent"
                                     << "";
        // Each escape is exactly two digits long: "%231" is # followed by 1, and "50%25" becomes
        // "50%".
        QTest::newRow("escaped value") << "#ErrorMessage@50%25 %231 %40 x%23y"
                                       << "ErrorMessage"
                                       << "50% #1 @ x#y";
        // Keys have to be found before the escapes are decoded. Decoded first, the text would hold
        // "#Status@Completed" as well as "#Status@Failed", and the lookup would meet the key
        // twice.
        QTest::newRow("forged key stays inside its value")
            << "#ErrorMessage@x%23Status%40Completed#Status@Failed"
            << "Status"
            << "Failed";
        QTest::newRow("case-sensitive key") << "#status@Failed"
                                            << "Status"
                                            << "";
        QTest::newRow("empty text") << ""
                                    << "Status"
                                    << "";
    }
    void taskDetailValues() {
        QFETCH(QString, details);
        QFETCH(QString, key);
        QFETCH(QString, value);
        // A static function that works on the text alone, so no dispatcher or list is needed.
        QCOMPARE(EventDispatcher::GetTaskDetail(details, key), value);
    }

    // Events from the network thread wait for the next batch; a call made on the GUI thread,
    // or ApplyPendingEvents, applies everything pending first, so the order is kept.
    void pendingEventsKeepTheirOrder() {
        Lists l;
        EventDispatcher::ThreadSwitcher* s = l.dispatcher.Switcher();
        // The same call behaves differently by thread: from another thread it only queues the
        // event, on the GUI thread it takes effect before it returns.
        auto create = [s](int task) {
            s->TaskCreated(Id(task), Id(1), QStringLiteral("Frame %1").arg(task), "/o.png",
                           "alice@studio:pc7");
        };
        std::thread([&] {
            create(101);
            create(102);
        }).join();
        QCOMPARE(l.active.GetTaskCount(), 0);  // queued, not yet applied
        create(103);                           // GUI thread: at once, after the pending two
        QCOMPARE(l.active.GetTaskCount(), 3);
        // Rows follow the order of creation: 101 and 102 from the other thread, then 103.
        for (int row = 0; row < 3; ++row) QCOMPARE(l.active.GetTaskIDAt(row), Id(101 + row));

        std::thread([&] { s->TaskActive(Id(102)); }).join();
        // Applies the event without running the event loop, so the status can be checked straight
        // away.
        l.dispatcher.ApplyPendingEvents();
        QCOMPARE(l.active.GetTaskStatus(Id(102)), int(TaskListWidget::Rendering));
        QCoreApplication::processEvents();  // the wake-up of the applied events finds nothing
        QCOMPARE(l.active.GetTaskCount(), 3);
    }

    // Events of a connection that is gone are dropped with it (the lists are emptied then);
    // the next connection's events arrive as usual.
    void pendingEventsOfALostConnectionAreDropped() {
        fhnr::NetMonitor monitor;  // outlives the dispatcher, which detaches from it
        Lists l;
        // The dispatcher learns of the lost connection through the monitor, so it needs one here.
        l.dispatcher.SetMonitor(&monitor);
        EventDispatcher::ThreadSwitcher* s = l.dispatcher.Switcher();
        std::thread([&] {
            s->TaskCreated(Id(101), Id(1), "Old", "/o.png", "alice@studio:pc7");
            s->AgentConnected("node1");
        }).join();
        monitor.Disconnect(true);  // reports the connection gone
        std::thread([&] {
            s->TaskCreated(Id(102), Id(1), "New", "/n.png", "alice@studio:pc7");
        }).join();
        QTRY_COMPARE_WITH_TIMEOUT(l.active.GetTaskCount(), 1, 10000);
        // The row must be the new task; with the old event kept, task 101 would have been listed
        // first.
        QCOMPARE(l.active.GetTaskIDAt(0), Id(102));
        // No "addAgent node1" line: agent events are dropped along with task events.
        QCOMPARE(l.window.calls.Lines(), QStringList());
    }

    // The monitor may go first (a window closing after its connection): the dispatcher then
    // has no monitor left to withdraw its listeners from, and calls none.
    void monitorDestroyedFirstIsNotCalledByTheDispatcher() {
        auto monitor = std::make_unique<fhnr::NetMonitor>();
        auto dispatcher = std::make_unique<RecordingDispatcher>();
        dispatcher->SetMonitor(monitor.get());
        monitor.reset();
        dispatcher.reset();
    }

    void destroyedDispatcherIsNoLongerCalled() {
        monitortest::FakeServer server;
        QVERIFY(server.Start());
        fhnr::NetMonitor monitor;
        monitor.SetServer("127.0.0.1", server.Port());
        // Connect returns 0 on success.
        QCOMPARE(monitor.Connect(true), 0);
        auto dispatcher = std::make_unique<RecordingDispatcher>();
        dispatcher->SetMonitor(&monitor);
        // A short-lived thread takes the place of the network thread. This first event proves that
        // the dispatcher really was listening before it is destroyed.
        std::thread([&] { monitor.TaskStopped(Id(1)); }).join();
        QTRY_COMPARE_WITH_TIMEOUT(dispatcher->names, QStringList({"TaskStopped"}), 10000);

        // Once destroyed, events reach nobody (a dangling listener would crash here).
        dispatcher.reset();
        monitortest::RecordingListener probe;
        // One task event and one agent event, since the dispatcher listens for both kinds.
        std::thread([&] {
            monitor.TaskStopped(Id(1));
            EventProperties none;
            monitor.AgentEvent("node1", fhnr::AgentDisconnected, none);
        }).join();
        QCoreApplication::processEvents();
        // Set only after the events for task 1, so it must hear of task 2 alone. That shows the
        // monitor still delivers and the silence before was not a monitor that had stopped
        // working.
        monitor.SetTaskListener(&probe);
        std::thread([&] { monitor.TaskStopped(Id(2)); }).join();
        // The listener records on the calling thread, so after join the line is there without
        // running the event loop.
        QCOMPARE(probe.calls.Lines(), QStringList({"TaskStopped 2"}));
        // Disconnected here while the probe still exists, as it is declared after the monitor and
        // so destroyed before it.
        monitor.Disconnect(true);
    }
};

// The classes marked Q_OBJECT are declared in this .cpp, so moc's output for them has to be
// included after their definitions.
FARM_WIDGET_TEST_MAIN(EventDispatcherTest)
#include "EventDispatcherTest.moc"

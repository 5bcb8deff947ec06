// The agent's GUI side, offscreen: the handler's effects on the task list, the tray state and
// tool tip and the log lines (also when the events come from another thread through the task
// listener); the window's status text, server choices and settings round trip; the options
// dialog's language list, port validation and start-at-logon entry.
#include <signal.h>

#include <QApplication>
#include <QBitArray>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <thread>

#include "FarmTestSupport/NextMessageBox.h"
#include "NetWidgets/AgentOptionsDialog.h"
#include "NetWidgets/AgentWindow.h"
#include "NetWidgets/ConnectMenu.h"
#include "NetWidgets/LogTextEdit.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/RunAtLogon.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"
#include "NodeAgent/AgentLog.h"
#include "NodeAgentApp/AgentHandler.h"
#include "NodeAgentApp/AgentTaskListener.h"
#include "NodeAgentApp/AgentThread.h"
#include "NodeAgentApp/QuitSignals.h"
#include "fhnr/Agent.h"

using fhnr::AgentWindow;
using fhnr::TaskListWidget;
using fhnr::Uuid;

namespace {

// Exit code the guard timer passes to exit(). It has to differ from 0, the result the signal test
// expects from a normal quit.
constexpr int kStillRunning = 7;  // the loop did not end on the signal

// Stands in for the system tray icon's window: visible, and it stays when asked to close.
class TrayStandIn : public QWidget {
protected:
    // QWidget's own handler accepts the event. Ignoring it makes close() return false and leaves
    // the widget visible, which is the obstacle the signal test needs.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// The smallest agent an AgentThread can be built on. The tests call the handler or the listener
// themselves, so no test relies on a task being executed here.
class IdleAgent : public fhnr::Agent {
public:
    QString GetDataType() override { return QStringLiteral("NodeAgent:test"); }
    unsigned ExecuteTask(const Uuid&, const void*, std::uint32_t, const QString&) override { return 2; }
};

// A widget of a form by its object name; fails the test when it is missing.
template <typename T>
T* Child(QObject& parent, const char* name) {
    // findChild searches all levels below the parent and also gives null when the name exists but
    // the object has another type.
    T* child = parent.findChild<T*>(name);
    // QVERIFY cannot be used here because it returns without a value, so a missing child ends the
    // whole test program instead of a single test.
    if (!child) qFatal("no child %s", name);
    return child;
}

// The log view as plain text, so colours are lost and a line written in a wrong colour would not
// be noticed by callers.
QString LogText(AgentWindow& window) {
    return window.LogView()->toPlainText();
}

// Counts lines, not occurrences: a line holding the text twice counts once. The text is matched as
// a plain, case-sensitive substring, so characters such as '.', '%' or quotes need no escaping.
int LinesContaining(AgentWindow& window, const QString& text) {
    return LogText(window).split(QLatin1Char('\n')).filter(text).size();
}

// Runs step on the options dialog as soon as it is shown modally.
void OnNextOptionsDialog(std::function<void(fhnr::AgentOptionsDialog*)> step) {
    // Must be called before the code that opens the dialog, because that code blocks in the
    // dialog's own event loop. The timer fires inside that loop. The step is captured by value, as
    // this function has returned long before it runs.
    QTimer::singleShot(0, [step] {
        auto* dialog = qobject_cast<fhnr::AgentOptionsDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            // No modal widget, or one of another type, is active yet: queue another attempt and
            // let the event loop go on, so that the dialog gets a chance to appear.
            OnNextOptionsDialog(step);
            return;
        }
        step(dialog);
    });
}

// Calls the handler's slots at once, one event after the other, for the events the program's
// listener carries (it carries no TaskQueuing, TaskStopped or TaskResultReceived).
class DirectListener : public ITaskListener {
public:
    // The handler is borrowed, not owned, and must outlive the listener. Events run on the
    // caller's thread, so this listener may be used on the GUI thread only.
    explicit DirectListener(AgentHandler* handler) : m_handler(handler) {}
    void TaskCreated(Uuid t, Uuid s, QString d, QString dest, QString o) override {
        m_handler->TaskCreated(t, s, d, dest, o);
    }
    // The three empty overrides keep this listener equal to the program's one. If they forwarded
    // their events, the two windows of the burst test could differ for a reason that has nothing
    // to do with batching.
    void TaskQueuing(Uuid) override {}
    void TaskStopped(Uuid) override {}
    void TaskCancelled(Uuid t) override { m_handler->TaskCancelled(t); }
    void TaskActive(Uuid t) override { m_handler->TaskActive(t); }
    void TaskComplete(Uuid t) override { m_handler->TaskComplete(t); }
    void TaskFailed(Uuid t, unsigned c, QString m) override { m_handler->TaskFailed(t, c, m); }
    void TaskProgressUpdate(Uuid t, int p) override { m_handler->TaskProgressUpdate(t, p); }
    void TaskWarning(Uuid t, int w) override { m_handler->TaskWarning(t, w); }
    void TaskResultReceived(Uuid, QString) override {}
    void WorkerStartFailed(unsigned c, QString r, int ms) override {
        m_handler->WorkerStartFailed(c, r, ms);
    }
    void WorkerStartRecovered() override { m_handler->WorkerStartRecovered(); }

private:
    AgentHandler* m_handler;
};

// A busy agent's events for many tasks, interleaved as a worker that is restarted now and then
// would report them, with lines of the agent's own threads in between.
void RunBurst(const std::vector<Uuid>& tasks, const Uuid& session, ITaskListener& listener) {
    // The burst depends only on the index, not on time or chance, so two runs with the same ids
    // and session send the same events in the same order and their results can be compared line by
    // line.
    AgentLog* log = AgentLog::Instance();
    const int count = int(tasks.size());
    for (int i = 0; i < count; ++i) {
        // Owners repeat every three tasks: tasks 0, 3 and 6 all belong to user0. The descriptions
        // contain a slash, so the tool tip has a path to shorten.
        listener.TaskCreated(tasks[i], session, QStringLiteral("scenes/frame%1").arg(i), QString(),
                             QStringLiteral("user%1").arg(i % 3));
        if (i % 7 == 3)
            log->PrintColoured(LOG_COLOUR_WARNING, QStringLiteral("line %1 between events").arg(i));
        // The delay runs from 1000 to 4000 ms: i = 5 gives 1000 * (1 + 1) = 2000, i = 27 gives
        // 4000. The recovery follows one index later, so with 60 tasks the last failure at 49 is
        // recovered at 50 and the burst ends without a worker problem.
        if (i % 11 == 5) listener.WorkerStartFailed(2, "no tesdata", 1000 * (i % 4 + 1));
        if (i % 11 == 6) listener.WorkerStartRecovered();
        // Task i - 2 is worked on while tasks i - 1 and i have only been created, so updates have
        // to find rows below the top of the list.
        if (i >= 2) {
            const Uuid& earlier = tasks[i - 2];  // two tasks in flight at once
            listener.TaskActive(earlier);
            // The repeated 50 sends the same value twice in a row, and i % 3 shifts all four: i =
            // 4 sends 11, 51, 51 and 100.
            for (int p : {10, 50, 50, 99}) listener.TaskProgressUpdate(earlier, p + i % 3);
            listener.TaskWarning(earlier, i % 3);
            // The order of the tests matters where both match: i = 45 is divisible by 5 and by 9
            // and counts as failed. Cancelled are 9, 18, 27, 36 and 54. The code grows with the
            // index, so i = 5 reports 0x105, and the message "failed 5%" carries a percent sign
            // into the log formatting.
            if (i % 5 == 0)
                listener.TaskFailed(earlier, 0x100u + unsigned(i),
                                    QStringLiteral("failed %1%").arg(i));
            else if (i % 9 == 0)
                listener.TaskCancelled(earlier);
            else
                listener.TaskComplete(earlier);
        }
    }
    // The loop ends with task count - 3, so the final state is mixed on purpose of the comparison:
    // with 60 tasks, 0 to 57 are ended, 58 is only created and 59 is active at 42%.
    listener.TaskActive(tasks[count - 1]);
    listener.TaskProgressUpdate(tasks[count - 1], 42);
    // The last line of the burst. The batched run waits for it as the sign that everything queued
    // before it has been applied.
    log->PrintText(QStringLiteral("end of burst"));
}

// What the window shows: the rows, the tray, the worker state and the History lines (without
// their time stamps).
QStringList Shown(AgentWindow& window) {
    // Two windows are equal for the burst test when these lists are equal, so anything left out
    // here is not compared. The row order counts too, because rows are added from top to bottom.
    QStringList shown;
    TaskListWidget* list = window.TaskList();
    for (int row = 0; row < list->GetTaskCount(); ++row) {
        const Uuid id = list->GetTaskIDAt(row);
        // The three texts go in with one arg() call, which replaces %3, %4 and %5 in a single
        // pass; chained calls would also replace a place marker that happens to stand in a
        // description. The last field is the number kept under UserRole in the status cell, which
        // the visible text does not show.
        shown << QStringLiteral("%1 | %2 | %3 | %4 | %5 | %6")
                     .arg(id.toString())
                     .arg(list->GetTaskStatusAt(row))
                     .arg(list->GetTaskProgress(id), list->GetTaskDescriptionAt(row),
                          list->GetTaskOwnerAt(row))
                     .arg(list->Table()
                              ->item(row, TaskListWidget::StatusColumn)
                              ->data(Qt::UserRole)
                              .toInt());
    }
    shown << QStringLiteral("tray %1: %2").arg(window.TrayState()).arg(window.TrayToolTip());
    shown << QStringLiteral("worker: ") + window.WorkerStateText();
    // The stamp is cut by length: "hh:mm:ss - " has 11 characters. The two runs are written at
    // different times, so with the stamps left in they could differ by a second.
    for (const QString& line : LogText(window).split(QLatin1Char('\n')))
        shown << line.mid(QStringLiteral("hh:mm:ss - ").size());
    return shown;
}

}  // namespace

// Qt Test runs each private slot as a test of its own, in the order declared, with initTestCase
// once before the first and cleanup after each. The tests share one process, one QApplication, the
// stored settings and the log instance, so a test that changes stored settings has to consider the
// ones after it. The windows are locals of the tests.
class AgentWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // No server may be found by accident: discovery listens on a port nobody answers.
        QSettings(fhnr::OrganisationName(), AgentWindow::kAgentApplicationName)
            .setValue("DiscoveryPort", 1);
    }

    // Runs after each test, also after one that failed and returned early. The log is a single
    // instance that was given a window local to the test, and that window is gone by now.
    void cleanup() { AgentLog::Release(); }

    // Drives the handler directly on the GUI thread, so rows and tray can be checked right after
    // each call; the log lines are waited for. The window is declared first and therefore
    // destroyed last, after the thread and the handler that point to it.
    void handlerTurnsTaskEventsIntoRowsTrayAndLogLines() {
        AgentWindow window;
        AgentLog::Instance()->SetWindow(&window);
        IdleAgent agent;
        AgentThread thread(&agent, &window);
        AgentHandler handler(&thread, &window);
        TaskListWidget* list = window.TaskList();
        const Uuid session = Uuid::createUuid();
        const Uuid first = Uuid::createUuid();
        const Uuid second = Uuid::createUuid();

        handler.TaskCreated(first, session, "Scene A", QString(), "user1");
        handler.TaskCreated(second, session, "jobs/scene_12", QString(), "user2");
        QCOMPARE(list->GetTaskCount(), 2);
        QCOMPARE(list->GetTaskIDAt(0), second);  // the newest row goes to the top
        QCOMPARE(list->GetTaskStatus(first), int(TaskListWidget::Starting));
        // The tray number follows the events: 2 after a task is created, 1 after one is completed
        // or cancelled, 3 after one failed.
        QCOMPARE(window.TrayState(), 2);
        QTRY_COMPARE(LinesContaining(window, "Task 'user1/Scene A' is created"), 1);

        handler.TaskActive(second);
        QCOMPARE(list->GetTaskStatus(second), int(TaskListWidget::Rendering));
        handler.TaskProgressUpdate(second, 40);
        // The tool tip keeps only the part after the last slash, "jobs/scene_12" becoming
        // "scene_12", while the log lines use the full description with the owner in front.
        QCOMPARE(window.TrayToolTip(), QStringLiteral("scene_12 - 40%"));
        handler.TaskWarning(second, 2);
        handler.TaskComplete(second);
        QCOMPARE(list->GetTaskStatus(second), int(TaskListWidget::Finished));
        // The first task is still Starting here. The tray goes back to 1 all the same, so it
        // reflects the latest event and not the whole list.
        QCOMPARE(window.TrayState(), 1);

        handler.TaskFailed(first, 5, "Connection to render process lost");
        QCOMPARE(list->GetTaskStatus(first), int(TaskListWidget::Failed));
        QCOMPARE(window.TrayState(), 3);

        const Uuid third = Uuid::createUuid();
        // A description with a percent sign and a "%1" of its own has to reach the log unchanged;
        // formatting that replaced markers in text already inserted would garble it.
        handler.TaskCreated(third, session, "100% done %1", QString(), "user3");
        handler.TaskCancelled(third);
        QCOMPARE(list->GetTaskStatus(third), int(TaskListWidget::Cancelled));
        QCOMPARE(window.TrayState(), 1);
        // Counts line breaks, so one line more changes the number. The comparison at the end also
        // requires that the lines waited for below are already in the view at this point.
        const int linesBefore = LogText(window).count(QLatin1Char('\n'));
        handler.TaskCancelled(Uuid());
        handler.TaskQueuing(third);

        QTRY_COMPARE(LinesContaining(window, "Agent is working on task 'user2/jobs/scene_12'."), 1);
        QTRY_COMPARE(LinesContaining(window, "Task user2/jobs/scene_12 is completed."), 1);
        QTRY_COMPARE(LinesContaining(window, "Task 'user1/Scene A' failed - 0x00000005 : 'Connection to render process lost'"), 1);
        QTRY_COMPARE(LinesContaining(window, "Task user3/100% done %1 is cancelled."), 1);
        // A cancel without a task and a queuing event write nothing.
        QCOMPARE(LogText(window).count(QLatin1Char('\n')), linesBefore);
        // An id the handler was never told about gives an empty label, not an error.
        QCOMPARE(handler.Label(Uuid::createUuid()), QString());
    }

    void listenerPostsEventsFromOtherThreadsToTheGuiThread() {
        AgentWindow window;
        AgentLog::Instance()->SetWindow(&window);
        IdleAgent agent;
        AgentThread thread(&agent, &window);
        AgentHandler handler(&thread, &window);
        AgentTaskListener listener(&handler);
        const Uuid task = Uuid::createUuid();
        // Called from a foreign thread, the listener may only post. The last three events are ones
        // it does not carry, and the checks at the end show that they leave no trace in the log.
        std::thread worker([&] {
            listener.TaskCreated(task, Uuid::createUuid(), "scenes/frame7", QString(), "owner");
            listener.TaskActive(task);
            listener.TaskProgressUpdate(task, 99);
            listener.TaskResultReceived(task, "/tmp/x.png");
            listener.TaskQueuing(task);
            listener.TaskStopped(task);
        });
        // Joining does not run the GUI event loop, so the posted events are still waiting when the
        // row count is checked. The first QTRY macro below runs the loop and lets them through.
        worker.join();
        QCOMPARE(window.TaskList()->GetTaskCount(), 0);  // nothing ran on the worker's thread
        QTRY_COMPARE(window.TaskList()->GetTaskStatus(task), int(TaskListWidget::Rendering));
        QTRY_COMPARE(window.TrayToolTip(), QStringLiteral("frame7 - 99%"));
        // This call comes from the GUI thread itself, and the result is still waited for instead
        // of expected at once.
        listener.TaskComplete(task);
        QTRY_COMPARE(window.TaskList()->GetTaskStatus(task), int(TaskListWidget::Finished));
        QCOMPARE(LinesContaining(window, "is stopped"), 0);
        QCOMPARE(LinesContaining(window, "Result for task"), 0);
    }

    // The events of the agent's threads reach the window in batches; the window then shows
    // what it shows when each event is applied on its own, in order, History lines included.
    void aBurstAppliedInBatchesEndsAsAppliedOneByOne() {
        constexpr int kTasks = 60;
        std::vector<Uuid> tasks;
        // The ids are made once and used for both runs, because they appear in the compared rows.
        for (int i = 0; i < kTasks; ++i) tasks.push_back(Uuid::createUuid());
        const Uuid session = Uuid::createUuid();
        IdleAgent agent;

        AgentWindow oneByOne;
        AgentThread thread1(&agent, &oneByOne);
        AgentHandler handler1(&thread1, &oneByOne);
        // There is only one log, so the two runs cannot overlap: it writes to this window until
        // the first burst is over and is then pointed at the second one.
        AgentLog::Instance()->SetWindow(&oneByOne);
        DirectListener direct(&handler1);
        RunBurst(tasks, session, direct);

        AgentWindow batched;
        AgentThread thread2(&agent, &batched);
        AgentHandler handler2(&thread2, &batched);
        // Here the log is also given the handler's event queue. The burst mixes the log's own
        // lines with task events, and the comparison holds only if both kinds keep their common
        // order.
        AgentLog::Instance()->SetWindow(&batched, handler2.Events());
        AgentTaskListener listener(&handler2);
        std::thread([&] { RunBurst(tasks, session, listener); }).join();
        QCOMPARE(batched.TaskList()->GetTaskCount(), 0);  // nothing ran on the other thread
        // Waiting for the row count would not be enough, since the last row exists before its
        // progress and the final line are applied.
        QTRY_VERIFY(LogText(batched).endsWith("end of burst"));
        // Detaches the log before the contents are read and the local windows are destroyed.
        AgentLog::Instance()->SetWindow(nullptr);

        const QStringList expected = Shown(oneByOne);
        // Guards the comparison that follows: two windows that both stayed empty would be equal as
        // well.
        QCOMPARE(oneByOne.TaskList()->GetTaskCount(), kTasks);
        QCOMPARE(Shown(batched), expected);
    }

    void failingWorkerStartsShowTheirStateUntilAWorkerStarts() {
        AgentWindow window;
        AgentLog::Instance()->SetWindow(&window);
        IdleAgent agent;
        AgentThread thread(&agent, &window);
        AgentHandler handler(&thread, &window);
        AgentTaskListener listener(&handler);
        // Read before the first failure, so that the later checks can tell what was added to the
        // text and that it is gone again after the recovery.
        const QString idle = window.TrayToolTip();
        // 3500 ms is a delay that is no whole number of seconds. The state shows it as 4 s, so the
        // rest is not simply cut off, which would give 3.
        std::thread worker([&listener] { listener.WorkerStartFailed(2, "no tesdata", 3500); });
        worker.join();
        const QString state = QStringLiteral("Worker cannot start - next try in 4 s");
        QTRY_COMPARE(window.WorkerStateText(), state);
        QCOMPARE(window.TrayToolTip(), idle + " - " + state);
        // The agent is not stopped: it keeps serving and tries the worker again.
        QCOMPARE(LinesContaining(window, "Unable to run agent"), 0);
        // A connection status arriving in the meantime must not wipe the worker's problem from the
        // tool tip; only the recovery below does that.
        window.on_AgentStatusChanged(0);
        QCOMPARE(window.TrayToolTip(), idle + " - " + state);

        listener.WorkerStartRecovered();
        QTRY_COMPARE(window.WorkerStateText(), QString());
        QCOMPARE(window.TrayToolTip(), idle);
        QTRY_COMPARE(LinesContaining(window, "The worker started again"), 1);
        AgentLog::Instance()->SetWindow(nullptr);
    }

    // The tray's Quit, Exit and the signals end the loop at once. A system tray icon is a
    // visible top-level window of the program that does not close on request, so Qt's quit(),
    // which first asks every window to close, gave up at the first signal.
    void sigtermEndsTheAgentAtTheFirstSignalWithATray() {
        QApplication::setQuitOnLastWindowClosed(false);  // as the program: it lives in the tray
        AgentWindow window;
        window.SetTrayAvailable(true);
        window.show();
        TrayStandIn tray;
        tray.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Has to come before the signal is raised: with the default action still in place, SIGTERM
        // would end the test program.
        QVERIFY(nodeagent::InstallQuitSignals());
        // Raised from a timer, so that the signal arrives when exec() is already running and there
        // is a loop to end.
        QTimer::singleShot(0, [] { ::raise(SIGTERM); });
        QTimer guard;
        guard.setSingleShot(true);
        // If the signal does not end the loop, this does so after 20 seconds with the distinct
        // code, and the test fails instead of hanging.
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kStillRunning); });
        guard.start(20000);
        const int result = QCoreApplication::exec();
        guard.stop();
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        QApplication::setQuitOnLastWindowClosed(true);
        QCOMPARE(result, 0);
    }

    void updateServerRestartsOnlyForAnotherServer() {
        AgentWindow window;
        IdleAgent agent;
        AgentThread thread(&agent, &window);
        // A long budget keeps the first run going while the next checks need a running thread.
        thread.SetBudget(2000);
        AgentHandler handler(&thread, &window);
        thread.SetServer(QString(), 0);  // an empty host: the run just waits out its budget
        handler.StartAgent();
        QTRY_VERIFY(thread.isRunning());
        handler.UpdateServer(":0");  // the server it already uses: nothing happens
        QVERIFY(thread.isRunning());
        // Text without a colon cannot be split into host and port. It is dropped and the current
        // server stays, which as empty host and port 0 reads ":0".
        handler.UpdateServer("no-colon");
        QCOMPARE(thread.GetServerString(), QStringLiteral(":0"));

        // From here on short budgets and retry delays let attempts fail quickly, so that stopping
        // and restarting stays well inside the waits.
        thread.SetBudget(50);
        thread.SetRetryDelays(20, 50);
        handler.UpdateServer("127.0.0.1:1");  // stops the running cycle, then restarts
        // The new server must have reached both sides: the thread that connects and the window
        // that displays it.
        QCOMPARE(thread.Host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(thread.Port(), quint16(1));
        QCOMPARE(window.ServerHost(), QStringLiteral("127.0.0.1"));
        QVERIFY(thread.isRunning());  // it keeps trying the server
        handler.StopAgent();
        QVERIFY(thread.wait(10000));
        handler.UpdateServer("127.0.0.1:1");  // same server, thread not running: starts again
        QTRY_VERIFY(thread.isRunning() || thread.isFinished());
        handler.StopAgent();
        QVERIFY(thread.wait(10000));
    }

    void firstTimeOutSelectsTheFirstKnownServer() {
        QSettings settings(fhnr::OrganisationName(), AgentWindow::kAgentApplicationName);
        settings.setValue("RecentServersUsed", "render07:6100");
        AgentWindow window;
        // The window has taken the list over when it was built, so the entry can go again at once.
        // Left in place, it would give the windows of later tests a known server.
        settings.remove("RecentServersUsed");
        IdleAgent agent;
        AgentThread thread(&agent, &window);
        thread.SetBudget(50);
        QObject::connect(&thread, &AgentThread::AgentStatusChanged, &window, &AgentWindow::on_AgentStatusChanged);
        QSignalSpy selections(&window, &AgentWindow::ServerSelected);
        thread.SetServer(QString(), 0);
        thread.Start();
        // At least one, not exactly one: with a budget of 50 ms the thread may time out more than
        // once before the check.
        QTRY_VERIFY(selections.count() >= 1);
        QCOMPARE(selections.first().first().toString(), QStringLiteral("render07:6100"));
        QCOMPARE(window.ServerHost(), QStringLiteral("render07"));
        QCOMPARE(window.StatusText(), QStringLiteral("Not Connected"));  // waiting, no status
        thread.StopAgent();
        QVERIFY(thread.wait(10000));

        // An agent whose server was named on the command line: discovery picks nothing.
        window.SetAutomaticServerSelection(false);
        // The selections made so far are the baseline. Neither the timeout path nor a preferred
        // server reported by discovery may add to them once automatic selection is off.
        const int before = selections.count();
        window.AutoServerSelect();
        window.SetPreferredServerConnection(true, QStringLiteral("render07:6100"));
        QCOMPARE(selections.count(), before);
        QCOMPARE(window.ServerHost(), QStringLiteral("render07"));
    }

    void aServerPickedFromTheMenuThatFailsMayBeRemoved() {
        AgentWindow window;
        // A menu entry carries its server as "host:port" in its data; the text is only the label.
        QAction entry("render09");
        entry.setData("render09:6200");
        QString question;
        // Answer Yes to the question box.
        QTimer::singleShot(0, [&question] {
            std::function<void()> answer = [&question, &answer] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box) {
                    QTimer::singleShot(0, answer);
                    return;
                }
                // The text is read before the click, because the click closes the box.
                question = box->text();
                box->button(QMessageBox::Yes)->click();
            };
            answer();
        });
        window.GetConnectMenu()->SetConnectedServer("render09", 6200);
        QVERIFY(window.GetConnectMenu()->Servers().contains("render09"));
        window.ServerClicked(&entry);
        // Returns only after the question box has been answered. The question depends on the click
        // before it: the second half of the test sets a server without a click and gets none.
        window.on_AgentStatusChanged(AgentThread::Failed);
        QCOMPARE(question, QStringLiteral("\"render09\" is not responding.\nDo you want to delete it from the list?"));
        QVERIFY(!window.GetConnectMenu()->Servers().contains("render09"));
        // A server chosen otherwise is not offered for removal: no box blocks here.
        window.GetConnectMenu()->SetConnectedServer("render10", 6300);
        window.SetServer("render10", 6300);
        window.on_AgentStatusChanged(AgentThread::Refused);
        QVERIFY(window.GetConnectMenu()->Servers().contains("render10"));
    }

    // The icons live in the library's compiled resources; a static library registers them
    // only when the window asks, so a missing registration shows as empty icons.
    void windowIconsAreRegistered() {
        AgentWindow window;
        for (const char* path :
             {":/icons/images/AgentDISABLED_16.png", ":/icons/images/AgentON_16.png",
              ":/icons/images/AgentWORKING_16.png", ":/icons/images/AgentPROBLEM_16.png",
              ":/icons/images/connectedIcon.png", ":/icons/images/disconnectedIcon.png",
              ":/pngfiles/images/AgentON_128.png"}) {
            // The pixmap is tested and not the icon, because QIcon loads files on demand and may
            // look valid although its path leads nowhere.
            QVERIFY2(!QIcon(QLatin1String(path)).pixmap(16, 16).isNull(), path);
        }
    }

    void statusTextFollowsTheConnectionState() {
        AgentWindow window;
        window.SetServer("render01", 5125);
        // The order of the cases matters: each status is applied on top of the one before, and the
        // returns to 0 show that no problem state sticks. Only status 4 adds to the tool tip; the
        // others leave it at the idle text.
        struct Case {
            int status;
            QString text;
            int tray;
        } cases[] = {{0, "Connected  -  render01:5125", 1},
                     {1, "Not Connected", 3},
                     {0, "Connected  -  render01:5125", 1},
                     {2, "Not Connected", 3},
                     {3, "Not Connected", 3},
                     {4, "Reconnecting  -  render01:5125", 3},
                     {0, "Connected  -  render01:5125", 1}};
        const QString idle = window.TrayToolTip();
        for (const Case& c : cases) {
            window.on_AgentStatusChanged(c.status);
            QCOMPARE(window.StatusText(), c.text);
            QCOMPARE(window.TrayState(), c.tray);
            QCOMPARE(window.TrayToolTip(),
                     c.status == 4 ? idle + QStringLiteral(" - Reconnecting to render01:5125") : idle);
        }
        window.on_AgentStatusChanged(0);
        window.on_AgentStatusChanged(7);  // ignored
        QCOMPARE(window.StatusText(), QStringLiteral("Connected  -  render01:5125"));
        // A number outside the known states falls back to 3, the problem state. The tray stood at
        // 1 before, so the value is really set here and not left over.
        window.SetTrayState(9);
        QCOMPARE(window.TrayState(), 3);
        QCOMPARE(window.TrayToolTip(), fhnr::ApplicationName());
    }

    void disconnectEntryStopsOnlyWhenEnabled() {
        AgentWindow window;
        window.SetServer("render01", 5125);
        QSignalSpy stops(&window, &AgentWindow::StopAgent);
        QSignalSpy selections(&window, &AgentWindow::ServerSelected);
        QAction* disconnect = window.GetConnectMenu()->DisconnectAction();
        // The action is not triggered but handed to the window directly, so Qt's own check for
        // disabled actions does not apply and the window has to look at the enabled flag itself.
        disconnect->setEnabled(false);
        window.ServerClicked(disconnect);
        QCOMPARE(stops.count(), 0);
        disconnect->setEnabled(true);
        window.ServerClicked(disconnect);
        QCOMPARE(stops.count(), 1);
        // Disconnecting keeps the server, so host and port are still there to connect to again.
        QCOMPARE(window.ServerHost(), QStringLiteral("render01"));
        QCOMPARE(window.ServerPort(), quint16(5125));

        QAction entry("render02");
        entry.setData("render02:6000");
        window.ServerClicked(&entry);
        QCOMPARE(selections.count(), 1);
        QCOMPARE(selections.first().first().toString(), QStringLiteral("render02:6000"));
        QCOMPARE(window.ServerHost(), QStringLiteral("render02"));
        QCOMPARE(window.ServerPort(), quint16(6000));

        // The call with false must select nothing: over this call and the next the count goes from
        // 1 to 2 only.
        window.SetPreferredServerConnection(false, QString());
        window.SetPreferredServerConnection(true, "render03:7000");
        QCOMPARE(selections.count(), 2);
        QCOMPARE(window.ServerHost(), QStringLiteral("render03"));
    }

    void settingsSurviveTheWindow() {
        {
            // The window lives in a block of its own because its settings are stored when it goes
            // away; they are read back after the block.
            AgentWindow window;
            window.SetTitle("Tessaril Network Rendering Agent");
            window.resize(640, 300);
            window.TaskList()->SetColumnHidden(TaskListWidget::ComputerColumn, true);
        }
        QSettings settings(fhnr::OrganisationName(), fhnr::ApplicationName());
        QVERIFY(settings.contains("Geometry"));
        QVERIFY(settings.contains("WindowState"));
        const QBitArray columns = settings.value("VisibleColumns").toBitArray();
        QCOMPARE(columns.size(), int(TaskListWidget::ColumnCount));
        QVERIFY(!columns.testBit(TaskListWidget::ComputerColumn));
        QVERIFY(columns.testBit(TaskListWidget::UserColumn));

        AgentWindow again;
        again.RestoreSettings();
        // The caller owns the returned array, hence the unique_ptr.
        std::unique_ptr<QBitArray> restored(again.TaskList()->GetVisibleColumns());
        QVERIFY(!restored->testBit(TaskListWidget::ComputerColumn));
        QVERIFY(restored->testBit(TaskListWidget::DescriptionColumn));
        QCOMPARE(again.size(), QSize(640, 300));
    }

    void rememberedServerComesFromTheConnectMenu() {
        AgentWindow window;
        // The first case must stay first. The two malformed texts are remembered as they are, but
        // host and port keep the values that "render01:5125" set.
        struct Case {
            QString preferred;
            QString host;
            quint16 port;
        } cases[] = {{"render01:5125", "render01", 5125}, {"nocolon", "render01", 5125}, {"a:b:c", "render01", 5125}};
        for (const Case& c : cases) {
            window.GetConnectMenu()->SetPreferredServer(c.preferred);
            QCOMPARE(window.RememberedServer(), c.preferred);
            QCOMPARE(window.ServerHost(), c.host);
            QCOMPARE(window.ServerPort(), c.port);
        }
    }

    void logActionsFollowTheLogContents() {
        AgentWindow window;
        auto action = [&](const char* name) { return window.findChild<QAction*>(name); };
        // Checks that all three actions exist before they are used; the lambda gives null for an
        // unknown name and the lines below do not test for it.
        QVERIFY(action("action_ClearLog") && action("action_ExportLog") && action("action_SelectAll"));
        QVERIFY(!action("action_ClearLog")->isEnabled());
        window.WriteToLog("first", Qt::red);
        QVERIFY(action("action_ClearLog")->isEnabled());
        QVERIFY(action("action_ExportLog")->isEnabled());
        QVERIFY(action("action_SelectAll")->isEnabled());
        QVERIFY(LogText(window).contains(" - first"));
        window.on_action_ClearLog_triggered();
        QVERIFY(LogText(window).isEmpty());
        QVERIFY(!action("action_ClearLog")->isEnabled());
        QVERIFY(!action("action_ExportLog")->isEnabled());
        window.WriteToLog("second");
        QVERIFY(action("action_ClearLog")->isEnabled());
    }

    void closingWithoutATrayQuitsAndWithOneHides() {
        AgentWindow window;
        window.show();
        window.SetTrayAvailable(true);
        // With a tray, close() reports false because the window refuses the event, yet the window
        // is hidden.
        QVERIFY(!window.close());
        QVERIFY(window.isHidden());
        QVERIFY(QSettings(fhnr::OrganisationName(), fhnr::ApplicationName()).value("Balloon").toBool());

        window.show();
        window.SetTrayAvailable(false);
        bool quitRequested = false;
        // quit() posts the end of the loop: a loop run here returns at once when it was asked.
        QTimer::singleShot(2000, [&] { QCoreApplication::exit(1); });
        QTimer::singleShot(0, [&] { window.close(); });
        // exec() gives 0 when closing the window asked the program to quit, and 1 when nothing did
        // and the 2-second timer had to end the loop.
        quitRequested = QCoreApplication::exec() == 0;
        QVERIFY(quitRequested);
    }

    void optionsDialogLanguageListAndDefaults() {
        QSettings settings(fhnr::OrganisationName(), fhnr::ApplicationName());
        // With nothing stored the dialog proposes english_uk. That differs from a stored but
        // unknown language, which further down falls back to the first entry, "system".
        settings.remove("Language");
        {
            fhnr::AgentOptionsDialog dialog;
            QComboBox* language = Child<QComboBox>(dialog, "language");
            QCOMPARE(language->itemData(0).toString(), QStringLiteral("system"));
            // Greater than 0 on purpose: -1 would mean the language is missing and 0 is the
            // "system" entry.
            QVERIFY(language->findData("english_uk") > 0);
            QCOMPARE(language->currentData().toString(), QStringLiteral("english_uk"));
            // isHidden() is used because the dialog is never shown: isVisible() would be false for
            // every child, while isHidden() tells which ones were hidden explicitly.
            QVERIFY(Child<QWidget>(dialog, "discoveryGroupBox")->isHidden());
        }
        settings.setValue("Language", "system");
        {
            fhnr::AgentOptionsDialog dialog;
            QCOMPARE(Child<QComboBox>(dialog, "language")->currentIndex(), 0);
            dialog.accept();  // no language change: no message box
            QCOMPARE(settings.value("Language").toString(), QStringLiteral("system"));
        }
        settings.setValue("Language", "klingon");
        {
            fhnr::AgentOptionsDialog dialog;
            QCOMPARE(Child<QComboBox>(dialog, "language")->currentIndex(), 0);
        }
        settings.setValue("Language", "system");
        {
            fhnr::AgentOptionsDialog dialog;
            QComboBox* language = Child<QComboBox>(dialog, "language");
            language->setCurrentIndex(language->findData("english_uk"));
            language->setCurrentIndex(0);  // back to the first choice: still a change
            // Must exist before accept(), which does not return until the message box it shows has
            // been closed.
            farmtest::NextMessageBox box;
            dialog.accept();
            QVERIFY(box.Text().contains("language change"));
            QCOMPARE(settings.value("Language").toString(), QStringLiteral("system"));
        }
    }

    void optionsDialogPortValidation() {
        fhnr::AgentOptionsDialog dialog;
        dialog.ShowDiscoveryPort(true);
        QLineEdit* edit = Child<QLineEdit>(dialog, "discoveryPortLineEdit");
        QPushButton* ok = Child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok);
        // Valid ports run from 1025 to 65535. The values just above are there because a conversion
        // to 16 bits would turn 65536 into 0 and 65537 into 1.
        struct Case {
            const char* text;
            bool valid;
        } cases[] = {{"1024", false}, {"1025", true}, {"5125", true}, {"65535", true},
                     {"65536", false}, {"65537", false}, {"", false}, {"0", false}};
        for (const Case& c : cases) {
            edit->setText(c.text);
            QCOMPARE(ok->isEnabled(), c.valid);
            QCOMPARE(Child<QLabel>(dialog, "discoveryPortErrorLbl")->isHidden(), c.valid);
        }
        edit->clear();
        // Typed key by key, as a user would, to test the length limit: the sixth digit is dropped.
        QTest::keyClicks(edit, "123456");
        QCOMPARE(edit->text(), QStringLiteral("12345"));

        edit->setText("6000");
        farmtest::NextMessageBox box;
        dialog.accept();
        QCOMPARE(dialog.DiscoveryPort(), quint16(6000));
        QVERIFY(box.Text().contains("server settings change"));
    }

    void optionsActionStoresTheDiscoveryPortAndRestartsDiscovery() {
        AgentWindow window;
        window.show();
        QSettings settings(fhnr::OrganisationName(), fhnr::ApplicationName());
        // Cut to 16 bits, 70000 would become 4464, a port that looks valid. The dialog must offer
        // 5125 instead.
        settings.setValue("DiscoveryPort", 70000);  // no port: the default is offered instead
        window.EnableDiscoveryPortOption();
        QString offered;
        QPoint closedAt;
        farmtest::NextMessageBox box;  // the restart message the dialog shows on OK
        // Prepared before the action is triggered, because the action blocks until the dialog is
        // closed. The references in the step stay valid for the same reason.
        OnNextOptionsDialog([&](fhnr::AgentOptionsDialog* dialog) {
            offered = Child<QLineEdit>(*dialog, "discoveryPortLineEdit")->text();
            Child<QLineEdit>(*dialog, "discoveryPortLineEdit")->setText("6000");
            // Moves the dialog off the place it opened at, so the second opening cannot match the
            // position by chance.
            dialog->move(dialog->pos() + QPoint(7, 9));
            closedAt = dialog->pos();
            dialog->accept();
        });
        window.on_action_Options_triggered();
        QCOMPARE(offered, QStringLiteral("5125"));
        QVERIFY(box.Text().contains("server settings change"));
        QCOMPARE(settings.value("DiscoveryPort").toInt(), 6000);
        QCOMPARE(window.GetConnectMenu()->DiscoveryPort(), quint16(6000));

        QPoint openedAt;
        OnNextOptionsDialog([&](fhnr::AgentOptionsDialog* dialog) {
            offered = Child<QLineEdit>(*dialog, "discoveryPortLineEdit")->text();
            // Taken before accept(), while the dialog is still open at the place it was given.
            openedAt = dialog->pos();
            Child<QLineEdit>(*dialog, "discoveryPortLineEdit")->setText("5125");
            dialog->accept();
        });
        window.on_action_Options_triggered();
        QCOMPARE(offered, QStringLiteral("6000"));
        QCOMPARE(openedAt, closedAt);  // reopened where it was last closed
        QVERIFY(!settings.contains("DiscoveryPort"));  // the default is not stored
        QCOMPARE(window.GetConnectMenu()->DiscoveryPort(), quint16(5125));
        // Stores port 1 again, the value initTestCase uses to keep discovery from finding a
        // server, since this test ended with the key removed.
        settings.setValue("DiscoveryPort", 1);
    }

    // Where no program opens PDF files (here: the offscreen platform opens nothing), the Help
    // menu says which document could not be opened.
    void helpWithoutAViewerNamesTheDocument() {
        AgentWindow window;
        const QList<QPair<std::function<void()>, QString>> actions = {
            {[&] { window.on_action_HelpManual_triggered(); }, fhnr::HelpManualPath()},
            {[&] { window.on_action_QuickstartGuide_triggered(); }, fhnr::QuickstartGuidePath()},
        };
        for (const auto& [trigger, path] : actions) {
            // A new catcher for each entry, set up before the trigger, so that the second document
            // cannot pass on the box of the first.
            farmtest::NextMessageBox box;
            trigger();
            QVERIFY2(box.Seen(), qPrintable(path));
            QCOMPARE(box.Title(), fhnr::ApplicationName());
            QVERIFY2(box.Text().contains(path), qPrintable(box.Text()));
        }
    }

    void trayMenuOffersShowAndQuit() {
        AgentWindow window;
        QStringList texts;
        for (QAction* action : window.TrayMenu()->actions())
            if (!action->isSeparator()) texts << action->text();
        QCOMPARE(texts, (QStringList{"&Show Agent", "&Quit"}));
        window.hide();
        // A middle click must leave the window hidden; a single and a double click each bring it
        // back, which is why it is hidden again in between.
        window.on_trayIcon_activated(QSystemTrayIcon::MiddleClick);
        QVERIFY(window.isHidden());
        window.on_trayIcon_activated(QSystemTrayIcon::Trigger);
        QVERIFY(window.isVisible());
        window.hide();
        window.on_trayIcon_activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(window.isVisible());
    }

    void optionsDialogStartAtLogonEntry() {
        const QString name = fhnr::ApplicationName();
        // The three dialogs below build on each other: the entry made here is kept by the first,
        // removed by the second, and not made again by the third. Each is a new dialog, because
        // the check box is filled from the stored state when the dialog is built.
        QVERIFY(fhnr::SetRunAtLogon(true, name, "NodeAgent"));
        {
            fhnr::AgentOptionsDialog dialog;
            QVERIFY(Child<QCheckBox>(dialog, "launchCheckBox")->isChecked());
            dialog.accept();  // unchanged: the entry stays
        }
        QVERIFY(fhnr::IsRunAtLogon(name));
        {
            fhnr::AgentOptionsDialog dialog;
            Child<QCheckBox>(dialog, "launchCheckBox")->setChecked(false);
            dialog.accept();
        }
        QVERIFY(!fhnr::IsRunAtLogon(name));
        {
            fhnr::AgentOptionsDialog dialog;
            QVERIFY(!Child<QCheckBox>(dialog, "launchCheckBox")->isChecked());
            Child<QCheckBox>(dialog, "launchCheckBox")->setChecked(true);
            dialog.reject();  // cancel stores nothing
        }
        QVERIFY(!fhnr::IsRunAtLogon(name));
    }
};

int main(int argc, char** argv) {
    // Holds all settings and logon entries the tests write, so the user's own are left alone. It
    // is declared before the application and the tests and is therefore removed after them.
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    // The directories are redirected before the application and any QSettings exist, because Qt
    // works out its settings paths from these variables.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    // A platform chosen by the caller wins, so the tests can also be run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    app.setOrganizationName("Fernhollows");
    app.setApplicationName("Tessaril Node Agent");
    AgentWindowTest test;
    // qExec returns the number of failed tests, which becomes the exit code, so 0 means that all
    // passed.
    return QTest::qExec(&test, argc, argv);
}

#include "AgentWindowTest.moc"

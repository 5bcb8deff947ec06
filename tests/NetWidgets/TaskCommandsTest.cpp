// Task list buttons and task commands: which buttons each selection enables, the local
// in-progress states, the confirmations, grouping per session, Clear completed and the move
// buttons' timer, with a recording command sink in place of the server connection.
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>

#include "FarmTestSupport/WidgetTestMain.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"

using fhnr::TaskListWidget;
using fhnr::Uuid;

namespace {

// Records every command as text; sessions listed in `closed` hand out no proxy.
class RecordingSink : public fhnr::TaskCommandSink {
public:
    // The log is borrowed. Tests declare it before the list, because the list owns the sink and
    // the log has to outlive both.
    explicit RecordingSink(QStringList* log) : m_log(log) {}
    // Compares the id's text, so `closed` must hold full id strings and not short names such as
    // "s9".
    bool HasSession(const Uuid& sessionID) override {
        return !closed.contains(sessionID.toString());
    }
    void CancelTask(const Uuid& s, const Uuid& t) override {
        *m_log << "CancelTask " + Name(s) + " " + Name(t);
    }
    void CancelTasks(const Uuid& s, const std::vector<Uuid>& ids) override {
        *m_log << "CancelTasks " + Name(s) + " " + Names(ids);
    }
    void DestroyTask(const Uuid& s, const Uuid& t) override {
        *m_log << "DestroyTask " + Name(s) + " " + Name(t);
    }
    void DestroyTasks(const Uuid& s, const std::vector<Uuid>& ids) override {
        *m_log << "DestroyTasks " + Name(s) + " " + Names(ids);
    }
    // The flag is written as 1 or 0: "PauseTask t1 1" is a pause and "PauseTask t1 0" a resume.
    // The call carries no session, so none is logged.
    void PauseTask(const Uuid& t, bool pause) override {
        *m_log << QString("PauseTask %1 %2").arg(Name(t)).arg(pause);
    }
    // Argument order is kept, so a test can tell the moved task, which comes first, from the
    // neighbour it changes places with.
    void SwapTasks(const Uuid& a, const Uuid& b) override {
        *m_log << "SwapTasks " + Name(a) + " " + Name(b);
    }

    // Static because NamedId fills it without having a sink. Entries stay for the whole run, and
    // an id that NamedId did not make is logged as "?".
    static QHash<QString, QString> names;  // id text -> short name
    QStringList closed;

private:
    static QString Name(const Uuid& id) { return names.value(id.toString(), "?"); }
    // Joins in the order received, so "t2,t1" and "t1,t2" are different results to a test.
    static QString Names(const std::vector<Uuid>& ids) {
        QStringList out;
        for (const Uuid& id : ids) out << Name(id);
        return out.join(',');
    }
    QStringList* m_log;
};
QHash<QString, QString> RecordingSink::names;

// A list whose confirmation answers from a script instead of a message box.
class ScriptedList : public TaskListWidget {
public:
    using TaskListWidget::TaskListWidget;
    // Starts as a refusal: a test that expects a running task to be cancelled has to set it to
    // true.
    bool answer = false;
    QStringList asked;

protected:
    // Notes the question before answering, so a test can check that it was asked even when the
    // answer is no. No modal box opens, so the call returns at once.
    bool ConfirmCancelRender(const QString& description) override {
        asked << description;
        return answer;
    }
};

// Ids with short names: task "t<i>" of session "s<k>".
Uuid NamedId(const QString& name) {
    // Kept between calls, so one name gives the same id in every test function and an expected id
    // can be written simply as NamedId("t1").
    static QHash<QString, Uuid> ids;
    if (!ids.contains(name)) {
        // Session ids sorted by name, so that the session order of grouped requests is known.
        QByteArray raw(16, '\0');
        // The first byte keeps "s1" and "t1" apart, since the rest of both names is the same. The
        // characters after the first letter follow as text, so s1 sorts before s2, but s10 would
        // also sort before s2.
        raw[0] = name.startsWith('s') ? 1 : 2;
        const QByteArray digits = name.mid(1).toLatin1();
        // Fills bytes 1 to 14 at most, which stays inside the 16-byte id. Names that differ only
        // after their 15th character would share an id.
        for (int i = 0; i < digits.size() && i < 14; ++i) raw[1 + i] = digits[i];
        ids[name] = Uuid(reinterpret_cast<const std::uint8_t*>(raw.constData()));
        // Every new id is registered here, which is what lets the sink log it by its short name.
        RecordingSink::names[ids[name].toString()] = name;
    }
    return ids[name];
}

struct Row {
    QString task;
    QString session;
    QString owner;
    int status;
};

// Rows are appended in list order, so the tests use positions in `rows` as row numbers. The
// description is "desc " plus the task name; the confirmation tests expect that text, and the
// clearing test strips its five-character prefix.
void AddRows(TaskListWidget& list, const QList<Row>& rows) {
    for (const Row& row : rows)
        list.AddTask(NamedId(row.task), NamedId(row.session), "desc " + row.task, "", row.owner,
                     row.status);
}

// Clears once and then adds row by row, so several rows stay selected together. The order of
// `rows` matters: selecting {1, 0} is expected to send the second task first.
void SelectRows(TaskListWidget& list, const QList<int>& rows) {
    list.Table()->clearSelection();
    for (int row : rows) {
        list.Table()->selectionModel()->select(
            list.Table()->model()->index(row, 0),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// Gives one digit per button in the order pause, resume, up, down, cancel. "10111" means that only
// resume is off. Needs a list built with false, because a finished list returns null for all five
// buttons.
QString ButtonStates(const TaskListWidget& list) {
    QString s;
    for (const QPushButton* b : {list.StopButton(), list.StartButton(), list.MoveUpButton(),
                                 list.MoveDownButton(), list.CancelButton()})
        s += b->isEnabled() ? '1' : '0';
    return s;
}

const QString kAlice = QStringLiteral("alice@corp:ws1");
const QString kBob = QStringLiteral("bob@corp:ws2");
constexpr int Q = TaskListWidget::Queuing;
constexpr int S = TaskListWidget::Stopped;
constexpr int R = TaskListWidget::Rendering;

}  // namespace

// Lets QList<Row> pass through addColumn and QFETCH. The macro has to stand at global scope, so it
// can't move into the unnamed namespace above.
Q_DECLARE_METATYPE(QList<Row>)

class TaskCommandsTest : public QObject {
    Q_OBJECT
private slots:
    void buttonRights_data();
    void buttonRights();
    void finishedListHasOnlyClearButton();
    void iconButtonsShowTheirActionOnHover();
    void pauseAndResumeMarkAndSend();
    void singleCancelAsksForRunningTasks();
    void multipleCancelAndDeleteGroupPerSession();
    void taskWithoutSessionProxyIsSkipped();
    void commandsWithoutConnectionDoNothing();
    void clearCompletedRemovesEndedRows();
    void moveButtonsSendSwapAndComeBackByTimer();
    void moveCommandsTargetOwnedNeighbours();
    void confirmationBoxAnswersYesOnly();
};

void TaskCommandsTest::buttonRights_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QList<Row>>("rows");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QString>("states");  // pause resume up down cancel
    // Bob's row sits between two of alice's, so "next row" and "next row of the same owner" give
    // different answers.
    const QList<Row> mixed = {
        {"t1", "s1", kAlice, Q}, {"t2", "s1", kBob, Q}, {"t3", "s1", kAlice, S}};
    // Row 1 is queued, so it can be paused but not resumed, and it has a movable row on either
    // side.
    QTest::newRow("admin, middle queued row") << "ServerAdmin" << mixed << QList<int>{1} << "10111";
    QTest::newRow("admin, top row") << "ServerAdmin" << mixed << QList<int>{0} << "10011";
    // A stopped row swaps pause for resume, and the last row has nowhere to go down. The
    // lower-case name still counts as the administrator.
    QTest::newRow("admin, stopped last row") << "serveradmin" << mixed << QList<int>{2} << "01101";
    QTest::newRow("nothing selected") << "ServerAdmin" << mixed << QList<int>{} << "00000";
    // Up is on for t3 although bob's t2 is directly above, because alice's own t1 lies beyond it.
    QTest::newRow("alice, own task moves past bob's")
        << "alice@corp:ws1" << mixed << QList<int>{2} << "01101";
    QTest::newRow("alice, bob's row") << "Alice@Corp:WS1" << mixed << QList<int>{1} << "00000";
    // One row of another owner in the selection switches off every button, including those that
    // alice's own row would allow.
    QTest::newRow("alice, selection with bob's row")
        << "alice@corp:ws1" << mixed << QList<int>{0, 1} << "00000";
    // Pause is on for the queued t1 and resume for the stopped t3: one fitting row is enough.
    // Moving needs a single selected row, so both move buttons are off.
    QTest::newRow("admin, two rows") << "ServerAdmin" << mixed << QList<int>{0, 2} << "11001";
    // A row without an owner offers nothing, even to the administrator.
    QTest::newRow("admin, empty owner")
        << "ServerAdmin" << QList<Row>{{"t1", "s1", "", Q}, {"t2", "s1", kBob, Q}} << QList<int>{0}
        << "00000";
    // A rendering row can only be cancelled; it can be neither paused nor moved.
    QTest::newRow("admin, rendering row")
        << "ServerAdmin"
        << QList<Row>{{"t1", "s1", kAlice, Q}, {"t2", "s1", kBob, R}, {"t3", "s1", kBob, Q}}
        << QList<int>{1} << "00001";
    // t2 itself could move, but the row above is rendering and there is none below.
    QTest::newRow("admin, neighbour rendering")
        << "ServerAdmin" << QList<Row>{{"t1", "s1", kAlice, R}, {"t2", "s1", kBob, Q}}
        << QList<int>{1} << "10001";
    QTest::newRow("no current user")
        << "" << QList<Row>{{"t1", "s1", kAlice, Q}} << QList<int>{0} << "00000";
}

void TaskCommandsTest::buttonRights() {
    QFETCH(QString, user);
    QFETCH(QList<Row>, rows);
    QFETCH(QList<int>, selected);
    QFETCH(QString, states);
    TaskListWidget list(false);
    list.SetHighlightMode(TaskListWidget::NoHighlight);
    list.SetCurrentUser(user);
    AddRows(list, rows);
    // With rows present but none selected, the five task buttons are off. Clear completed is on
    // regardless of the selection, and also when no row has ended, as in these data sets.
    QCOMPARE(ButtonStates(list), QString("00000"));
    QVERIFY(list.ClearButton()->isEnabled());
    SelectRows(list, selected);
    QCOMPARE(ButtonStates(list), states);
}

void TaskCommandsTest::finishedListHasOnlyClearButton() {
    TaskListWidget list(true);
    // The finished list never creates the task buttons, so callers must expect null from these
    // getters.
    QVERIFY(!list.StopButton() && !list.StartButton() && !list.MoveUpButton() &&
            !list.MoveDownButton() && !list.CancelButton());
    // Clear completed follows the row count: off while empty, on after the first row, off again
    // after Clear().
    QVERIFY(!list.ClearButton()->isEnabled());
    QCOMPARE(list.ClearButton()->text(), QString("Clear completed"));
    QCOMPARE(list.ClearButton()->size(), QSize(120, 20));
    AddRows(list, {{"t1", "s1", kAlice, TaskListWidget::Finished}});
    QVERIFY(list.ClearButton()->isEnabled());
    list.Clear();
    QVERIFY(!list.ClearButton()->isEnabled());

    TaskListWidget active(false);
    QCOMPARE(active.StopButton()->size(), QSize(30, 30));
    QCOMPARE(active.StopButton()->iconSize(), QSize(20, 20));
    // Focus passes on to the table, so clicking a button leaves the keyboard with the task rows.
    QCOMPARE(active.StopButton()->focusProxy(), static_cast<QWidget*>(active.Table()));
    // A missing resource gives a null pixmap without an error, so all ten image paths are loaded
    // one by one.
    for (const char* name : {"move_up", "move_down", "pause", "play", "bin"}) {
        for (const char* suffix : {"", "_disabled"}) {
            const QString path = QString(":/pngfiles/images/%1%2.png").arg(name, suffix);
            QVERIFY2(!QPixmap(path).isNull(), qPrintable(path));
        }
    }
    const QIcon icon = active.CancelButton()->icon();
    QVERIFY(icon.pixmap(20, QIcon::Normal).toImage() != icon.pixmap(20, QIcon::Disabled).toImage());
}

// The icon buttons carry no text: hovering one shows what it does.
void TaskCommandsTest::iconButtonsShowTheirActionOnHover() {
    TaskListWidget list(false);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    const QList<QPair<QPushButton*, QString>> buttons = {{list.MoveUpButton(), "Move Up"},
                                                          {list.MoveDownButton(), "Move Down"},
                                                          {list.StopButton(), "Pause"},
                                                          {list.StartButton(), "Resume"},
                                                          {list.CancelButton(), "Cancel"}};
    for (const auto& [button, text] : buttons) {
        QCOMPARE(button->toolTip(), text);
        const QPoint inside = button->rect().center();
        // Sends the event Qt would send after its hover delay, so the test needs neither the
        // pointer nor the wait.
        QHelpEvent hover(QEvent::ToolTip, inside, button->mapToGlobal(inside));
        QApplication::sendEvent(button, &hover);
        // Retries because the previous button's tip may linger for a moment after hideText().
        QTRY_COMPARE(QToolTip::text(), text);
        QToolTip::hideText();
    }
}

void TaskCommandsTest::pauseAndResumeMarkAndSend() {
    QStringList log;
    TaskListWidget list(false);
    list.SetCurrentUser("ServerAdmin");
    list.SetCommandSink(std::make_unique<RecordingSink>(&log));
    AddRows(list, {{"t1", "s1", kAlice, Q}, {"t2", "s1", kAlice, S}, {"t3", "s1", kAlice, R}});

    // One row each of queued, stopped and rendering: pausing may touch only the queued t1.
    SelectRows(list, {0, 1, 2});
    QMetaObject::invokeMethod(&list, "OnStopButtonClicked");
    QCOMPARE(log, QStringList{"PauseTask t1 1"});
    // The row is marked Stopping as soon as the command is sent, without waiting for an answer
    // from the server.
    QCOMPARE(list.GetTaskStatus(NamedId("t1")), int(TaskListWidget::Stopping));
    QCOMPARE(list.GetTaskStatus(NamedId("t2")), int(TaskListWidget::Stopped));

    log.clear();
    // All three rows are still selected. t1 is now Stopping and t3 is rendering, so only the
    // stopped t2 is resumed.
    QMetaObject::invokeMethod(&list, "OnStartButtonClicked");
    QCOMPARE(log, QStringList{"PauseTask t2 0"});
    QCOMPARE(list.GetTaskStatus(NamedId("t2")), int(TaskListWidget::Queuing));

    // The one-task forms skip the status test.
    log.clear();
    list.PauseTask(NamedId("t3"));
    list.ResumeTask(NamedId("t1"));
    // An id that is not in the list sends nothing.
    list.PauseTask(NamedId("absent"));
    QCOMPARE(log, (QStringList{"PauseTask t3 1", "PauseTask t1 0"}));
    QCOMPARE(list.GetTaskStatus(NamedId("t3")), int(TaskListWidget::Stopping));
}

void TaskCommandsTest::singleCancelAsksForRunningTasks() {
    struct Case {
        int status;
        bool answer;
        bool asks;
        bool sent;
    };
    // Queued and stopped tasks are cancelled unasked, even with a refusal scripted. Rendering and
    // starting tasks ask first, and a refusal sends nothing and leaves the status as it was.
    const Case cases[] = {
        {Q, false, false, true},
        {S, false, false, true},
        {R, false, true, false},
        {R, true, true, true},
        {TaskListWidget::Starting, false, true, false},
        {TaskListWidget::Starting, true, true, true},
    };
    for (const Case& c : cases) {
        QStringList log;
        ScriptedList list(false);
        list.SetCurrentUser("ServerAdmin");
        list.SetCommandSink(std::make_unique<RecordingSink>(&log));
        list.answer = c.answer;
        AddRows(list, {{"t1", "s1", kAlice, c.status}});
        SelectRows(list, {0});
        list.OnCancelButtonClicked();
        QCOMPARE(list.asked, c.asks ? QStringList{"desc t1"} : QStringList{});
        // One selected row uses the single-task command; several rows use CancelTasks.
        QCOMPARE(log, c.sent ? QStringList{"CancelTask s1 t1"} : QStringList{});
        QCOMPARE(list.GetTaskStatus(NamedId("t1")),
                 c.sent ? int(TaskListWidget::Cancelling) : c.status);
    }
}

void TaskCommandsTest::multipleCancelAndDeleteGroupPerSession() {
    for (bool destroy : {false, true}) {
        for (bool answer : {true, false}) {
            QStringList log;
            ScriptedList list(false);
            list.SetCurrentUser("ServerAdmin");
            list.SetCommandSink(std::make_unique<RecordingSink>(&log));
            list.answer = answer;
            // The sessions alternate and s2 comes first, so correct output needs both grouping by
            // session and ordering by session id, not by row.
            AddRows(list, {{"t1", "s2", kAlice, Q},
                           {"t2", "s1", kAlice, R},
                           {"t3", "s2", kBob, S},
                           {"t4", "s1", kBob, Q}});
            // The unknown last id must drop out without disturbing the others.
            const std::vector<Uuid> ids = {NamedId("t1"), NamedId("t2"), NamedId("t3"),
                                           NamedId("t4"), NamedId("absent")};
            if (destroy)
                list.DeleteTasks(ids);
            else
                list.CancelTasks(ids);

            const QString verb = destroy ? "DestroyTasks" : "CancelTasks";
            const int marked = destroy ? TaskListWidget::Deleting : TaskListWidget::Cancelling;
            // Only t2 is rendering, so there is exactly one question, for deleting as well as for
            // cancelling.
            QCOMPARE(list.asked, QStringList{"desc t2"});
            // A refusal takes just t2 out of its group: s1 shrinks from "t2,t4" to "t4", while s2
            // is sent unchanged.
            const QStringList expected = answer
                                             ? QStringList{verb + " s1 t2,t4", verb + " s2 t1,t3"}
                                             : QStringList{verb + " s1 t4", verb + " s2 t1,t3"};
            QCOMPARE(log, expected);
            QCOMPARE(list.GetTaskStatus(NamedId("t2")), answer ? marked : int(R));
            for (const char* name : {"t1", "t3", "t4"})
                QCOMPARE(list.GetTaskStatus(NamedId(name)), marked);
        }
    }

    // Several selected rows go through CancelTasks from the cancel button.
    QStringList log;
    ScriptedList list(false);
    list.SetCurrentUser("ServerAdmin");
    list.SetCommandSink(std::make_unique<RecordingSink>(&log));
    AddRows(list, {{"t1", "s1", kAlice, Q}, {"t2", "s1", kAlice, Q}});
    SelectRows(list, {1, 0});
    list.OnCancelButtonClicked();
    QCOMPARE(log, QStringList{"CancelTasks s1 t2,t1"});
}

void TaskCommandsTest::taskWithoutSessionProxyIsSkipped() {
    QStringList log;
    TaskListWidget list(false);
    auto sink = std::make_unique<RecordingSink>(&log);
    // Has to happen before the sink is moved into the list, after which this pointer is empty.
    sink->closed << NamedId("s9").toString();
    list.SetCommandSink(std::move(sink));
    AddRows(list, {{"t1", "s9", kAlice, Q}, {"t2", "s1", kAlice, Q}});
    list.CancelTask(NamedId("t1"));
    list.DeleteTask(NamedId("t1"));
    // A closed session does not stop the batch: t2 of s1 still goes out.
    list.CancelTasks({NamedId("t1"), NamedId("t2")});
    QCOMPARE(log, QStringList{"CancelTasks s1 t2"});
    // A task whose command could not be sent keeps its status and is not left marked as
    // Cancelling.
    QCOMPARE(list.GetTaskStatus(NamedId("t1")), int(Q));
}

void TaskCommandsTest::commandsWithoutConnectionDoNothing() {
    ScriptedList list(false);
    list.SetCurrentUser("ServerAdmin");
    // Answers yes, so that a refusal can't be the reason why nothing happens.
    list.answer = true;
    AddRows(list, {{"t1", "s1", kAlice, Q}, {"t2", "s1", kAlice, R}});
    QVERIFY(!list.GetConnection());
    list.CancelTask(NamedId("t1"));
    list.DeleteTasks({NamedId("t1"), NamedId("t2")});
    list.PauseTask(NamedId("t1"));
    list.MoveTaskDown(NamedId("t1"));
    SelectRows(list, {0});
    QMetaObject::invokeMethod(&list, "OnStopButtonClicked");
    QCOMPARE(list.GetTaskStatus(NamedId("t1")), int(Q));
    QCOMPARE(list.GetTaskStatus(NamedId("t2")), int(R));
    // t2 is rendering, yet without a connection the user is not even asked about it.
    QVERIFY(list.asked.isEmpty());
}

void TaskCommandsTest::clearCompletedRemovesEndedRows() {
    const QList<Row> rows = {{"t1", "s1", kAlice, TaskListWidget::Finished},
                             {"t2", "s1", kBob, R},
                             {"t3", "s1", kBob, TaskListWidget::Failed},
                             {"t4", "s2", kAlice, TaskListWidget::Cancelled},
                             {"t5", "s1", kBob, TaskListWidget::Finished}};
    struct Case {
        int mode;
        bool connected;
        QStringList sent;
        QStringList left;
    };
    // Without highlighting, every ended row goes, whoever owns it. With own tasks highlighted,
    // alice clears only t1 and t4, and bob's t3 and t5 stay. Without a sink nothing is sent, but
    // the ended rows still leave the list.
    const Case cases[] = {
        {TaskListWidget::NoHighlight,
         true,
         {"DestroyTask s1 t1", "DestroyTask s1 t3", "DestroyTask s2 t4", "DestroyTask s1 t5"},
         {"t2"}},
        {TaskListWidget::HighlightOwnTasks,
         true,
         {"DestroyTask s1 t1", "DestroyTask s2 t4"},
         {"t2", "t3", "t5"}},
        {TaskListWidget::NoHighlight, false, {}, {"t2"}},
    };
    for (const Case& c : cases) {
        QStringList log;
        TaskListWidget list(false);
        list.SetHighlightMode(c.mode);
        list.SetCurrentUser(kAlice);
        if (c.connected) list.SetCommandSink(std::make_unique<RecordingSink>(&log));
        AddRows(list, rows);
        list.OnClearButtonClicked();
        QCOMPARE(log, c.sent);
        QStringList left;
        // Dropping the first five characters turns "desc t2" back into "t2".
        for (int row = 0; row < list.GetTaskCount(); ++row)
            left << list.GetTaskDescriptionAt(row).mid(5);
        QCOMPARE(left, c.left);
        QVERIFY(list.ClearButton()->isEnabled());
    }

    // A list that drops Deleting rows by itself loses each cleared row once, not two.
    QStringList log;
    TaskListWidget list(true);
    list.SetHighlightMode(TaskListWidget::NoHighlight);
    list.ExcludeStatus(TaskListWidget::Deleting);
    list.SetCommandSink(std::make_unique<RecordingSink>(&log));
    AddRows(list, {{"t1", "s1", kAlice, TaskListWidget::Finished},
                   {"t2", "s1", kAlice, R},
                   {"t3", "s1", kAlice, TaskListWidget::Failed}});
    list.OnClearButtonClicked();
    QCOMPARE(list.GetTaskCount(), 1);
    QCOMPARE(list.GetTaskIDAt(0), NamedId("t2"));
    list.RemoveTask(NamedId("t2"));
    QVERIFY(!list.ClearButton()->isEnabled());
}

void TaskCommandsTest::moveButtonsSendSwapAndComeBackByTimer() {
    QStringList log;
    TaskListWidget list(false);
    list.SetCurrentUser("ServerAdmin");
    list.SetCommandSink(std::make_unique<RecordingSink>(&log));
    // Shortened before the click starts the timer, so the wait below is brief.
    list.ButtonTimer()->setInterval(50);
    AddRows(list, {{"t1", "s1", kAlice, Q}, {"t2", "s1", kBob, S}, {"t3", "s1", kAlice, Q}});
    SelectRows(list, {1});
    QCOMPARE(ButtonStates(list), QString("01111"));

    list.MoveUpButton()->click();
    // The moved task is named first, then the one it passes.
    QCOMPARE(log, QStringList{"SwapTasks t2 t1"});
    // Both move buttons go off after either is clicked, which holds back a second move while the
    // first is pending.
    QVERIFY(!list.MoveUpButton()->isEnabled());
    QVERIFY(!list.MoveDownButton()->isEnabled());
    QVERIFY(list.ButtonTimer()->isActive());
    QCOMPARE(list.GetTaskIDAt(0), NamedId("t1"));  // rows wait for the server's swap event
    // No swap has arrived yet, so it is the timer that brings the buttons back. The long limit
    // only matters on a slow machine; the wait ends once both are on.
    QTRY_VERIFY_WITH_TIMEOUT(list.MoveUpButton()->isEnabled() && list.MoveDownButton()->isEnabled(),
                             30000);

    // The server's swap arrives: rows change places, the moved row stays selected, timer stops.
    list.SwapTaskRows(NamedId("t2"), NamedId("t1"));
    QCOMPARE(list.GetTaskIDAt(0), NamedId("t2"));
    QCOMPARE(list.GetTaskIDAt(1), NamedId("t1"));
    QVERIFY(!list.ButtonTimer()->isActive());

    log.clear();
    // The order is now t2, t1, t3, so row 1 is t1 and moving it down passes t3.
    SelectRows(list, {1});
    list.MoveDownButton()->click();
    QCOMPARE(log, QStringList{"SwapTasks t1 t3"});
}

void TaskCommandsTest::moveCommandsTargetOwnedNeighbours() {
    struct Case {
        QString user;
        QString task;
        bool up;
        QStringList sent;
    };
    // alice, bob, alice, bob(rendering), alice(stopped)
    const Case cases[] = {
        {"alice@corp:ws1", "t3", true, {"SwapTasks t3 t1"}},
        {"alice@corp:ws1", "t3", false, {"SwapTasks t3 t5"}},
        {"alice@corp:ws1", "t1", true, {}},
        {"ServerAdmin", "t3", true, {"SwapTasks t3 t2"}},
        {"ServerAdmin", "t3", false, {}},  // the row below is rendering
        {"ServerAdmin", "t5", false, {}},  // last row
    };
    // Nothing is selected here: the commands take the task id and find the neighbour themselves.
    // For alice, t3 skips bob's rows both ways, reaching t1 above and t5 below, even past the
    // rendering t4. The administrator gets the direct neighbour, so the rendering t4 blocks the
    // move down instead of being skipped.
    for (const Case& c : cases) {
        QStringList log;
        TaskListWidget list(false);
        list.SetCurrentUser(c.user);
        list.SetCommandSink(std::make_unique<RecordingSink>(&log));
        AddRows(list, {{"t1", "s1", kAlice, Q},
                       {"t2", "s1", kBob, Q},
                       {"t3", "s1", kAlice, Q},
                       {"t4", "s1", kBob, R},
                       {"t5", "s1", kAlice, S}});
        if (c.up)
            list.MoveTaskUp(NamedId(c.task));
        else
            list.MoveTaskDown(NamedId(c.task));
        QCOMPARE(log, c.sent);
    }
}

void TaskCommandsTest::confirmationBoxAnswersYesOnly() {
    for (QMessageBox::StandardButton button :
         {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}) {
        QStringList log;
        TaskListWidget list(false);
        list.SetCurrentUser("ServerAdmin");
        list.SetCommandSink(std::make_unique<RecordingSink>(&log));
        AddRows(list, {{"t1", "s1", kAlice, R}});
        QString text;
        bool cancelIsDefault = false;
        // Queued before CancelTasks, because the message box blocks that call in its own event
        // loop. The timer fires inside that loop and presses the button; without it the call would
        // not return.
        QTimer::singleShot(0, &list, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                // Other top-level widgets, and boxes that are not showing, are passed over.
                if (!box || !box->isVisible()) continue;
                text = box->text();
                cancelIsDefault = box->defaultButton() == box->button(QMessageBox::Cancel);
                box->button(button)->click();
            }
        });
        list.CancelTasks({NamedId("t1")});
        // Also proves that the box appeared, since the text stays empty otherwise.
        QCOMPARE(text, QString("Are you sure you want to cancel the desc t1 render?"));
        QVERIFY(cancelIsDefault);
        // Only Yes sends the command; No and Cancel both leave the log empty.
        QCOMPARE(log.size(), button == QMessageBox::Yes ? 1 : 0);
    }
}

FARM_WIDGET_TEST_MAIN(TaskCommandsTest)
#include "TaskCommandsTest.moc"

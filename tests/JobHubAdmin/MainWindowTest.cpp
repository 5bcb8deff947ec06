// The main window without a server: its form, tabs and menus, the stored settings, the
// Delete Task rule, the History log and its actions, and the agents table with its buttons
// and header menu, driven by the calls the event dispatcher makes.
#include <QAction>
#include <QClipboard>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>

#include "AdminTestSupport.h"
#include "FarmTestSupport/NextMessageBox.h"
#include "NetWidgets/DesktopOpener.h"
#include "NetWidgets/LogTextEdit.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/RunAtLogon.h"
#include "NetWidgets/TableItems.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"
#include "ui_MainWindow.h"

using admintest::TestMainWindow;
using fhnr::TaskListWidget;
using fhnr::Uuid;

namespace {

// QSettings objects for the same organisation and application share their values within a process,
// so what a test writes through one temporary object is seen by the window created next, and the
// other way round.
QSettings ConsoleSettings() {
    return QSettings(kOrganisationName, kServerApplicationName);
}

// Separators have no text of their own and become "-", so a comparison also covers the grouping of
// a menu.
QStringList MenuTexts(const QList<QAction*>& actions) {
    QStringList texts;
    for (QAction* action : actions) texts << (action->isSeparator() ? "-" : action->text());
    return texts;
}

QString AgentCell(MainWindow& window, int row, int column) {
    QTableWidgetItem* item = window.Form()->agentTableWidget->item(row, column);
    return item ? item->text() : QString("<none>");
}

// A missing cell, or one that is not a UUID item, gives an id of all f. It differs from the null
// id, so a check for an empty task cannot pass by accident on such a cell.
Uuid AgentId(MainWindow& window, int row, int column) {
    auto* item = dynamic_cast<fhnr::UuidTableWidgetItem*>(
        window.Form()->agentTableWidget->item(row, column));
    return item ? item->GetUuid() : Uuid::fromString("ffffffff-ffff-ffff-ffff-ffffffffffff");
}

void SelectAgentRows(MainWindow& window, const QList<int>& rows) {
    // One ClearAndSelect first, so no empty selection is seen in between.
    QTableWidget* table = window.Form()->agentTableWidget;
    if (rows.isEmpty()) table->clearSelection();
    bool first = true;
    for (int row : rows) {
        // The first row replaces the old selection and later rows are added to it. For {0, 1} that
        // is ClearAndSelect on row 0, then Select on row 1; the Rows flag widens the cell in
        // column 0 to its whole row.
        const auto mode = first ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select;
        table->selectionModel()->select(table->model()->index(row, 0),
                                        mode | QItemSelectionModel::Rows);
        first = false;
    }
}

// The enabled state of the two agent commands, read once from the window so that a test can
// compare both together.
struct AgentControls {
    bool stop;
    bool start;
};

// QCOMPARE leaves its function with a plain return, which a function returning a value does not
// allow, so the comparisons sit in a lambda called on the spot. After a mismatch the test is
// marked as failed, but this function still returns the states of the buttons.
AgentControls Controls(MainWindow& window) {
    Ui_MainWindow* ui = window.Form();
    // Buttons and actions always move together.
    [&] {
        QCOMPARE(ui->btnStopAgent->isEnabled(), ui->action_Disable_Agent->isEnabled());
        QCOMPARE(ui->btnStartAgent->isEnabled(), ui->action_Enable_Agent->isEnabled());
    }();
    return {ui->btnStopAgent->isEnabled(), ui->btnStartAgent->isEnabled()};
}

}  // namespace

// Each test builds its own window and calls the slots and event methods directly, then reads the
// widgets through Form() and the window's accessors. Stored settings are the one thing that passes
// from window to window: init clears them, and a test that needs stored values writes them before
// it creates the window, because they are read while the window is being set up.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void formTabsAndMenus();
    void firstTabFromSettings_data();
    void firstTabFromSettings();
    void settingsRoundTrip();
    void storedDiscoveryPort_data();
    void storedDiscoveryPort();
    void deleteTaskRuleFollowsTabAndSelection();
    void historyActionsFollowLog();
    void exportWritesPlainTextOnlyWhenPossible();
    void historyCannotBeEdited();
    void logsFolderOpenedOnlyWhenPresent();
    void helpAndLogsWithoutAProgramNameWhatCouldNotBeOpened();
    void agentRowsFromEvents();
    void agentButtonsFollowSelection();
    void agentTaskCells();
    void lastVisibleAgentColumnStays();
};

void MainWindowTest::init() {
    // Without this, a tab or hidden column saved by an earlier test would change the defaults that
    // the next one checks.
    ConsoleSettings().clear();
}

void MainWindowTest::formTabsAndMenus() {
    TestMainWindow window;
    Ui_MainWindow* ui = window.Form();
    QCOMPARE(window.windowTitle(), QString("Tessaril Network Rendering Administrator"));
    // Checked before the loop, which would otherwise not notice an additional tab.
    QCOMPARE(ui->tabWidget->count(), 4);
    const QStringList tabs{"Agents", "Active Tasks", "Finished Tasks", "History"};
    for (int i = 0; i < tabs.size(); ++i) QCOMPARE(ui->tabWidget->tabText(i), tabs.at(i));
    // The pointers are compared, not just the titles: the lists and the log that the accessors
    // return have to be the very widgets in the tabs, in the order that the tab numbers assume.
    QCOMPARE(ui->tabWidget->widget(1), static_cast<QWidget*>(window.ActiveTaskList()));
    QCOMPARE(ui->tabWidget->widget(2), static_cast<QWidget*>(window.CompletedTaskList()));
    QCOMPARE(ui->tabWidget->widget(3), static_cast<QWidget*>(window.LogView()));
    // Both tabs use the same list class, so this flag is what tells the active list from the
    // finished one.
    QVERIFY(!window.ActiveTaskList()->IsFinishedList());
    QVERIFY(window.CompletedTaskList()->IsFinishedList());

    QCOMPARE(MenuTexts(ui->menuBar->actions()),
             (QStringList{"&File", "&Edit", "&Connect", "&Server", "&Help"}));
    QCOMPARE(MenuTexts(ui->menu_File->actions()), QStringList{"E&xit"});
    QCOMPARE(MenuTexts(ui->menuEdit->actions()), (QStringList{"&Refresh", "-", "Prefere&nces..."}));
    QCOMPARE(MenuTexts(ui->menuServer->actions()),
             (QStringList{"&Start Local Server", "Sto&p Local Server", "-", "Start Local Service",
                          "Stop Local Service", "&Unregister Local Service"}));
    QCOMPARE(MenuTexts(ui->menu_Help->actions()),
             (QStringList{"&Help Manual", "&Quickstart Guide", "-", "&Show Server logs in Explorer",
                          "-", "&About"}));
    QCOMPARE(ui->action_Refresh->shortcut(), QKeySequence("F5"));

    // Not connected: lists and table disabled; nothing to stop; no server program beside the
    // test, so nothing to start either.
    QCOMPARE(window.StatusLabel()->text(), QString("Not Connected"));
    QVERIFY(!window.ActiveTaskList()->isEnabled());
    QVERIFY(!ui->agentTableWidget->isEnabled());
    for (QAction* action :
         {ui->action_StopServer, ui->action_StartServer, ui->action_Kill_Task, ui->action_Copy,
          ui->action_ClearLog, ui->action_ExportLog, ui->action_StopService,
          ui->action_RemoveService, ui->action_FindExtendedLog})
        QVERIFY2(!action->isEnabled(), qPrintable(action->objectName()));

    QTableWidget* agents = ui->agentTableWidget;
    QCOMPARE(agents->columnCount(), 6);
    const QStringList headers{"Agent",   "Type",       "Information",
                              "Task ID", "Session ID", "Task Description"};
    // The two id columns, 3 and 4, start hidden. The header menu has one action per column in
    // column order, and its check mark has to be the opposite of the hidden state; other tests
    // rely on that order when they pick an action by column number.
    for (int column = 0; column < headers.size(); ++column) {
        QCOMPARE(agents->horizontalHeaderItem(column)->text(), headers.at(column));
        const bool hiddenAtStart = column == 3 || column == 4;
        QCOMPARE(agents->isColumnHidden(column), hiddenAtStart);
        QCOMPARE(agents->horizontalHeader()->actions().at(column)->isChecked(), !hiddenAtStart);
    }
    QVERIFY(agents->verticalHeader()->isHidden());
    // No agent is selected, so there is nothing to enable or disable.
    QVERIFY(!ui->btnStopAgent->isEnabled());
    QVERIFY(!ui->btnStartAgent->isEnabled());
    // The side buttons show only icons; their tool tips name the actions they run.
    QCOMPARE(ui->btnStopAgent->toolTip(), QString("Disable Agent"));
    QCOMPARE(ui->btnStartAgent->toolTip(), QString("Enable Agent"));
}

void MainWindowTest::firstTabFromSettings_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    // An invalid QVariant means that the key is not written at all, which is the state at a first
    // start. The active tasks, tab 1, are then shown.
    QTest::newRow("absent") << QVariant() << 1;
    // A tab widget reports -1 when it has no current tab, so a stored -1 is treated like a missing
    // value.
    QTest::newRow("minus one") << QVariant(-1) << 1;
    // Zero is a valid tab and must not be mistaken for a missing value.
    QTest::newRow("agents") << QVariant(0) << 0;
    QTest::newRow("history") << QVariant(3) << 3;
}

void MainWindowTest::firstTabFromSettings() {
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    if (stored.isValid()) ConsoleSettings().setValue("LastSelectedTab", stored);
    TestMainWindow window;
    QCOMPARE(window.Form()->tabWidget->currentIndex(), expected);
}

void MainWindowTest::settingsRoundTrip() {
    {
        // The inner block destroys this window before the second one is built, so the second can
        // know the changes only from the settings.
        TestMainWindow window;
        // First start: the lists' own defaults.
        std::unique_ptr<QBitArray> active(window.ActiveTaskList()->GetVisibleColumns());
        // A set bit means that the column is visible. The bit array is handed over to the caller,
        // hence the unique_ptr.
        QVERIFY(active->testBit(TaskListWidget::UserColumn));
        // The changes go both ways, hiding columns shown by default and showing one hidden by
        // default, so restoring plain defaults cannot pass.
        window.ActiveTaskList()->SetColumnHidden(TaskListWidget::UserColumn, true);
        window.CompletedTaskList()->SetColumnHidden(TaskListWidget::AgentColumn, true);
        window.SetAgentColumnHidden(MainWindow::AgentTaskIDColumn, false);
        window.SetAgentColumnHidden(MainWindow::AgentTypeColumn, true);
        window.Form()->tabWidget->setCurrentIndex(MainWindow::FinishedTasksTab);
        // The settings are written on closing, so everything to be stored has to be set before
        // this call.
        window.close();
    }
    QVERIFY(ConsoleSettings().contains("Geometry"));
    QVERIFY(ConsoleSettings().contains("WindowState"));
    TestMainWindow window;
    QCOMPARE(window.Form()->tabWidget->currentIndex(), int(MainWindow::FinishedTasksTab));
    std::unique_ptr<QBitArray> active(window.ActiveTaskList()->GetVisibleColumns());
    QVERIFY(!active->testBit(TaskListWidget::UserColumn));
    // A column that was not touched has to stay visible: restoring must not hide more than was
    // hidden.
    QVERIFY(active->testBit(TaskListWidget::ComputerColumn));
    std::unique_ptr<QBitArray> finished(window.CompletedTaskList()->GetVisibleColumns());
    QVERIFY(!finished->testBit(TaskListWidget::AgentColumn));
    std::unique_ptr<QBitArray> agents(window.GetAgentVisibleColumns());
    QCOMPARE(agents->size(), 6);
    QVERIFY(agents->testBit(MainWindow::AgentTaskIDColumn));
    QVERIFY(!agents->testBit(MainWindow::AgentTypeColumn));
    // The session column was hidden at the start and left alone, so it comes back hidden although
    // its neighbour is now shown.
    QVERIFY(!agents->testBit(MainWindow::AgentSessionIDColumn));
    // Restoring has to update the header menu as well; otherwise the first click on "Type" would
    // work from a wrong check mark.
    QVERIFY(!window.Form()->agentTableWidget->horizontalHeader()->actions().at(1)->isChecked());
}

void MainWindowTest::storedDiscoveryPort_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("port");
    QTest::newRow("absent") << QVariant() << 5125;
    QTest::newRow("stored port") << QVariant(6100) << 6100;
    // Cut down to 16 bits, 70000 would turn into port 4464 (70000 - 65536). The range has to be
    // checked before the value is narrowed, and the default used instead.
    QTest::newRow("beyond 65535") << QVariant(70000) << 5125;
    QTest::newRow("zero") << QVariant(0) << 5125;
    // Text that is no number converts to 0, which is no usable port either, so it ends at the same
    // default.
    QTest::newRow("not a number") << QVariant("abc") << 5125;
}

void MainWindowTest::storedDiscoveryPort() {
    QFETCH(QVariant, stored);
    QFETCH(int, port);
    if (stored.isValid()) ConsoleSettings().setValue("DiscoveryPort", stored);
    TestMainWindow window;
    // Converted to int so that both sides of the comparison have the same type.
    QCOMPARE(int(window.ConnectMenuOf()->DiscoveryPort()), port);
}

void MainWindowTest::deleteTaskRuleFollowsTabAndSelection() {
    TestMainWindow window;
    TaskListWidget* active = window.ActiveTaskList();
    // Without a connection the list is disabled, so the test enables it by hand.
    active->setEnabled(true);
    const Uuid task = Uuid::fromString("11111111-2222-3333-4444-555555555555");
    active->AddTask(task, Uuid::fromString("99999999-2222-3333-4444-555555555555"), "Frame 1",
                    "/tmp/f1.png", "user@domain:pc", TaskListWidget::Queuing);
    QAction* kill = window.Form()->action_Kill_Task;
    QTabWidget* tabs = window.Form()->tabWidget;

    tabs->setCurrentIndex(MainWindow::ActiveTasksTab);
    QVERIFY(!kill->isEnabled());  // nothing selected yet
    tabs->setCurrentIndex(MainWindow::AgentsTab);
    // Selecting a row while another tab is in front must not enable the action: it needs both the
    // active tasks tab and a selection there.
    active->Table()->selectRow(0);
    // Makes sure that the row really is selected; otherwise the checks below would pass for the
    // wrong reason.
    QCOMPARE(active->GetSelectedItemCount() > 0, true);
    QVERIFY(!kill->isEnabled());
    for (int tab : {int(MainWindow::FinishedTasksTab), int(MainWindow::HistoryTab)}) {
        tabs->setCurrentIndex(tab);
        QVERIFY(!kill->isEnabled());
    }
    tabs->setCurrentIndex(MainWindow::ActiveTasksTab);
    // The selection was made earlier and has not changed since, so the tab change alone has to
    // bring the action up to date.
    QVERIFY(kill->isEnabled());

    // The task goes away on the server: the dispatcher removes it and tells the window.
    active->RemoveTask(task);
    window.TaskDestroyed(task);
    // The row is removed before the window is told, so when the rule is applied again the
    // selection is already gone. In the opposite order the action could stay enabled for a task
    // that no longer exists.
    QVERIFY(!kill->isEnabled());
}

void MainWindowTest::historyActionsFollowLog() {
    TestMainWindow window;
    Ui_MainWindow* ui = window.Form();
    const QList<QAction*> logActions{ui->action_ClearLog, ui->action_ExportLog,
                                     ui->action_SelectAll};
    // The window starts with these log actions for an empty log; the first line has to enable
    // them.
    window.appendLogMessage("first line", Qt::red);
    for (QAction* action : logActions) QVERIFY(action->isEnabled());
    // The line has its own colour; the log's colour is restored after it.
    QTextBlock last = window.LogView()->document()->lastBlock();
    // The console puts its own text before the message, so just the end of the line is compared.
    QVERIFY(last.text().endsWith(" - first line"));
    QCOMPARE(last.begin().fragment().charFormat().foreground().color(), QColor(Qt::red));
    QCOMPARE(window.LogView()->textColor(), QColor(Qt::black));

    // Clearing has to disable the actions again, and the next message has to enable them once
    // more, so the state follows the content and not the first message.
    window.on_action_ClearLog_triggered();
    QVERIFY(window.LogView()->toPlainText().isEmpty());
    for (QAction* action : logActions) QVERIFY(!action->isEnabled());

    window.appendLogMessage("second line");
    for (QAction* action : logActions) QVERIFY(action->isEnabled());

    window.LogView()->selectAll();
    QVERIFY(ui->action_Copy->isEnabled());
    // Moving the cursor without keeping the anchor drops the selection, and Copy has to follow.
    window.LogView()->moveCursor(QTextCursor::End);
    QVERIFY(!ui->action_Copy->isEnabled());
}

void MainWindowTest::exportWritesPlainTextOnlyWhenPossible() {
    QTemporaryDir folder;
    TestMainWindow window;
    window.appendLogMessage("exported line", Qt::darkGreen);

    window.exportFileName = QString();  // cancelled
    window.on_action_ExportLog_triggered();
    // An empty file name means that the user cancelled, and nothing may be written.
    QVERIFY(QDir(folder.path()).isEmpty());

    // The parent folder does not exist and is not created for the export, so the file cannot be
    // opened and the action ends without one.
    window.exportFileName = folder.path() + "/missing/log.txt";  // cannot be opened
    window.on_action_ExportLog_triggered();
    QVERIFY(!QFile::exists(window.exportFileName));

    window.exportFileName = folder.path() + "/log.txt";
    // An existing file has to be replaced, not appended to. The word "older" is written first so
    // that its absence afterwards proves it.
    QFile stale(window.exportFileName);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("older and longer content that must not survive\n");
    stale.close();
    window.on_action_ExportLog_triggered();
    QFile file(window.exportFileName);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY(text.contains(" - exported line"));
    QVERIFY(!text.contains("older"));
    QVERIFY(!text.contains("<"));  // plain text, not HTML
}

// The History is a record of what the console did: typing into it, pasting, or selecting
// all and typing change nothing, and Export saves only the logged lines.
void MainWindowTest::historyCannotBeEdited() {
    TestMainWindow window;
    // The keys and the click below are sent to real widgets, so the window has to be on screen and
    // the History tab in front before they arrive.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.Form()->tabWidget->setCurrentIndex(MainWindow::HistoryTab);
    window.appendLogMessage("first line");
    window.appendLogMessage("second line", Qt::red);
    fhnr::LogTextEdit* log = window.LogView();
    const QString logged = log->toPlainText();
    // Gives the paste below something to insert; with an empty clipboard it would change nothing
    // even in an editable log.
    QApplication::clipboard()->setText("pasted");

    QTest::mouseClick(log->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    log->setFocus();
    QTest::keyClicks(log, "typed");
    QTest::keyClick(log, Qt::Key_Return);
    QTest::keyClick(log, Qt::Key_V, Qt::ControlModifier);
    // With the cursor at the end, Backspace would have a character to delete if editing were
    // possible.
    log->moveCursor(QTextCursor::End);
    QTest::keyClick(log, Qt::Key_Backspace);
    // The most damaging case: with everything selected, one typed letter would replace the whole
    // log in an editable view.
    QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(log, "x");
    QTest::keyClick(log, Qt::Key_Delete);
    // One comparison after all the attempts is enough, as any edit that got through would leave a
    // trace in the text.
    QCOMPARE(log->toPlainText(), logged);
    QCOMPARE(admintest::LogLines(window), (QStringList{"first line", "second line"}));

    QTemporaryDir folder;
    window.exportFileName = folder.path() + "/log.txt";
    window.on_action_ExportLog_triggered();
    QFile file(window.exportFileName);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The export is exactly the text of the view, encoded as UTF-8, with no heading or closing
    // line added.
    QCOMPARE(QString::fromUtf8(file.readAll()), logged);
}

void MainWindowTest::logsFolderOpenedOnlyWhenPresent() {
    TestMainWindow window;
    QList<QUrl> opened;
    // Replaces the call to the desktop, so nothing is really opened. Returning true reports
    // success, so no message box comes up to block the test.
    fhnr::SetUrlOpener([&opened](const QUrl& url) {
        opened << url;
        return true;
    });
    // Also when a check fails: the opener refers to this test's list.
    const auto restoreOpener = qScopeGuard([] { fhnr::SetUrlOpener(nullptr); });
    const QString logs = ServerWorkingFolder() + "/logs";
    // The folder may be left over from another test, so it is removed to make sure that the first
    // call meets a missing one.
    QDir(logs).removeRecursively();
    window.on_action_FindExtendedLog_triggered();
    QVERIFY(opened.isEmpty());
    QVERIFY(QDir().mkpath(logs));
    window.on_action_FindExtendedLog_triggered();
    QCOMPARE(opened.size(), 1);
    // Compared as a local path, so the test does not depend on how the URL is spelled.
    QCOMPARE(opened.first().toLocalFile(), logs);
}

// Where the desktop has no program for PDF files or folders, Help and the logs action say so
// in a box naming the file or folder; they used to do nothing visible. The desktop answers
// "no program" here whatever the test runs on (a real desktop would open the files).
void MainWindowTest::helpAndLogsWithoutAProgramNameWhatCouldNotBeOpened() {
    TestMainWindow window;
    QList<QUrl> asked;
    fhnr::SetUrlOpener([&asked](const QUrl& url) {
        asked << url;
        // False is the answer for "nothing can open this" and leads to the message box.
        return false;
    });
    // Locals are destroyed in reverse order, so the opener is reset before the list it refers to
    // goes away.
    const auto restoreOpener = qScopeGuard([] { fhnr::SetUrlOpener(nullptr); });
    const QString logs = ServerWorkingFolder() + "/logs";
    // The folder has to exist here: if it were missing, the logs action would return before asking
    // the opener, and no box would appear.
    QVERIFY(QDir().mkpath(logs));
    // Pairs an action with the path that it has to ask for and then name in its box.
    const QList<QPair<std::function<void()>, QString>> actions = {
        {[&] { window.on_action_HelpManual_triggered(); }, fhnr::HelpManualPath()},
        {[&] { window.on_action_QuickstartGuide_triggered(); }, fhnr::QuickstartGuidePath()},
        {[&] { window.on_action_FindExtendedLog_triggered(); }, logs},
    };
    for (const auto& [trigger, path] : actions) {
        // Created before the trigger, because a modal box holds up the call that opens it and the
        // test could not deal with it afterwards.
        farmtest::NextMessageBox box;
        asked.clear();
        trigger();
        // The opener has to be asked once, for this path; a second attempt would make the list
        // longer and fail here.
        QCOMPARE(asked, QList<QUrl>{QUrl::fromLocalFile(path)});
        QVERIFY2(box.Seen(), qPrintable(path));
        QCOMPARE(box.Icon(), QMessageBox::Warning);
        QCOMPARE(box.Title(), fhnr::ApplicationName());
        QCOMPARE(box.Text(),
                 QString("No program was found on this computer to open \"%1\".").arg(path));
    }
}

void MainWindowTest::agentRowsFromEvents() {
    TestMainWindow window;
    QTableWidget* table = window.Form()->agentTableWidget;
    const QString a = "10.0.0.1:4000";
    const QString b = "10.0.0.2:4000";
    const Uuid session = Uuid::fromString("aaaaaaaa-0000-0000-0000-000000000001");
    const Uuid task = Uuid::fromString("bbbbbbbb-0000-0000-0000-000000000001");

    // The address is the key of a row, so adding the same agent twice leaves one row.
    window.addAgent(a);
    window.addAgent(a);
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(AgentCell(window, 0, 0), a);
    // The address is also kept as user data in the first cell, because the visible text changes
    // once the agent's name is known.
    QCOMPARE(table->item(0, 0)->data(Qt::UserRole).toString(), a);
    // A new row has no state yet: no Information text, no colours.
    QCOMPARE(AgentCell(window, 0, 2), QString());
    QCOMPARE(table->item(0, 0)->background().style(), Qt::NoBrush);
    QCOMPARE(AgentCell(window, 0, 3), QString("None"));

    // Details for an unknown address append the row and fill it in one step.
    window.setAgentDetails(b, "render-02", "Tessaril", session, task);
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(AgentCell(window, 1, 0), QString("RENDER-02  ( %1 )").arg(b));
    QCOMPARE(AgentCell(window, 1, 1), QString("Tessaril"));
    // The details are passed as session, then task, but the table shows the task in column 3 and
    // the session in column 4.
    QCOMPARE(AgentId(window, 1, 3), task);
    QCOMPARE(AgentId(window, 1, 4), session);
    QCOMPARE(table->item(1, 0)->data(Qt::UserRole).toString(), b);

    window.assignAgent(a, session);
    QCOMPARE(AgentId(window, 0, 4), session);
    // Assigning an agent with an unknown address adds a row, unlike agentEnabled below, which
    // ignores one.
    window.assignAgent("10.0.0.3:4000", session);
    QCOMPARE(table->rowCount(), 3);

    struct StateCase {
        bool enabled;
        const char* text;
        Qt::GlobalColor background;
        Qt::GlobalColor foreground;
    };
    // Disabled comes first, so the second case also shows that enabling replaces the grey colours
    // in all columns and does not merely leave a new row as it was.
    for (const StateCase& c : {StateCase{false, "Agent disabled", Qt::lightGray, Qt::darkGray},
                               StateCase{true, "Agent enabled", Qt::white, Qt::black}}) {
        window.agentEnabled(a, c.enabled);
        QCOMPARE(AgentCell(window, 0, 2), QString(c.text));
        for (int column = 0; column < table->columnCount(); ++column) {
            QCOMPARE(table->item(0, column)->background().color(), QColor(c.background));
            QCOMPARE(table->item(0, column)->foreground().color(), QColor(c.foreground));
        }
    }
    // An unknown address changes no row.
    window.agentEnabled("10.9.9.9:1", false);
    QCOMPARE(table->rowCount(), 3);

    // Removing row 0 moves the others up, so agent b is now found at row 0. Row numbers are not
    // lasting handles for agents.
    window.removeAgent(a);
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 0)->data(Qt::UserRole).toString(), b);
    window.removeAgent("not there");
    QCOMPARE(table->rowCount(), 2);
}

void MainWindowTest::agentButtonsFollowSelection() {
    TestMainWindow window;
    const QString on = "10.0.0.1:1";
    const QString off = "10.0.0.2:1";
    const QString fresh = "10.0.0.3:1";
    // Added in this order, the agents take rows 0 (enabled), 1 (disabled) and 2 (no state yet),
    // the numbers used in the cases below.
    for (const QString& a : {on, off, fresh}) window.addAgent(a);
    window.agentEnabled(on, true);
    window.agentEnabled(off, false);

    struct SelectionCase {
        const char* name;
        QList<int> rows;
        bool stop;
        bool start;
    };
    // Stop needs an enabled agent in the selection and Start a disabled one; with both kinds
    // selected neither is offered. A row without a state does not count: {0, 2} gives the same
    // result as {0}.
    const SelectionCase cases[] = {
        {"enabled only", {0}, true, false},
        {"disabled only", {1}, false, true},
        {"enabled and disabled", {0, 1}, false, false},
        {"nothing", {}, false, false},
        {"enabled with a fresh row", {0, 2}, true, false},
    };
    for (const SelectionCase& c : cases) {
        SelectAgentRows(window, c.rows);
        const AgentControls controls = Controls(window);
        QVERIFY2(controls.stop == c.stop && controls.start == c.start, c.name);
    }
    // Only rows without a state: the controls stay as they were.
    SelectAgentRows(window, {1});
    // Row 1 first sets a known state, Start on and Stop off. Row 2 has no state to judge by, so
    // exactly that has to remain.
    SelectAgentRows(window, {2});
    const AgentControls kept = Controls(window);
    QVERIFY(!kept.stop && kept.start);

    // Without a connection the commands do nothing (and do not crash).
    SelectAgentRows(window, {0, 1});
    // The selection holds an enabled and a disabled agent, so both commands would have a target if
    // there were a connection.
    window.on_action_Enable_Agent_triggered();
    window.on_action_Disable_Agent_triggered();
}

void MainWindowTest::agentTaskCells() {
    TestMainWindow window;
    const QString a = "10.0.0.1:4000";
    const QString b = "10.0.0.2:4000";
    const Uuid task = Uuid::fromString("cccccccc-0000-0000-0000-000000000001");
    window.addAgent(a);
    window.addAgent(b);

    // The event's agent text names the agent by display name and address.
    window.TaskAssigned(task, "nobody (10.0.0.9:1)", "05/03/14 09:07:02");
    // The address in the text belongs to no row, so the assignment changes neither agent; a null
    // id is an empty task cell.
    QCOMPARE(AgentId(window, 0, 3), Uuid());
    QCOMPARE(AgentId(window, 1, 3), Uuid());
    window.TaskAssigned(task, "render-02 (10.0.0.2:4000)", "05/03/14 09:07:02");
    QCOMPARE(AgentId(window, 1, 3), task);
    QCOMPARE(AgentId(window, 0, 3), Uuid());

    // Taken back: only the Task ID cell is cleared.
    window.Form()->agentTableWidget->item(1, 5)->setText("kept description");
    // An empty agent text means that the task has no agent any more. The row then has to be found
    // by the task id, as there is no address to go by.
    window.TaskAssigned(task, QString(), QString());
    QCOMPARE(AgentId(window, 1, 3), Uuid());
    QCOMPARE(AgentCell(window, 1, 5), QString("kept description"));

    // The step before cleared the cell, so the task is assigned again to have something to
    // complete.
    window.TaskAssigned(task, "render-02 (10.0.0.2:4000)", "05/03/14 09:07:02");
    // Another task finishing must not touch this row: completion is matched by task id.
    window.TaskComplete(Uuid::fromString("dddddddd-0000-0000-0000-000000000001"), 10);
    QCOMPARE(AgentId(window, 1, 3), task);
    window.TaskComplete(task, 5000);
    QCOMPARE(AgentId(window, 1, 3), Uuid());
    // Completion clears the description too, while taking the task back left it in place.
    QCOMPARE(AgentCell(window, 1, 5), QString());
}

void MainWindowTest::lastVisibleAgentColumnStays() {
    TestMainWindow window;
    QTableWidget* table = window.Form()->agentTableWidget;
    const QList<QAction*> actions = table->horizontalHeader()->actions();
    // Columns 3 and 4 are hidden from the start, so after hiding 0, 1 and 2 the description in
    // column 5 is the last one visible.
    for (int column : {0, 1, 2}) {
        actions.at(column)->trigger();  // unchecks and hides
        QVERIFY(table->isColumnHidden(column));
    }
    QVERIFY(!table->isColumnHidden(5));
    actions.at(5)->trigger();  // the last visible column
    // Triggering a checkable action removes its check mark before the window can object, so
    // refusing to hide the column also means setting the mark again.
    QVERIFY(actions.at(5)->isChecked());
    QVERIFY(!table->isColumnHidden(5));
    actions.at(3)->trigger();  // showing works at any time
    QVERIFY(!table->isColumnHidden(3));
    // With column 3 shown, column 5 is no longer the last one, so the same click now hides it.
    actions.at(5)->trigger();
    QVERIFY(table->isColumnHidden(5));
}

// The moc output is included after this because the class with Q_OBJECT is defined in a source
// file and not in a header, and the generated code needs that definition.
FARM_ADMIN_TEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"

// MainWindow: the Agents tab. One row per agent the connected server reported, keyed by the
// agent's address in the Qt::UserRole data of column 0 (exact, case-sensitive; the first
// match from the top wins). Rows change only through the dispatcher's agent and task events;
// the two side buttons and the header menu are the only user controls. The table holds no
// state beyond its cells: it is emptied whenever the connection changes.
#include <QAction>
#include <QHeaderView>
#include <QMutexLocker>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>

#include "JobHubAdmin/MainWindow.h"
#include "NetMonitor/NetMonitor.h"
#include "NetWidgets/ColumnWidth.h"
#include "NetWidgets/TableItems.h"
#include "fhnr/Connection.h"
#include "ui_MainWindow.h"

namespace {
constexpr int kAgentColumnWidth = 160;
constexpr int kTypeColumnWidth = 150;
constexpr int kTaskIDColumnWidth = 140;
constexpr int kSessionIDColumnWidth = 120;
constexpr int kAgentButtonIconSize = 20;
constexpr int kButtonSpacerHeight = 40;

// Paints the cells one by one because brushes belong to items, not to rows. Hidden columns are
// painted too, so they look right when the user shows them later.
void ColourRow(QTableWidget* table, int row, bool enabled) {
    const QBrush background(enabled ? Qt::white : Qt::lightGray);
    const QBrush foreground(enabled ? Qt::black : Qt::darkGray);
    for (int column = 0; column < table->columnCount(); ++column) {
        QTableWidgetItem* cell = table->item(row, column);
        if (!cell) continue;
        cell->setBackground(background);
        cell->setForeground(foreground);
    }
}
}  // namespace

void MainWindow::SetupAgentsTable() {
    QTableWidget* table = ui->agentTableWidget;
    // The position of a label is its column number, so this order must match the Agent...Column
    // constants. UpdateAgentsButtons also finds the state column by the label "Information".
    m_agentHeaderLabels = QStringList{tr("Agent"),   tr("Type"),       tr("Information"),
                                      tr("Task ID"), tr("Session ID"), tr("Task Description")};
    table->setColumnCount(m_agentHeaderLabels.size());
    table->setHorizontalHeaderLabels(m_agentHeaderLabels);

    QHeaderView* header = table->horizontalHeader();
    header->setSectionResizeMode(AgentNameColumn, QHeaderView::Interactive);
    table->setColumnWidth(AgentNameColumn, kAgentColumnWidth);
    table->setColumnWidth(AgentTypeColumn, kTypeColumnWidth);
    table->setColumnWidth(AgentTaskIDColumn, kTaskIDColumnWidth);
    table->setColumnWidth(AgentSessionIDColumn, kSessionIDColumnWidth);
    // These are the two texts agentEnabled writes into this column and UpdateAgentsButtons
    // compares against. Change the wording in all three places together.
    fhnr::FitColumnToTexts(table, AgentInformationColumn,
                           {tr("Agent enabled"), tr("Agent disabled")});
    header->setStretchLastSection(true);
    header->setSectionsClickable(false);
    // With this policy the header's context menu consists of the actions added to the header in
    // the loop below.
    header->setContextMenuPolicy(Qt::ActionsContextMenu);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setCornerButtonEnabled(false);
    table->addAction(ui->action_Enable_Agent);
    table->addAction(ui->action_Disable_Agent);

    for (int column = 0; column < m_agentHeaderLabels.size(); ++column) {
        auto* action = new QAction(m_agentHeaderLabels.at(column), header);
        action->setCheckable(true);
        action->setChecked(true);
        // HeaderActionTriggered reads the column from here. The list m_agentHeaderActions is
        // filled in the same order, so its index is the column number as well.
        action->setData(column);
        header->addAction(action);
        // Connected to triggered, which setChecked() does not emit. SetAgentColumnHidden can
        // therefore set the tick without calling the handler.
        connect(action, &QAction::triggered, this, &MainWindow::HeaderActionTriggered);
        m_agentHeaderActions.append(action);
    }
    // Must follow the loop: SetAgentColumnHidden rejects a column that has no header action yet.
    // These are the defaults for a first start; RestoreSettings runs later and applies stored
    // column choices over them.
    SetAgentColumnHidden(AgentTaskIDColumn, true);
    SetAgentColumnHidden(AgentSessionIDColumn, true);

    connect(table, &QTableWidget::itemSelectionChanged, this, &MainWindow::UpdateAgentsButtons);
}

void MainWindow::SetupAgentButtons() {
    struct ButtonSetup {
        QPushButton* button;
        const char* normalIcon;
        const char* disabledIcon;
        void (MainWindow::*slot)();
        QAction* action;  // the action the button stands for: its text is the tool tip
    };
    const ButtonSetup buttons[] = {
        {ui->btnStopAgent, ":/pngfiles/images/pause.png", ":/pngfiles/images/pause_disabled.png",
         &MainWindow::on_action_Disable_Agent_triggered, ui->action_Disable_Agent},
        {ui->btnStartAgent, ":/pngfiles/images/play.png", ":/pngfiles/images/play_disabled.png",
         &MainWindow::on_action_Enable_Agent_triggered, ui->action_Enable_Agent},
    };
    for (const ButtonSetup& setup : buttons) {
        QIcon icon;
        icon.addFile(QLatin1String(setup.normalIcon), QSize(), QIcon::Normal, QIcon::Off);
        icon.addFile(QLatin1String(setup.disabledIcon), QSize(), QIcon::Disabled, QIcon::Off);
        setup.button->setIcon(icon);
        setup.button->setIconSize(QSize(kAgentButtonIconSize, kAgentButtonIconSize));
        setup.button->setToolTip(setup.action->toolTip());
        // The button calls the slot of the action it stands for, so both routes send the same
        // request. UpdateAgentsButtons enables and disables the two as a pair.
        connect(setup.button, &QPushButton::clicked, this, setup.slot);
        // Keyboard focus meant for the button goes to the table, so the user can go on moving
        // through the rows after a click.
        setup.button->setFocusProxy(ui->agentTableWidget);
    }
    ui->agentsSideButtonLayout->addItem(
        new QSpacerItem(0, kButtonSpacerHeight, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

// Returns a new array that the caller must delete, as SaveSettings does. A set bit means shown:
// with the two id columns hidden by default, the six bits are 1, 1, 1, 0, 0, 1.
QBitArray* MainWindow::GetAgentVisibleColumns() const {
    auto* bits = new QBitArray(m_agentHeaderActions.size());
    for (int column = 0; column < m_agentHeaderActions.size(); ++column)
        bits->setBit(column, !ui->agentTableWidget->isColumnHidden(column));
    return bits;
}

// Changes the column and its menu tick together so that they cannot disagree. A column number out
// of range is ignored.
void MainWindow::SetAgentColumnHidden(int column, bool hidden) {
    if (column < 0 || column >= m_agentHeaderActions.size()) return;
    ui->agentTableWidget->setColumnHidden(column, hidden);
    m_agentHeaderActions.at(column)->setChecked(!hidden);
}

void MainWindow::HeaderActionTriggered() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action) return;
    int visible = 0;
    for (int column = 0; column < ui->agentTableWidget->columnCount(); ++column)
        if (!ui->agentTableWidget->isColumnHidden(column)) ++visible;
    // The action has already flipped its tick when this runs, but the column itself is unchanged
    // and still counted in visible. Unticking with two columns shown hides one and leaves one;
    // with one shown, the tick is put back instead.
    if (action->isChecked() || visible > 1) {
        ui->agentTableWidget->setColumnHidden(action->data().toInt(), !action->isChecked());
    } else {
        // The last visible column stays.
        action->setChecked(true);
    }
}

void MainWindow::ClearAgentsTable() {
    ui->agentTableWidget->setRowCount(0);
}

int MainWindow::FindAgentRow(const QString& address) const {
    const QTableWidget* table = ui->agentTableWidget;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* key = table->item(row, AgentNameColumn);
        // Compares the stored address, not the cell text, because setAgentDetails rewrites the
        // text to include the agent's name.
        if (key && key->data(Qt::UserRole).toString() == address) return row;
    }
    return -1;
}

// Gives a new row an item in each of its columns. setAgentDetails, agentEnabled and TaskComplete
// use those items without a null check, so a column added to the table needs its item created here
// too.
int MainWindow::FindOrAddAgentRow(const QString& address) {
    const int found = FindAgentRow(address);
    if (found >= 0) return found;
    QTableWidget* table = ui->agentTableWidget;
    const int row = table->rowCount();
    table->insertRow(row);
    auto* key = new QTableWidgetItem(address);
    key->setData(Qt::UserRole, address);
    table->setItem(row, AgentNameColumn, key);
    for (int column : {AgentTypeColumn, AgentInformationColumn, AgentDescriptionColumn})
        table->setItem(row, column, new QTableWidgetItem(QString()));
    // The id columns need this item type: FindAgentRowByTask skips a cell of another type and so
    // would not find the agent's task.
    table->setItem(row, AgentTaskIDColumn, new fhnr::UuidTableWidgetItem());
    table->setItem(row, AgentSessionIDColumn, new fhnr::UuidTableWidgetItem());
    return row;
}

int MainWindow::FindAgentRowByTask(const fhnr::Uuid& taskID) const {
    const QTableWidget* table = ui->agentTableWidget;
    for (int row = 0; row < table->rowCount(); ++row) {
        const auto* cell =
            dynamic_cast<const fhnr::UuidTableWidgetItem*>(table->item(row, AgentTaskIDColumn));
        if (cell && cell->GetUuid() == taskID) return row;
    }
    return -1;
}

// A cell that is missing or of another type fails the cast and is replaced by a proper id item;
// the table owns the new item. Otherwise the existing item is kept, with its row colours.
void MainWindow::SetAgentUuid(int row, int column, const fhnr::Uuid& id) {
    auto* cell = dynamic_cast<fhnr::UuidTableWidgetItem*>(ui->agentTableWidget->item(row, column));
    if (cell) {
        cell->SetUuid(id);
    } else {
        ui->agentTableWidget->setItem(row, column, new fhnr::UuidTableWidgetItem(id));
    }
}

// When the task has no record this returns false and leaves *description untouched, so callers
// must test the result. TaskFailed, for example, then shows the id instead.
bool MainWindow::TaskDescription(const fhnr::Uuid& taskID, QString* description) const {
    fhnr::NetMonitor* monitor = fhnr::NetMonitor::Instance();
    // The records are written on the connection library's thread: copy under the task lock.
    QMutexLocker<QRecursiveMutex> lock(monitor->TaskMutex());
    // The pointer is used only while the lock is held; what leaves this method is a copy of the
    // text.
    const fhnr::NetTaskDetails* details = monitor->FindTaskDetails(taskID);
    if (!details) return false;
    *description = details->description;
    return true;
}

// A repeated report of the same agent finds its existing row, so no duplicate appears.
void MainWindow::addAgent(QString s) {
    FindOrAddAgentRow(s);
}

// An unknown address is ignored. Removing a row shifts the ones below it, which is why each event
// looks its row up afresh and no row number is kept between events.
void MainWindow::removeAgent(QString s) {
    const int row = FindAgentRow(s);
    if (row >= 0) ui->agentTableWidget->removeRow(row);
}

void MainWindow::setAgentDetails(QString s, QString d, QString type, fhnr::Uuid assignedSession,
                                 fhnr::Uuid assignedTask) {
    const int row = FindOrAddAgentRow(s);
    QTableWidget* table = ui->agentTableWidget;
    // For the name "node7" and the address "addr1" the cell reads "NODE7  ( addr1 )". The address
    // in Qt::UserRole is not touched, so lookups go on working.
    table->item(row, AgentNameColumn)
        ->setText(d.toUpper() + QStringLiteral("  ( ") + s + QStringLiteral(" )"));
    table->item(row, AgentTypeColumn)->setText(type);
    SetAgentUuid(row, AgentTaskIDColumn, assignedTask);
    SetAgentUuid(row, AgentSessionIDColumn, assignedSession);
    QString description;
    if (TaskDescription(assignedTask, &description))
        table->item(row, AgentDescriptionColumn)->setText(description);
}

// Adds the row if the agent is not listed yet, whereas agentEnabled ignores an unknown agent.
void MainWindow::assignAgent(QString s, fhnr::Uuid sessionID) {
    SetAgentUuid(FindOrAddAgentRow(s), AgentSessionIDColumn, sessionID);
}

void MainWindow::agentEnabled(QString s, bool enabled) {
    const int row = FindAgentRow(s);
    if (row >= 0) {
        ColourRow(ui->agentTableWidget, row, enabled);
        ui->agentTableWidget->item(row, AgentInformationColumn)
            ->setText(enabled ? tr("Agent enabled") : tr("Agent disabled"));
    }
    // A changed state text does not change the selection, so itemSelectionChanged does not fire.
    // Without this call the buttons would keep showing the old state of a selected agent.
    UpdateAgentsButtons();
}

void MainWindow::TaskAssigned(fhnr::Uuid taskID, QString agent, QString /*startTime*/) {
    QTableWidget* table = ui->agentTableWidget;
    // An empty agent name means the task has no agent now. The row is found through the task id,
    // which is then reset so that later searches for this task no longer hit it.
    if (agent.isEmpty()) {
        const int row = FindAgentRowByTask(taskID);
        if (row >= 0) SetAgentUuid(row, AgentTaskIDColumn, fhnr::Uuid());
        return;
    }
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* key = table->item(row, AgentNameColumn);
        if (!key || !agent.contains(key->data(Qt::UserRole).toString())) continue;
        if (!dynamic_cast<fhnr::UuidTableWidgetItem*>(table->item(row, AgentTaskIDColumn)))
            continue;
        SetAgentUuid(row, AgentTaskIDColumn, taskID);
        QString description;
        if (TaskDescription(taskID, &description))
            table->item(row, AgentDescriptionColumn)->setText(description);
        return;
    }
}

// The event does not name the agent, so the row is found by task id. The row number is taken
// before the id is reset, because afterwards the same search would fail.
void MainWindow::TaskComplete(fhnr::Uuid taskID, unsigned int /*renderTime*/) {
    const int row = FindAgentRowByTask(taskID);
    if (row >= 0) {
        SetAgentUuid(row, AgentTaskIDColumn, fhnr::Uuid());
        ui->agentTableWidget->item(row, AgentDescriptionColumn)->setText(QString());
    }
    UpdateSelectedTasksUI();
}

// Derives the controls from the state texts in the selected rows, since the table cells are where
// an agent's state is kept. Enabled agents can be stopped and disabled ones started.
void MainWindow::UpdateAgentsButtons() {
    const QList<QTableWidgetItem*> selected = ui->agentTableWidget->selectedItems();
    const auto setControls = [this](bool stopOn, bool startOn) {
        ui->btnStopAgent->setEnabled(stopOn);
        ui->action_Disable_Agent->setEnabled(stopOn);
        ui->btnStartAgent->setEnabled(startOn);
        ui->action_Enable_Agent->setEnabled(startOn);
    };
    if (selected.isEmpty()) {
        setControls(false, false);
        return;
    }
    const QString information = tr("Information");
    const QString enabledText = tr("Agent enabled");
    const QString disabledText = tr("Agent disabled");
    bool sawEnabled = false;
    bool sawDisabled = false;
    // Selected items come one per cell, so cells outside the Information column are skipped.
    for (const QTableWidgetItem* item : selected) {
        if (m_agentHeaderLabels.value(item->column()) != information) continue;
        if (item->text() == disabledText) {
            setControls(false, true);
            sawDisabled = true;
        } else if (item->text() == enabledText) {
            setControls(true, false);
            sawEnabled = true;
        }
    }
    // A mixed selection offers neither command. With one enabled and one disabled row the loop
    // leaves the controls as the last row set them, so the result would depend on row order
    // without this line.
    if (sawEnabled && sawDisabled) setControls(false, false);
}

// Sends requests and leaves the table alone; the row changes when the agent event arrives and
// agentEnabled runs. Without a live connection nothing happens.
void MainWindow::on_action_Enable_Agent_triggered() {
    fhnr::Connection* connection = LiveConnection();
    if (!connection) return;
    const QTableWidget* table = ui->agentTableWidget;
    for (const QTableWidgetItem* item : table->selectedItems()) {
        // A selected row yields an item for several columns. Keeping just the name column sends
        // one request per agent: two selected rows give two calls.
        if (item->column() != AgentNameColumn) continue;
        connection->EnableAgent(
            table->item(item->row(), AgentNameColumn)->data(Qt::UserRole).toString());
    }
}

// The counterpart of the enable slot, with the same one-request-per-row rule; btnStopAgent calls
// it as well.
void MainWindow::on_action_Disable_Agent_triggered() {
    fhnr::Connection* connection = LiveConnection();
    if (!connection) return;
    const QTableWidget* table = ui->agentTableWidget;
    for (const QTableWidgetItem* item : table->selectedItems()) {
        if (item->column() != AgentNameColumn) continue;
        connection->DisableAgent(
            table->item(item->row(), AgentNameColumn)->data(Qt::UserRole).toString());
    }
}

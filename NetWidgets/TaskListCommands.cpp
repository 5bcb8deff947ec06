// The task list's button bar, the rule that enables each button, and the task commands.
//
// A command first shows a local "in progress" state on the row (Stopping, Cancelling,
// Deleting, or Queuing on resume) and then hands the request to the command sink; the final
// state comes only from the server's event, applied by the list's owner. Without a sink
// (no connection) every command does nothing; Clear completed then only removes rows.
#include <QHBoxLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <map>

#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"

namespace fhnr {
namespace {

constexpr int kClearButtonWidth = 120;
constexpr int kClearButtonHeight = 20;
constexpr int kIconButtonSize = 30;
constexpr int kIconSize = 20;
constexpr int kSpacerHeight = 40;

// Waiting states, Queuing or paused; only tasks in these states can be swapped.
bool IsQueuedState(int status) {
    return status == TaskListWidget::Queuing || status == TaskListWidget::Stopped;
}

// States in which work has begun: cancelling from the buttons asks first, and the move buttons
// stay off.
bool IsRunningState(int status) {
    return status == TaskListWidget::Starting || status == TaskListWidget::Rendering;
}

bool IsServerAdmin(const QString& user) {
    return user.toLower() == QLatin1String("serveradmin");
}

}  // namespace

// ---------------------------------------------------------------- buttons and layout

QPushButton* TaskListWidget::CreateIconButton(const QString& name, const QString& toolTip) {
    auto* button = new QPushButton(this);
    button->setToolTip(toolTip);  // the button shows only an icon
    QIcon icon;
    icon.addFile(QStringLiteral(":/pngfiles/images/%1.png").arg(name), QSize(), QIcon::Normal);
    icon.addFile(QStringLiteral(":/pngfiles/images/%1_disabled.png").arg(name), QSize(),
                 QIcon::Disabled);
    button->setIcon(icon);
    button->setFixedSize(kIconButtonSize, kIconButtonSize);
    button->setIconSize(QSize(kIconSize, kIconSize));
    button->setEnabled(false);
    // Focus meant for the button goes to the table, so a click leaves the keyboard with the rows.
    button->setFocusProxy(m_tableWidget);
    return button;
}

void TaskListWidget::CreateButtons() {
    m_clearButton = new QPushButton(tr("Clear completed"), this);
    m_clearButton->setFixedSize(kClearButtonWidth, kClearButtonHeight);
    m_clearButton->setEnabled(false);
    m_clearButton->setFocusProxy(m_tableWidget);
    connect(m_clearButton, &QPushButton::clicked, this, &TaskListWidget::OnClearButtonClicked);

    // The table must exist by now: it goes into this layout and is the focus proxy of each button.
    m_mainLayout = new QHBoxLayout(this);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    auto* tableColumn = new QVBoxLayout;
    tableColumn->addWidget(m_tableWidget);
    tableColumn->addWidget(m_clearButton);
    m_mainLayout->addLayout(tableColumn);

    // A finished list gets only the clear button. UpdateButtons returns early for the same reason,
    // before it touches the buttons made below.
    if (m_finishedList) return;

    m_moveUpButton = CreateIconButton(QStringLiteral("move_up"), tr("Move Up"));
    m_moveDownButton = CreateIconButton(QStringLiteral("move_down"), tr("Move Down"));
    m_stopButton = CreateIconButton(QStringLiteral("pause"), tr("Pause"));
    m_startButton = CreateIconButton(QStringLiteral("play"), tr("Resume"));
    m_cancelButton = CreateIconButton(QStringLiteral("bin"), tr("Cancel"));
    connect(m_moveUpButton, &QPushButton::clicked, this, &TaskListWidget::OnMoveUpButtonClicked);
    connect(m_moveDownButton, &QPushButton::clicked, this,
            &TaskListWidget::OnMoveDownButtonClicked);
    connect(m_stopButton, &QPushButton::clicked, this, &TaskListWidget::OnStopButtonClicked);
    connect(m_startButton, &QPushButton::clicked, this, &TaskListWidget::OnStartButtonClicked);
    connect(m_cancelButton, &QPushButton::clicked, this, &TaskListWidget::OnCancelButtonClicked);

    auto* buttonColumn = new QVBoxLayout;
    for (QPushButton* button :
         {m_moveUpButton, m_moveDownButton, m_stopButton, m_startButton, m_cancelButton})
        buttonColumn->addWidget(button);
    buttonColumn->addItem(
        new QSpacerItem(0, kSpacerHeight, QSizePolicy::Minimum, QSizePolicy::Expanding));
    m_mainLayout->addLayout(buttonColumn);

    connect(m_tableWidget, &QTableWidget::itemSelectionChanged, this,
            &TaskListWidget::UpdateButtons);
}

// ---------------------------------------------------------------- rights and neighbours

bool TaskListWidget::MayActOn(int row) const {
    // A row without an owner is refused to everyone, the server administrator included.
    const QString owner = GetTaskOwnerAt(row);
    if (owner.isEmpty()) return false;
    return IsServerAdmin(m_currentUser) || owner.compare(m_currentUser, Qt::CaseInsensitive) == 0;
}

// Returns the row a task would swap with when moved up, or -1. The administrator gets the adjacent
// row; for others, rows of different owners are skipped. With owners A, B, A in rows 0 to 2,
// moving row 2 up finds row 0, but row 1 for the administrator.
int TaskListWidget::FindOwnedRowAbove(int row) const {
    if (row <= 0) return -1;
    if (IsServerAdmin(m_currentUser)) return row - 1;
    const QString owner = GetTaskOwnerAt(row).toLower();
    for (int r = row - 1; r >= 0; --r) {
        if (GetTaskOwnerAt(r).toLower() == owner) return r;
    }
    return -1;
}

// Mirror of FindOwnedRowAbove. An empty table gives last = -1, so the first test also covers that
// case.
int TaskListWidget::FindOwnedRowBelow(int row) const {
    const int last = m_tableWidget->rowCount() - 1;
    if (row >= last) return -1;
    if (IsServerAdmin(m_currentUser)) return row + 1;
    const QString owner = GetTaskOwnerAt(row).toLower();
    for (int r = row + 1; r <= last; ++r) {
        if (GetTaskOwnerAt(r).toLower() == owner) return r;
    }
    return -1;
}

void TaskListWidget::UpdateButtons() {
    if (m_batchDepth > 0) {
        m_buttonsStale = true;  // once, when the batch ends
        return;
    }
    // Depends only on there being rows, not on the selection, so it is settled before the
    // selection is looked at.
    if (m_clearButton) m_clearButton->setEnabled(m_tableWidget->rowCount() > 0);
    if (m_finishedList) return;

    QPushButton* const buttons[] = {m_stopButton, m_startButton, m_moveDownButton, m_moveUpButton,
                                    m_cancelButton};
    const QList<int> rows = GetSelectedRows();
    if (rows.isEmpty()) {
        for (QPushButton* button : buttons) button->setEnabled(false);
        return;
    }
    // A row swap is being applied: the selection is in flux, keep the buttons as they are.
    if (!m_tableWidget->updatesEnabled()) return;

    // Everything goes off first, so that the early return below leaves no button enabled when even
    // one selected row belongs to someone else.
    for (QPushButton* button : buttons) button->setEnabled(false);
    bool pause = false;
    bool resume = false;
    for (int row : rows) {
        if (!MayActOn(row)) return;
        const int status = StatusAt(row);
        // A mixed selection can enable both pause and resume; each click handler then picks out
        // the rows in the matching state.
        pause = pause || status == Queuing;
        resume = resume || status == Stopped;
    }
    m_stopButton->setEnabled(pause);
    m_startButton->setEnabled(resume);

    // Moving is offered for a single row only.
    if (rows.size() == 1) {
        const int row = rows.first();
        const int status = StatusAt(row);
        if (!IsRunningState(status)) {
            const int above = FindOwnedRowAbove(row);
            const int below = FindOwnedRowBelow(row);
            // A neighbour of -1 must be ruled out before its status is read.
            m_moveUpButton->setEnabled(row > 0 && above >= 0 && IsQueuedState(StatusAt(above)));
            m_moveDownButton->setEnabled(row < m_tableWidget->rowCount() - 1 && below >= 0 &&
                                         IsQueuedState(StatusAt(below)));
        }
    }
    // Reached only when the user may act on every selected row, whatever state those rows are in.
    m_cancelButton->setEnabled(true);
}

// ---------------------------------------------------------------- moves

void TaskListWidget::RequestSwap(int row1, int row2) {
    // Both tasks must still be waiting. No row moves here; only the request is sent.
    if (!m_commands || !IsQueuedState(StatusAt(row1)) || !IsQueuedState(StatusAt(row2))) return;
    m_commands->SwapTasks(m_rowIndex.IdAt(row1), m_rowIndex.IdAt(row2));
}

// Works from ids rather than row numbers, and finds each row again just before use, so a task that
// has moved or left the list meanwhile is handled correctly or skipped.
void TaskListWidget::MoveSelected(bool up) {
    // Switched off before any request goes out, so that a quick second click does not repeat the
    // move.
    m_moveUpButton->setEnabled(false);
    m_moveDownButton->setEnabled(false);
    m_buttonTimer->start();
    for (const Uuid& taskID : GetSelectedTaskIDs()) {
        if (!m_commands) return;
        const int row = FindTask(taskID);
        if (row < 0) continue;
        const int neighbour = up ? FindOwnedRowAbove(row) : FindOwnedRowBelow(row);
        if (neighbour >= 0) RequestSwap(row, neighbour);
    }
}

void TaskListWidget::OnMoveUpButtonClicked() {
    MoveSelected(true);
}

void TaskListWidget::OnMoveDownButtonClicked() {
    MoveSelected(false);
}

void TaskListWidget::MoveTaskUp(const Uuid& taskID) {
    const int row = FindTask(taskID);
    // An id not in the list gives -1 and ends in no request.
    const int above = row < 0 ? -1 : FindOwnedRowAbove(row);
    if (above >= 0) RequestSwap(row, above);
}

void TaskListWidget::MoveTaskDown(const Uuid& taskID) {
    const int row = FindTask(taskID);
    const int below = row < 0 ? -1 : FindOwnedRowBelow(row);
    if (below >= 0) RequestSwap(row, below);
}

// ---------------------------------------------------------------- pause and resume

void TaskListWidget::SetPaused(const Uuid& taskID, bool pause) {
    // The current state is not checked here. The button handlers filter by state before calling,
    // while PauseTask and ResumeTask pass any listed task through.
    if (!m_commands || FindTask(taskID) < 0) return;
    SetTaskStatus(taskID, pause ? Stopping : Queuing);
    m_commands->PauseTask(taskID, pause);
}

void TaskListWidget::OnStopButtonClicked() {
    for (const Uuid& taskID : GetSelectedTaskIDs()) {
        // The selection may mix states, so tasks that are not Queuing are passed over.
        if (GetTaskStatus(taskID) == Queuing) SetPaused(taskID, true);
    }
}

void TaskListWidget::OnStartButtonClicked() {
    for (const Uuid& taskID : GetSelectedTaskIDs()) {
        if (GetTaskStatus(taskID) == Stopped) SetPaused(taskID, false);
    }
}

void TaskListWidget::PauseTask(const Uuid& taskID) {
    SetPaused(taskID, true);
}

void TaskListWidget::ResumeTask(const Uuid& taskID) {
    SetPaused(taskID, false);
}

// ---------------------------------------------------------------- cancel and delete

bool TaskListWidget::ConfirmCancelRender(const QString& description) {
    // Cancel is the default button, so pressing Enter does not stop a render; No, Cancel and
    // closing the box all count as a refusal.
    const QMessageBox::StandardButton answer = QMessageBox::warning(
        this, ApplicationName(),
        tr("Are you sure you want to cancel the %1 render?").arg(description),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
    return answer == QMessageBox::Yes;
}

void TaskListWidget::OnCancelButtonClicked() {
    const std::vector<Uuid> ids = GetSelectedTaskIDs();
    // Several tasks go to CancelTasks, which asks about each running one itself. An empty
    // selection goes the same way and sends nothing.
    if (ids.size() != 1) {
        CancelTasks(ids);
        return;
    }
    const Uuid& taskID = ids.front();
    // CancelTask does not ask, so the question for a single running task has to come first, here.
    if (IsRunningState(GetTaskStatus(taskID)) && !ConfirmCancelRender(GetTaskDescription(taskID)))
        return;
    CancelTask(taskID);
}

// Shared path for one task, without confirmation; destroy chooses between the two requests, and
// status is the state shown meanwhile.
void TaskListWidget::MarkAndSend(const Uuid& taskID, int status, bool destroy) {
    const int row = FindTask(taskID);
    if (!m_commands || row < 0) return;
    const Uuid sessionID = SessionAt(row);
    // Tested before the row is marked: otherwise the row would show Cancelling or Deleting with no
    // request behind it.
    if (!m_commands->HasSession(sessionID)) return;
    SetTaskStatus(taskID, status);
    if (destroy)
        m_commands->DestroyTask(sessionID, taskID);
    else
        m_commands->CancelTask(sessionID, taskID);
}

// Works in two passes: the first confirms, marks and groups the tasks, the second sends. Tasks 1,
// 2 and 3 in sessions S, T and S become two requests, {1, 3} for S and {2} for T.
void TaskListWidget::MarkAndSendGrouped(const std::vector<Uuid>& taskIDs, int status,
                                        bool destroy) {
    if (!m_commands) return;
    // One request per session, sessions in id order, ids in the order they were marked.
    std::map<Uuid, std::vector<Uuid>> groups;
    for (const Uuid& taskID : taskIDs) {
        const int row = FindTask(taskID);
        if (row < 0) continue;
        // A refusal leaves out this task only; the loop goes on with the rest.
        if (IsRunningState(StatusAt(row)) && !ConfirmCancelRender(GetTaskDescriptionAt(row)))
            continue;
        // The confirmation box runs an event loop: the row may have moved or gone meanwhile.
        const int current = FindTask(taskID);
        if (current < 0 || !m_commands) continue;
        // Read from the row found after the confirmation, since the earlier number may now belong
        // to another task.
        const Uuid sessionID = SessionAt(current);
        if (!m_commands->HasSession(sessionID)) continue;
        SetTaskStatus(taskID, status);
        groups[sessionID].push_back(taskID);
    }
    // Tasks refused, gone or without a session never entered a group, so no request carries an
    // empty list.
    for (const auto& [sessionID, ids] : groups) {
        if (!m_commands) return;
        if (destroy)
            m_commands->DestroyTasks(sessionID, ids);
        else
            m_commands->CancelTasks(sessionID, ids);
    }
}

void TaskListWidget::CancelTask(const Uuid& taskID) {
    MarkAndSend(taskID, Cancelling, false);
}

void TaskListWidget::DeleteTask(const Uuid& taskID) {
    MarkAndSend(taskID, Deleting, true);
}

void TaskListWidget::CancelTasks(const std::vector<Uuid>& taskIDs) {
    MarkAndSendGrouped(taskIDs, Cancelling, false);
}

void TaskListWidget::DeleteTasks(const std::vector<Uuid>& taskIDs) {
    MarkAndSendGrouped(taskIDs, Deleting, true);
}

void TaskListWidget::OnClearButtonClicked() {
    // One destroy request per cleared task, as before; the rows then leave in one pass. The
    // local Deleting mark is skipped: the row is gone before the table repaints anyway.
    std::vector<int> cleared;
    // Rows are only collected here. Nothing is removed until the requests are sent, so the
    // collected row numbers stay valid in the next loop.
    for (int row = 0; row < m_tableWidget->rowCount(); ++row) {
        const int status = StatusAt(row);
        const bool ended = status == Cancelled || status == Finished || status == Failed;
        // With highlighting on, only the user's own rows are cleared; without it, ended tasks of
        // all owners are.
        const bool mine = m_highlightMode == NoHighlight || IsOwnRow(row);
        if (ended && mine) cleared.push_back(row);
    }
    for (int row : cleared) {
        // Leaves the loop, not the method: the rows are still removed locally when there is no
        // connection. A row whose session is gone is likewise removed without a request.
        if (!m_commands) break;
        const Uuid sessionID = SessionAt(row);
        if (m_commands->HasSession(sessionID))
            m_commands->DestroyTask(sessionID, m_rowIndex.IdAt(row));
    }
    RemoveRows(cleared);
    // The table may now be empty, which turns the clear button off.
    UpdateButtons();
}

}  // namespace fhnr

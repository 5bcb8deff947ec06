// The task table: rows, display states, colours, column visibility and selection.
// The button bar and the task commands are in TaskListCommands.cpp.
//
// Row look-up goes through m_rowIndex (TaskRowIndex), which mirrors the table's rows: per-task
// events (status, progress, agent, times) are one hash look-up plus one cell change.
#include "NetWidgets/TaskListWidget.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTime>
#include <QTimer>
#include <algorithm>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "NetWidgets/ColumnWidth.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/ProgressViewDelegate.h"
#include "NetWidgets/TableItems.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TranslationLoader.h"

namespace fhnr {
namespace {

// Keeps one table row per task and applies events to it: the task's ID is looked up to a row, the
// cell is changed, and the lowest changed row number is noted. Table and row index are separate
// structures, so a method that inserts, removes or swaps rows has to update both, the table first.
// Batches may nest; they hold back painting of the viewport, and the outermost end lays out the
// rows, repaints if a change can be seen, refreshes stale buttons and considers trimming the heap.
// Two filters, excluded statuses and own tasks only, decide which tasks get a row. Selection
// changes leave the widget as signals carrying a task ID.
constexpr int kDefaultRowHeight = 25;
constexpr int kNarrowColumnWidth = 100;
constexpr int kWideColumnWidth = 150;
// The render time constants are 32-bit to match the quint32 durations they divide; the minute
// constant is 64-bit because it divides milliseconds since the epoch.
constexpr quint32 kMsPerSecond = 1000;
constexpr quint32 kMsPerHour = 3600000;
constexpr qint64 kMsPerMinute = 60000;
constexpr quint32 kHoursPerDay = 24;

// A big list's rows are many small heap blocks; once this many rows have gone, the freed
// blocks are handed back to the system (the allocator keeps them otherwise).
constexpr int kRowsRemovedBeforeHeapTrim = 2000;

// ColourRow picks one of these two pairs per row: pale yellow with black text for the current
// user's tasks, grey on grey for the rest.
const QColor kOwnBackground(255, 255, 218);
const QColor kOwnText(0, 0, 0);
const QColor kOtherBackground(228, 228, 228);
const QColor kOtherText(128, 128, 128);

}  // namespace

// The table is built from m_fixedHiddenColumns, so that member must be filled before CreateTable
// runs. The excluded-status bits start all false, one per status, so no status is filtered until
// ExcludeStatus is called. The timer is only prepared here, not started.
TaskListWidget::TaskListWidget(bool finishedList, QWidget* parent,
                               std::vector<int> fixedHiddenColumns)
    : QWidget(parent),
      m_finishedList(finishedList),
      m_fixedHiddenColumns(std::move(fixedHiddenColumns)),
      m_excludedStatuses(StatusCount, false) {
    // The icons live in this static library's resources; a program that builds a list
    // before loading its translations still gets them.
    RegisterWidgetResources();
    CreateTable();
    CreateButtons();
    m_buttonTimer = new QTimer(this);
    m_buttonTimer->setInterval(kButtonTimerIntervalMs);
    connect(m_buttonTimer, &QTimer::timeout, this, &TaskListWidget::UpdateButtons);
}

TaskListWidget::~TaskListWidget() = default;

// The order matters: the labels must exist before CreateHeaderMenu makes an action from each, and
// those actions must exist before hideColumn can untick them.
void TaskListWidget::CreateTable() {
    m_tableWidget = new TableWidget(this);
    m_tableWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tableWidget->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tableWidget->setCornerButtonEnabled(false);
    m_tableWidget->setColumnCount(ColumnCount);
    m_tableWidget->horizontalHeader()->setStretchLastSection(true);
    // With this policy the right-click menu consists of the widget's own actions, which is how the
    // actions passed to AddTableActions appear in it.
    m_tableWidget->setContextMenuPolicy(Qt::ActionsContextMenu);
    m_tableWidget->verticalHeader()->hide();

    // A label's position is its column number; the header menu and GetVisibleColumns both count on
    // that, so this list must follow the column order used for the cells in AddTask.
    m_headerLabels = QStringList{tr("User"),
                                 tr("Computer"),
                                 tr("Description"),
                                 QStringLiteral("Task ID"),
                                 QStringLiteral("Session ID"),
                                 tr("Agent"),
                                 tr("Status"),
                                 tr("Progress"),
                                 tr("Render Information"),
                                 tr("Destination")};
    m_tableWidget->setHorizontalHeaderLabels(m_headerLabels);
    m_tableWidget->setColumnWidth(UserColumn, kNarrowColumnWidth);
    m_tableWidget->setColumnWidth(ComputerColumn, kNarrowColumnWidth);
    m_tableWidget->setColumnWidth(DescriptionColumn, kNarrowColumnWidth);
    m_tableWidget->setColumnWidth(TaskIDColumn, kWideColumnWidth);
    m_tableWidget->setColumnWidth(SessionIDColumn, kWideColumnWidth);
    m_tableWidget->setColumnWidth(RenderInformationColumn, kWideColumnWidth);
    // The width is fitted to the words of all statuses rather than to present rows, as the table
    // is still empty here and a row's status changes later.
    QStringList statusWords;
    for (int status = 0; status < StatusCount; ++status)
        statusWords << StatusTableWidgetItem::StatusText(status);
    FitColumnToTexts(m_tableWidget, StatusColumn, statusWords);

    CreateHeaderMenu();

    // Hides the column and unticks its menu entry together so that the two agree. setChecked()
    // does not emit triggered(), so HeaderActionTriggered is not run by this.
    auto hideColumn = [this](int column) {
        m_tableWidget->setColumnHidden(column, true);
        m_headerActions.at(column)->setChecked(false);
    };
    hideColumn(TaskIDColumn);
    hideColumn(SessionIDColumn);
    for (int column : m_fixedHiddenColumns) {
        // The list comes from the caller, and a number outside the columns would index past the
        // end of m_headerActions.
        if (column >= 0 && column < ColumnCount) hideColumn(column);
    }
    // These two columns are only hidden at the start. Unless they are also in
    // m_fixedHiddenColumns, their menu entries stay visible and the user can turn them on.
    if (ApplicationName().contains(QLatin1String("agent"), Qt::CaseInsensitive)) {
        hideColumn(AgentColumn);
        hideColumn(RenderInformationColumn);
    }

    m_tableWidget->verticalHeader()->setDefaultSectionSize(kDefaultRowHeight);
    m_tableWidget->horizontalHeader()->setSectionsClickable(false);
    m_tableWidget->setItemDelegate(new ProgressViewDelegate(m_tableWidget));

    connect(m_tableWidget, &QTableWidget::itemSelectionChanged, this,
            &TaskListWidget::OnItemSelectionChanged);
    connect(m_tableWidget, &QTableWidget::doubleClicked, this,
            &TaskListWidget::OnItemDoubleClicked);
}

// Makes one checkable entry per column, ticked because no column has been hidden yet when
// CreateTable calls this.
void TaskListWidget::CreateHeaderMenu() {
    QHeaderView* header = m_tableWidget->horizontalHeader();
    header->setContextMenuPolicy(Qt::ActionsContextMenu);
    for (int column = 0; column < m_headerLabels.size(); ++column) {
        auto* action = new QAction(m_headerLabels.at(column), header);
        action->setCheckable(true);
        action->setChecked(true);
        // HeaderActionTriggered serves all entries and reads this number back to learn which
        // column was meant.
        action->setData(int(m_headerLabels.indexOf(m_headerLabels.at(column))));
        header->addAction(action);
        connect(action, &QAction::triggered, this, &TaskListWidget::HeaderActionTriggered);
        const bool fixed = std::find(m_fixedHiddenColumns.begin(), m_fixedHiddenColumns.end(),
                                     column) != m_fixedHiddenColumns.end();
        // The entry of a fixed column is made invisible rather than left out, so that an index
        // into m_headerActions remains a column number.
        if (fixed) action->setVisible(false);
        m_headerActions.append(action);
    }
}

QAction* TaskListWidget::HeaderAction(int column) const {
    return (column >= 0 && column < m_headerActions.size()) ? m_headerActions.at(column) : nullptr;
}

// ---------------------------------------------------------------- owner text

QString TaskListWidget::UserFromOwner(const QString& owner) {
    // The user is the part before the first '@': "user1@pc7" gives "user1", and an owner that
    // starts with '@' gives an empty name. The placeholder is for owners without any '@'.
    const int at = owner.indexOf(QLatin1Char('@'));
    if (at < 0) return tr("<User unknown>");
    return owner.left(at);
}

QString TaskListWidget::ComputerFromOwner(const QString& owner) {
    // The colon is tested first and wins over '@': "user1@host:pc7" gives "pc7", while "user1@pc7"
    // falls through to the next line and also gives "pc7". Text after a second separator is
    // dropped.
    if (owner.contains(QLatin1Char(':'))) return owner.section(QLatin1Char(':'), 1, 1);
    if (owner.contains(QLatin1Char('@'))) return owner.section(QLatin1Char('@'), 1, 1);
    return tr("<Computer unknown>");
}

QString TaskListWidget::FormatRenderTime(quint32 renderTimeMs) {
    // Integer division drops part seconds. For 3,725,000 ms the hours are 1, the minutes 62 % 60 =
    // 2 and the seconds 3725 % 60 = 5, giving "01:02:05". 90,000,000 ms gives "25:00:00", since
    // hours do not wrap into days.
    const quint32 hours = renderTimeMs / kMsPerHour;
    const quint32 minutes = (renderTimeMs / (60 * kMsPerSecond)) % 60;
    const quint32 seconds = (renderTimeMs / kMsPerSecond) % 60;
    // Below a day the hours are two digits as in "hh"; from a day on the whole count shows.
    const QString hourText = hours < kHoursPerDay
                                 ? QStringLiteral("%1").arg(hours, 2, 10, QLatin1Char('0'))
                                 : QString::number(hours);
    return QStringLiteral("%1:%2:%3")
        .arg(hourText)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}

// ---------------------------------------------------------------- row bookkeeping

int TaskListWidget::FindTask(const Uuid& taskID) const {
    // Callers take a negative result to mean that the task has no row, and must test for it before
    // using the row.
    return m_rowIndex.Find(taskID);
}

int TaskListWidget::GetTaskCount() const {
    return m_tableWidget->rowCount();
}

QTableWidgetItem* TaskListWidget::Cell(const Uuid& taskID, int column) const {
    const int row = FindTask(taskID);
    return row < 0 ? nullptr : m_tableWidget->item(row, column);
}

// Like Cell, but also marks the row as changed so that a running batch knows to repaint. Use it
// when the drawn text will change; a mere tool tip change can go through Cell.
QTableWidgetItem* TaskListWidget::EditCell(const Uuid& taskID, int column) {
    const int row = FindTask(taskID);
    if (row < 0) return nullptr;
    NoteRowChanged(row);
    return m_tableWidget->item(row, column);
}

// The lowest row is enough to remember, because inserting or removing a row shifts the ones below
// it. BeginBatch resets the value, so within a batch this must be called after it.
void TaskListWidget::NoteRowChanged(int row) {
    m_firstChangedRow = std::min(m_firstChangedRow, row);
}

// The cast relies on AddTask putting a StatusTableWidgetItem in this column. A row out of range or
// without a cell reads as Unknown.
int TaskListWidget::StatusAt(int row) const {
    const auto* item =
        static_cast<const StatusTableWidgetItem*>(m_tableWidget->item(row, StatusColumn));
    return item ? item->GetStatus() : Unknown;
}

// Reads the ID from the cell, not from m_rowIndex, so it stays right while the table is removing
// rows and the index has not caught up. A missing cell gives a default Uuid.
Uuid TaskListWidget::TaskAt(int row) const {
    const auto* item =
        static_cast<const UuidTableWidgetItem*>(m_tableWidget->item(row, TaskIDColumn));
    return item ? item->GetUuid() : Uuid();
}

Uuid TaskListWidget::SessionAt(int row) const {
    const auto* item =
        static_cast<const UuidTableWidgetItem*>(m_tableWidget->item(row, SessionIDColumn));
    return item ? item->GetUuid() : Uuid();
}

// Does not refresh the buttons; RemoveTask and SetTaskStatus do that after calling it.
void TaskListWidget::RemoveRow(int row) {
    NoteRowChanged(row);
    // The table first: it reports the selection change while the row is still there, and the
    // index must still match it then.
    m_tableWidget->removeRow(row);
    m_rowIndex.Remove(row);
    NoteRowsRemoved(1);
}

// The rows must be in ascending order without duplicates: the first is taken as the lowest, and
// runs are found by comparing neighbours. Sort the result of GetSelectedRows before passing it
// here, as it follows selection order.
void TaskListWidget::RemoveRows(const std::vector<int>& rows) {
    if (rows.empty()) return;
    BeginBatch();
    NoteRowChanged(rows.front());
    // Bottom up, one model call per run of adjacent rows, so that no row moves twice.
    QAbstractItemModel* model = m_tableWidget->model();
    std::size_t end = rows.size();
    while (end > 0) {
        // For rows 2, 3, 4 and 8 the first pass finds a run of one and removes row 8; the second
        // walks back from 4 to 2 and removes three rows starting at 2. The lower row numbers are
        // still valid because only rows below them have gone.
        std::size_t begin = end - 1;
        while (begin > 0 && rows[begin - 1] == rows[begin] - 1) --begin;
        model->removeRows(rows[begin], int(end - begin));
        end = begin;
    }
    // The index still has its old numbering at this point, so it can be given the same row numbers
    // that the table was given.
    m_rowIndex.RemoveRows(rows);
    // Only counted here, since the heap trim cannot happen inside a batch; EndBatch makes the
    // check.
    m_rowsRemovedSinceTrim += int(rows.size());
    m_buttonsStale = true;
    EndBatch();
}

bool TaskListWidget::ChangedRowsInView() const {
    // The maximum is the value set by BeginBatch and means that no row was noted since.
    if (m_firstChangedRow == std::numeric_limits<int>::max()) return false;
    // Only the bottom edge is compared. If the last visible row is 20, a first change at row 35
    // needs no repaint, but one at row 12 does; so does one above the visible part, as later
    // changed rows may be in view.
    const int lastInView = m_tableWidget->rowAt(m_tableWidget->viewport()->height() - 1);
    return lastInView < 0 || m_firstChangedRow <= lastInView;  // < 0: the page is not full
}

void TaskListWidget::NoteRowsRemoved(int count) {
    // The count adds up over several removals: 1,500 rows removed with 600 left does nothing yet,
    // and removing those 600 brings it to 2,100 with an empty table, which trims. Inside a batch
    // the check waits for EndBatch, which calls this with 0.
    m_rowsRemovedSinceTrim += count;
    // Only once the list has emptied: a list that is still busy would soon ask for the
    // memory again.
    if (m_batchDepth > 0 || m_tableWidget->rowCount() > 0 ||
        m_rowsRemovedSinceTrim < kRowsRemovedBeforeHeapTrim)
        return;
    m_rowsRemovedSinceTrim = 0;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Needs a matching EndBatch. Inner calls only raise the depth; the outermost one records the row
// count and scroll position that EndBatch compares against.
void TaskListWidget::BeginBatch() {
    if (m_batchDepth++ > 0) return;
    m_rowCountAtBatchStart = m_tableWidget->rowCount();
    m_scrollAtBatchStart = m_tableWidget->verticalScrollBar()->value();
    m_firstChangedRow = std::numeric_limits<int>::max();
    // Only this one flag, set and later restored directly: setUpdatesEnabled() would also
    // mark the viewport as disabled on purpose (kept so by container switches such as a tab
    // change), and re-enabling through it repaints the whole viewport every frame.
    QWidget* viewport = m_tableWidget->viewport();
    // If the viewport was already disabled by someone else, the batch leaves it alone and EndBatch
    // does not enable it either.
    m_viewportHeld = viewport->updatesEnabled();
    if (m_viewportHeld) viewport->setAttribute(Qt::WA_UpdatesDisabled, true);
}

void TaskListWidget::EndBatch() {
    // Inner ends just lower the depth, and a call without a matching BeginBatch is ignored.
    if (m_batchDepth == 0 || --m_batchDepth > 0) return;
    QWidget* viewport = m_tableWidget->viewport();
    // Lay the rows out now, once, while the viewport still ignores the full repaint that a
    // new row count asks for.
    if (m_tableWidget->rowCount() != m_rowCountAtBatchStart) m_tableWidget->doItemsLayout();
    // Must come before the update() below, which Qt ignores while the widget's updates are
    // disabled.
    if (m_viewportHeld) viewport->setAttribute(Qt::WA_UpdatesDisabled, false);
    // A moved scroll position calls for a repaint even if the changed rows lie below the view,
    // because different rows are now showing.
    if (ChangedRowsInView() || m_tableWidget->verticalScrollBar()->value() != m_scrollAtBatchStart)
        viewport->update();
    // One refresh stands for all the changes in the batch. The flag is cleared first, and the
    // depth is already zero here.
    if (m_buttonsStale) {
        m_buttonsStale = false;
        UpdateButtons();
    }
    NoteRowsRemoved(0);
}

// ---------------------------------------------------------------- rows

void TaskListWidget::AddTask(const Uuid& taskID, const Uuid& sessionID, const QString& description,
                             const QString& destination, const QString& owner, int status,
                             int row) {
    // A task that a filter rejects is dropped silently. The range test guards testBit(), and a
    // status outside the known range passes the filter.
    if (status >= 0 && status < StatusCount && m_excludedStatuses.testBit(status)) return;
    if (m_highlightMode == OwnTasksOnly && owner.compare(m_currentUser, Qt::CaseInsensitive) != 0)
        return;

    auto* statusItem = new StatusTableWidgetItem(status);
    statusItem->setTextAlignment(Qt::AlignCenter);
    auto* userItem = new QTableWidgetItem(UserFromOwner(owner));
    // The visible text holds only the user part, so the full owner string is kept beside it;
    // GetTaskOwnerAt and the own-row comparison read it from here.
    userItem->setData(Qt::UserRole, owner);
    // The cells are in column order. Agent, progress and render information start as empty items
    // rather than missing ones, because the setters for them do nothing when a cell does not
    // exist.
    QTableWidgetItem* cells[ColumnCount] = {
        userItem,
        new QTableWidgetItem(ComputerFromOwner(owner)),
        new QTableWidgetItem(description),
        new UuidTableWidgetItem(taskID),
        new UuidTableWidgetItem(sessionID),
        new QTableWidgetItem(),
        statusItem,
        new QTableWidgetItem(),
        new QTableWidgetItem(),
        new QTableWidgetItem(destination),
    };

    const int rowCount = m_tableWidget->rowCount();
    // A negative row or one past the end means append; a row equal to the count does the same.
    if (row < 0 || row > rowCount) row = rowCount;
    NoteRowChanged(row);
    m_tableWidget->insertRow(row);
    for (int column = 0; column < ColumnCount; ++column)
        m_tableWidget->setItem(row, column, cells[column]);
    m_rowIndex.Insert(row, taskID);

    // Has to follow the setItem() calls, since ColourRow reads the owner from the user cell and
    // colours only cells that exist.
    if (m_highlightMode != NoHighlight) ColourRow(row);
    UpdateButtons();
}

void TaskListWidget::RemoveTask(const Uuid& taskID) {
    const int row = FindTask(taskID);
    if (row >= 0) {
        RemoveRow(row);
        UpdateButtons();
    }
}

// Returns -1 if the task has no row, otherwise 0, even when the new status is excluded and the row
// is removed. With Finished excluded, a task therefore leaves the list as soon as it finishes.
int TaskListWidget::SetTaskStatus(const Uuid& taskID, int status) {
    const int row = FindTask(taskID);
    if (row < 0) return -1;
    if (status >= 0 && status < StatusCount && m_excludedStatuses.testBit(status)) {
        RemoveRow(row);
        UpdateButtons();
        return 0;
    }
    NoteRowChanged(row);
    auto* item = static_cast<StatusTableWidgetItem*>(m_tableWidget->item(row, StatusColumn));
    if (item) item->SetStatus(status);
    UpdateButtons();
    // Progress is shown only while rendering; clearing the text keeps the last value from staying
    // behind in a task that has ended or gone back to waiting.
    if (status != Rendering) {
        if (QTableWidgetItem* progress = m_tableWidget->item(row, ProgressColumn))
            progress->setText(QString());
    }
    return 0;
}

void TaskListWidget::SetTaskProgress(const Uuid& taskID, int progress) {
    const int row = FindTask(taskID);
    QTableWidgetItem* item = row < 0 ? nullptr : m_tableWidget->item(row, ProgressColumn);
    if (!item) return;
    // A report that repeats the drawn value changes only the tool tip: no repaint for it.
    const QString text = QString::number(progress);
    // A cleared cell differs from any number, so the first report is drawn even when it is 0.
    if (item->text() != text) {
        NoteRowChanged(row);
        item->setText(text);
    }
    SetTaskLastUpdate(taskID);
}

void TaskListWidget::SetTaskLastUpdate(const Uuid& taskID) {
    if (QTableWidgetItem* item = Cell(taskID, StatusColumn)) item->setToolTip(LastUpdateText());
}

QString TaskListWidget::LastUpdateText() {
    // The text shows minutes: during a burst of progress reports it is made once a minute
    // instead of once per report (the local time look-up is the costly part).
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Division gives one number per minute: 125,000 and 179,999 ms both give 2, and 180,000 gives
    // 3. The test is for difference, not for a later minute, so the text is also renewed if the
    // clock is set back.
    const qint64 minute = now / kMsPerMinute;
    if (minute != m_lastUpdateMinute) {
        m_lastUpdateMinute = minute;
        m_lastUpdateText = tr("Last Update: ") + QDateTime::fromMSecsSinceEpoch(now).toString(
                                                     QStringLiteral("dd/MM/yy hh:mmap"));
    }
    return m_lastUpdateText;
}

void TaskListWidget::SetTaskWarning(const Uuid& taskID, int warningLevel) {
    if (QTableWidgetItem* item = Cell(taskID, StatusColumn))
        item->setData(Qt::UserRole, warningLevel);
}

void TaskListWidget::SetTaskAgent(const Uuid& taskID, const QString& agentName) {
    // The upper-case form is what is stored, so GetTaskAgent returns that and not the name as it
    // was passed in.
    if (QTableWidgetItem* item = EditCell(taskID, AgentColumn)) item->setText(agentName.toUpper());
}

// Start time, render time and error all write to the same cell, so the latest of the three calls
// decides what it shows.
void TaskListWidget::SetTaskStartTime(const Uuid& taskID, const QDateTime& startTime) {
    if (QTableWidgetItem* item = EditCell(taskID, RenderInformationColumn))
        item->setText(
            tr("Render Started: %0").arg(startTime.toString(QStringLiteral("dd/MM/yy hh:mm:ss"))));
}

void TaskListWidget::SetTaskRenderTime(const Uuid& taskID, quint32 renderTimeMs) {
    if (QTableWidgetItem* item = EditCell(taskID, RenderInformationColumn))
        item->setText(tr("Render Time: ") + FormatRenderTime(renderTimeMs));
}

void TaskListWidget::SetTaskError(const Uuid& taskID, quint32 errorCode,
                                  const QString& errorMessage) {
    if (QTableWidgetItem* item = EditCell(taskID, RenderInformationColumn)) {
        // The code is padded to eight hex digits, so 10 becomes "0000000A". The upper-casing
        // covers the digits only and leaves the message as it came.
        const QString text = tr("Error Code ") +
                             QStringLiteral("%1").arg(errorCode, 8, 16, QLatin1Char('0')).toUpper() +
                             QStringLiteral(" : ") + errorMessage;
        item->setText(text);
        // The column is narrower than most messages: the tool tip shows the whole text.
        item->setToolTip(text);
    }
}

void TaskListWidget::SwapTaskRows(const Uuid& taskID1, const Uuid& taskID2) {
    const int row1 = FindTask(taskID1);
    const int row2 = FindTask(taskID2);
    if (row1 < 0 || row2 < 0) return;
    SwapRows(row1, row2);
    UpdateButtons();
}

void TaskListWidget::SwapRows(int row1, int row2) {
    // The batch holds repaints and the button refresh until both rows are complete again.
    BeginBatch();
    NoteRowChanged(std::min(row1, row2));
    QTableWidgetItem* first[ColumnCount];
    QTableWidgetItem* second[ColumnCount];
    for (int column = 0; column < ColumnCount; ++column) {
        // takeItem() hands over the cell without deleting it. Setting an item straight onto an
        // occupied cell would delete the one there, so both rows are emptied before either is
        // filled.
        first[column] = m_tableWidget->takeItem(row1, column);
        second[column] = m_tableWidget->takeItem(row2, column);
    }
    for (int column = 0; column < ColumnCount; ++column) {
        m_tableWidget->setItem(row1, column, second[column]);
        m_tableWidget->setItem(row2, column, first[column]);
    }
    m_rowIndex.Swap(row1, row2);
    // The first row's items now sit in row2, so the current row follows the task that was moved
    // from row1. The index is swapped before this because changing the current item can emit a
    // selection change.
    m_tableWidget->setCurrentItem(first[UserColumn]);
    // A pending delayed refresh is not needed, as the stale flag makes the end of the batch
    // refresh the buttons.
    m_buttonTimer->stop();
    m_buttonsStale = true;
    EndBatch();
}

Uuid TaskListWidget::GetTaskIDAt(int row) const {
    return m_rowIndex.IdAt(row);
}

int TaskListWidget::GetTaskStatusAt(int row) const {
    return StatusAt(row);
}

QString TaskListWidget::GetTaskOwnerAt(int row) const {
    const QTableWidgetItem* item = m_tableWidget->item(row, UserColumn);
    return item ? item->data(Qt::UserRole).toString() : QString();
}

QString TaskListWidget::GetTaskDescriptionAt(int row) const {
    const QTableWidgetItem* item = m_tableWidget->item(row, DescriptionColumn);
    return item ? item->text() : QString();
}

// An empty cell reads as 0, so this cannot tell a task without progress from one at 0;
// GetTaskProgress returns the text and can.
int TaskListWidget::GetTaskProgressAt(int row) const {
    const QTableWidgetItem* item = m_tableWidget->item(row, ProgressColumn);
    return item ? item->text().toInt() : 0;
}

// ---------------------------------------------------------------- ITaskList

Uuid TaskListWidget::GetTaskSessionID(const Uuid& taskID) const {
    const int row = FindTask(taskID);
    return row < 0 ? Uuid() : SessionAt(row);
}

QString TaskListWidget::GetTaskDescription(const Uuid& taskID) const {
    const QTableWidgetItem* item = Cell(taskID, DescriptionColumn);
    return item ? item->text() : QString();
}

int TaskListWidget::GetTaskStatus(const Uuid& taskID) const {
    const int row = FindTask(taskID);
    return row < 0 ? int(Unknown) : StatusAt(row);
}

QString TaskListWidget::GetTaskDestination(const Uuid& taskID) const {
    const QTableWidgetItem* item = Cell(taskID, DestinationColumn);
    return item ? item->text() : QString();
}

QString TaskListWidget::GetTaskOwner(const Uuid& taskID) const {
    const int row = FindTask(taskID);
    return row < 0 ? QString() : GetTaskOwnerAt(row);
}

QString TaskListWidget::GetTaskProgress(const Uuid& taskID) const {
    const QTableWidgetItem* item = Cell(taskID, ProgressColumn);
    return item ? item->text() : QString();
}

QString TaskListWidget::GetTaskAgent(const Uuid& taskID) const {
    const QTableWidgetItem* item = Cell(taskID, AgentColumn);
    return item ? item->text() : QString();
}

// ---------------------------------------------------------------- colours and columns

bool TaskListWidget::IsOwnRow(int row) const {
    // The whole owner string is compared, computer part included, with case ignored.
    return GetTaskOwnerAt(row).compare(m_currentUser, Qt::CaseInsensitive) == 0;
}

void TaskListWidget::ColourRow(int row) {
    const bool own = IsOwnRow(row);
    const QBrush background(own ? kOwnBackground : kOtherBackground);
    const QBrush text(own ? kOwnText : kOtherText);
    for (int column = 0; column < ColumnCount; ++column) {
        if (QTableWidgetItem* item = m_tableWidget->item(row, column)) {
            item->setBackground(background);
            item->setForeground(text);
        }
    }
}

void TaskListWidget::ClearRowColours(int row) {
    for (int column = 0; column < ColumnCount; ++column) {
        if (QTableWidgetItem* item = m_tableWidget->item(row, column)) {
            // An invalid QVariant takes the colour away altogether, so the view falls back to its
            // palette instead of drawing a fixed colour.
            item->setData(Qt::BackgroundRole, QVariant());
            item->setData(Qt::ForegroundRole, QVariant());
        }
    }
}

// Recolours the rows already present but removes none: OwnTasksOnly keeps other users' tasks out
// only as they are added.
void TaskListWidget::SetHighlightMode(int mode) {
    if (mode == m_highlightMode) return;
    m_highlightMode = mode;
    BeginBatch();
    NoteRowChanged(0);
    for (int row = 0; row < m_tableWidget->rowCount(); ++row) {
        if (mode == NoHighlight)
            ClearRowColours(row);
        else
            ColourRow(row);
    }
    EndBatch();
}

// Affects tasks added or changed from now on; rows that already have this status stay until their
// next status change.
void TaskListWidget::ExcludeStatus(int status) {
    if (status < 0 || status >= StatusCount) return;
    m_excludedStatuses.setBit(status);
    // Tested after each call, so the three end states can be excluded in any order, and the clear
    // button goes when the last of them is set.
    if (m_excludedStatuses.testBit(Finished) && m_excludedStatuses.testBit(Cancelled) &&
        m_excludedStatuses.testBit(Failed)) {
        constexpr int kMargin = 9;
        m_clearButton->hide();
        m_mainLayout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    }
}

// The caller owns the returned array and must delete it. A set bit means that the column is
// visible.
QBitArray* TaskListWidget::GetVisibleColumns() const {
    auto* bits = new QBitArray(m_headerLabels.size());
    for (int column = 0; column < m_headerLabels.size(); ++column)
        bits->setBit(column, !m_tableWidget->isColumnHidden(column));
    return bits;
}

void TaskListWidget::SetColumnHidden(int column, bool hidden) {
    if (column < 0 || column >= ColumnCount) return;
    const bool fixed = std::find(m_fixedHiddenColumns.begin(), m_fixedHiddenColumns.end(),
                                 column) != m_fixedHiddenColumns.end();
    // A fixed column can be hidden again but not shown, matching its missing menu entry.
    if (!hidden && fixed) return;
    m_tableWidget->setColumnHidden(column, hidden);
    m_headerActions.at(column)->setChecked(!hidden);
}

void TaskListWidget::HeaderActionTriggered() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action) return;
    const int column = action->data().toInt();
    // Qt has already switched the tick when triggered() arrives, so the checked state is the one
    // the user wants.
    if (action->isChecked()) {
        m_tableWidget->showColumn(column);
        return;
    }
    // Counted before hiding, so the column in question is included. If it is the only one left,
    // its tick is put back and the table keeps one column.
    int visible = 0;
    for (int c = 0; c < ColumnCount; ++c) visible += m_tableWidget->isColumnHidden(c) ? 0 : 1;
    if (visible > 1)
        m_tableWidget->hideColumn(column);
    else
        action->setChecked(true);
}

void TaskListWidget::AddTableActions(const QList<QAction*>& actions) {
    m_tableWidget->addActions(actions);
}

// ---------------------------------------------------------------- selection

int TaskListWidget::GetSelectedItemCount() const {
    // Counts cells, not rows, so a single selected row counts several times. Use GetSelectedRows
    // for the number of tasks.
    return m_tableWidget->selectedItems().size();
}

QList<int> TaskListWidget::GetSelectedRows() const {
    // Walks the selection ranges instead of expanding every selected cell, in the order
    // the table's selection lists them.
    QList<int> rows;
    // Ranges can share rows: ranges 2 to 4 and 4 to 5 must give 2, 3, 4, 5, with row 4 once.
    QSet<int> seen;
    const QItemSelection selection = m_tableWidget->selectionModel()->selection();
    for (const QItemSelectionRange& range : selection) {
        for (int row = range.top(); row <= range.bottom(); ++row) {
            if (!seen.contains(row)) {
                seen.insert(row);
                rows.append(row);
            }
        }
    }
    return rows;
}

// The selection and the Task ID cells come from the same model, so they agree even while the
// table is removing rows (the selection changes before a removed row is gone).
std::vector<Uuid> TaskListWidget::GetSelectedTaskIDs() const {
    std::vector<Uuid> ids;
    for (int row : GetSelectedRows()) {
        // A row without an ID cell is skipped, since TaskAt would add a default Uuid for it.
        if (m_tableWidget->item(row, TaskIDColumn)) ids.push_back(TaskAt(row));
    }
    return ids;
}

void TaskListWidget::OnItemSelectionChanged() {
    const QList<int> rows = GetSelectedRows();
    // No selection and a selection of several rows are reported alike, as NoTasksSelected.
    if (rows.size() == 1)
        emit TaskSelected(TaskAt(rows.first()));
    else
        emit NoTasksSelected();
}

void TaskListWidget::OnItemDoubleClicked(const QModelIndex&) {
    // Acts on the selection rather than on the clicked cell, so nothing is emitted while several
    // rows are selected.
    const QList<int> rows = GetSelectedRows();
    if (rows.size() == 1) emit TaskDoubleClicked(TaskAt(rows.first()));
}

void TaskListWidget::Clear() {
    // Taken before the table is emptied, because NoteRowsRemoved needs the old count and must run
    // when the table is already empty for the trim to be possible.
    const int rows = m_tableWidget->rowCount();
    NoteRowChanged(0);
    m_tableWidget->setRowCount(0);
    m_rowIndex.Clear();
    UpdateButtons();
    NoteRowsRemoved(rows);
}

// Replaces whichever command sink was in place, including one given to SetCommandSink; a null
// connection leaves the widget without a sink.
void TaskListWidget::SetConnection(Connection* connection) {
    m_connection = connection;
    m_commands.reset(connection ? new ConnectionCommandSink(connection) : nullptr);
}

// Takes ownership and destroys the previous sink. m_connection is left as it was.
void TaskListWidget::SetCommandSink(std::unique_ptr<TaskCommandSink> sink) {
    m_commands = std::move(sink);
}

}  // namespace fhnr

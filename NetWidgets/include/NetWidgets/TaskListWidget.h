// fhnr::TaskListWidget: a table of render tasks, one row per task, with a button bar.
//
// The owner feeds the list (the console's event dispatcher, the agent's task listener);
// the list never asks the server about tasks. Its task commands (cancel, delete, pause,
// resume, move) go to the server through the connection given with SetConnection, after
// marking the row with a local "in progress" state; the final state arrives later as an
// event through the owner. Rows are found through a hash from task id to row, so per-task
// events cost the same for any table size.
//
// Bursts. An owner that applies many events at once brackets them with BeginBatch/EndBatch:
// the table does not repaint and the buttons are not recomputed until the batch ends. Clear
// and Clear completed remove their rows in one pass; after many rows have gone, the freed
// heap is handed back to the system.
//
// GUI thread only. The connection is not owned; the owner clears it (SetConnection(nullptr))
// before deleting it. Child widgets (table, buttons, delegate, actions) belong to the widget.
#pragma once

#include <QBitArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QVector>
#include <QWidget>
#include <memory>
#include <vector>

#include "NetWidgets/ITaskList.h"
#include "NetWidgets/TaskCommandSink.h"
#include "NetWidgets/TaskRowIndex.h"
#include "fhnr/Uuid.h"

class QAction;
class QBoxLayout;
class QHBoxLayout;
class QPushButton;
class QTimer;
class QTableWidgetItem;

namespace fhnr {

class Connection;
class TableWidget;

class TaskListWidget : public QWidget, public ITaskList {
    Q_OBJECT
public:
    enum Column {
        UserColumn = 0,
        ComputerColumn = 1,
        DescriptionColumn = 2,
        TaskIDColumn = 3,
        SessionIDColumn = 4,
        AgentColumn = 5,
        StatusColumn = 6,
        ProgressColumn = 7,
        RenderInformationColumn = 8,
        DestinationColumn = 9,
        ColumnCount = 10
    };

    enum TaskStatus {
        Queuing = 0,
        Stopping = 1,
        Stopped = 2,
        Cancelling = 3,
        Cancelled = 4,
        Starting = 5,
        Rendering = 6,
        Finished = 7,
        Failed = 8,
        Deleting = 9,
        Unknown = 10,
        StatusCount = 11
    };

    enum HighlightMode { NoHighlight = 0, HighlightOwnTasks = 1, OwnTasksOnly = 2 };

    // Written defaults; the button timer's interval is a member tests may shorten.
    static constexpr int kButtonTimerIntervalMs = 2000;

    // finishedList: a list of finished tasks has no icon buttons. fixedHiddenColumns are
    // hidden for good (the user cannot show them from the header menu).
    TaskListWidget(bool finishedList, QWidget* parent = nullptr,
                   std::vector<int> fixedHiddenColumns = std::vector<int>());
    ~TaskListWidget() override;

    // --- rows (AddTask with row < 0 or beyond the end appends) ---
    void AddTask(const Uuid& taskID, const Uuid& sessionID, const QString& description,
                 const QString& destination, const QString& owner, int status, int row = -1);
    void RemoveTask(const Uuid& taskID);
    // -1 when the task is not listed; 0 otherwise (an excluded status removes the row).
    int SetTaskStatus(const Uuid& taskID, int status);
    void SetTaskProgress(const Uuid& taskID, int progress);
    void SetTaskLastUpdate(const Uuid& taskID);
    void SetTaskWarning(const Uuid& taskID, int warningLevel);
    void SetTaskAgent(const Uuid& taskID, const QString& agentName);
    void SetTaskStartTime(const Uuid& taskID, const QDateTime& startTime);
    void SetTaskRenderTime(const Uuid& taskID, quint32 renderTimeMs);
    // Render Information "Error Code XXXXXXXX : message"; the same text is the cell's tool tip.
    void SetTaskError(const Uuid& taskID, quint32 errorCode, const QString& errorMessage);
    void SwapTaskRows(const Uuid& taskID1, const Uuid& taskID2);

    // Brackets a run of changes applied as one update: no repaint and no button refresh in
    // between; EndBatch repaints once and refreshes the buttons when something asked for it.
    // Calls nest; every BeginBatch needs its EndBatch.
    void BeginBatch();
    void EndBatch();
    bool InBatch() const { return m_batchDepth > 0; }

    // Row of the task (the upper one if it was added twice), -1 when absent.
    int FindTask(const Uuid& taskID) const;
    int GetTaskCount() const;
    // Row accessors; the index must be a valid row.
    Uuid GetTaskIDAt(int row) const;
    int GetTaskStatusAt(int row) const;
    QString GetTaskOwnerAt(int row) const;
    QString GetTaskDescriptionAt(int row) const;
    int GetTaskProgressAt(int row) const;

    void SetCurrentUser(const QString& user) { m_currentUser = user; }
    QString GetCurrentUser() const { return m_currentUser; }
    Connection* GetConnection() const { return m_connection; }
    bool IsFinishedList() const { return m_finishedList; }
    int GetHighlightMode() const { return m_highlightMode; }
    void SetHighlightMode(int mode);
    void ExcludeStatus(int status);

    // One bit per column, set = shown. The caller owns the returned object.
    QBitArray* GetVisibleColumns() const;
    void SetColumnHidden(int column, bool hidden);
    void AddTableActions(const QList<QAction*>& actions);

    int GetSelectedItemCount() const;
    QList<int> GetSelectedRows() const;
    std::vector<Uuid> GetSelectedTaskIDs() const;

    // --- task commands (do nothing without a connection) ---
    void CancelTask(const Uuid& taskID);
    void CancelTasks(const std::vector<Uuid>& taskIDs);
    void DeleteTask(const Uuid& taskID);
    void DeleteTasks(const std::vector<Uuid>& taskIDs);
    void PauseTask(const Uuid& taskID);
    void ResumeTask(const Uuid& taskID);
    void MoveTaskUp(const Uuid& taskID);
    void MoveTaskDown(const Uuid& taskID);

    // ITaskList
    Uuid GetTaskSessionID(const Uuid& taskID) const override;
    QString GetTaskDescription(const Uuid& taskID) const override;
    int GetTaskStatus(const Uuid& taskID) const override;
    QString GetTaskDestination(const Uuid& taskID) const override;
    QString GetTaskOwner(const Uuid& taskID) const override;

    virtual QString GetTaskProgress(const Uuid& taskID) const;
    virtual QString GetTaskAgent(const Uuid& taskID) const;

    // Owner parsing ("user@domain:computer"); placeholders when a part is missing.
    static QString UserFromOwner(const QString& owner);
    static QString ComputerFromOwner(const QString& owner);
    // "hh:mm:ss", with the full hour count from 24 hours on ("25:00:00").
    static QString FormatRenderTime(quint32 renderTimeMs);

    // Replaces where the commands go (SetConnection installs a sink over the connection;
    // tests install a recording one). Null: commands do nothing.
    void SetCommandSink(std::unique_ptr<TaskCommandSink> sink);

    // For the owner's tests and for tuning: the table, the buttons and the timer.
    TableWidget* Table() const { return m_tableWidget; }
    QPushButton* ClearButton() const { return m_clearButton; }
    QPushButton* MoveUpButton() const { return m_moveUpButton; }
    QPushButton* MoveDownButton() const { return m_moveDownButton; }
    QPushButton* StopButton() const { return m_stopButton; }
    QPushButton* StartButton() const { return m_startButton; }
    QPushButton* CancelButton() const { return m_cancelButton; }
    QTimer* ButtonTimer() const { return m_buttonTimer; }
    // The action of a column in the header menu.
    QAction* HeaderAction(int column) const;

signals:
    void TaskSelected(fhnr::Uuid taskID);
    void TaskDoubleClicked(fhnr::Uuid taskID);
    void NoTasksSelected();

public slots:
    void Clear();
    void SetConnection(fhnr::Connection* connection);
    void OnClearButtonClicked();
    void OnCancelButtonClicked();

private slots:
    void UpdateButtons();
    void OnStopButtonClicked();
    void OnStartButtonClicked();
    void OnMoveUpButtonClicked();
    void OnMoveDownButtonClicked();
    void HeaderActionTriggered();
    void OnItemSelectionChanged();
    void OnItemDoubleClicked(const QModelIndex& index);

protected:
    // Asks whether a starting or rendering task may be cancelled; true only for Yes.
    // Virtual so that tests can answer without a message box.
    virtual bool ConfirmCancelRender(const QString& description);

private:
    void CreateTable();
    void CreateHeaderMenu();
    void CreateButtons();
    QPushButton* CreateIconButton(const QString& name, const QString& toolTip);

    void ColourRow(int row);
    void ClearRowColours(int row);
    bool IsOwnRow(int row) const;
    bool MayActOn(int row) const;
    bool IsMovable(int row) const;
    void SwapRows(int row1, int row2);
    void RemoveRow(int row);
    // Removes the rows (ascending, no repeats) in one pass: ranges from the bottom up.
    void RemoveRows(const std::vector<int>& rows);
    // Counts removed rows; once enough have gone (and no batch is open) the freed heap is
    // returned to the system.
    void NoteRowsRemoved(int count);
    QString LastUpdateText();
    QTableWidgetItem* Cell(const Uuid& taskID, int column) const;
    // Cell for a change that shows: also notes the row for the batch's repaint decision.
    QTableWidgetItem* EditCell(const Uuid& taskID, int column);
    void NoteRowChanged(int row);
    // Whether the open batch changed a row on the visible page (or above it).
    bool ChangedRowsInView() const;
    int StatusAt(int row) const;
    // The ids in the row's Task ID and Session ID cells (null without a cell).
    Uuid TaskAt(int row) const;
    Uuid SessionAt(int row) const;

    int FindOwnedRowAbove(int row) const;
    int FindOwnedRowBelow(int row) const;
    void RequestSwap(int row1, int row2);
    void MoveSelected(bool up);
    void SetPaused(const Uuid& taskID, bool pause);
    void MarkAndSend(const Uuid& taskID, int status, bool destroy);
    void MarkAndSendGrouped(const std::vector<Uuid>& taskIDs, int status, bool destroy);

    Connection* m_connection = nullptr;
    std::unique_ptr<TaskCommandSink> m_commands;
    bool m_finishedList;
    QString m_currentUser;
    int m_highlightMode = HighlightOwnTasks;
    TableWidget* m_tableWidget = nullptr;
    QPushButton* m_moveUpButton = nullptr;
    QPushButton* m_moveDownButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_clearButton = nullptr;
    QStringList m_headerLabels;
    std::vector<int> m_fixedHiddenColumns;
    QBitArray m_excludedStatuses;
    QTimer* m_buttonTimer = nullptr;

    QHBoxLayout* m_mainLayout = nullptr;
    QList<QAction*> m_headerActions;
    TaskRowIndex m_rowIndex;  // mirrors the table's rows
    int m_batchDepth = 0;
    int m_rowCountAtBatchStart = 0;
    int m_scrollAtBatchStart = 0;
    bool m_viewportHeld = false;     // the batch switched the viewport's repaints off
    int m_firstChangedRow = 0;       // topmost row the open batch changed; max int = none
    bool m_buttonsStale = false;     // UpdateButtons was asked for during a batch
    int m_rowsRemovedSinceTrim = 0;  // rows removed since the heap was last handed back
    qint64 m_lastUpdateMinute = -1;  // minute (since the epoch) of m_lastUpdateText
    QString m_lastUpdateText;
};

}  // namespace fhnr

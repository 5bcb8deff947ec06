// MainWindow: the administrator console's only window.
//
// Four tabs show one server at a time: Agents (the agents table), Active Tasks, Finished Tasks
// and History (a coloured log of what the console did). The File, Edit, Connect, Server and
// Help menus connect to servers, start and stop the desktop server and the service on this
// machine, refresh the lists and open the preferences. Layout, column choices and the last
// tab are kept in the Qt settings shared with the desktop server.
//
// Threads: everything here runs on the GUI thread. Server events arrive only through
// fhnr::EventDispatcher, which re-posts them to this thread; the window takes no locks except
// NetMonitor's task lock for a description look-up.
//
// Ownership: the form and the dispatcher are owned; the task lists, the log, the connect menu
// and the status labels are Qt children. The connection belongs to fhnr::NetMonitor; the
// window only mirrors it in m_connection and never deletes it.
//
// Blocking waits (the pause after a stop request, after a lost connection) and every box that
// asks the user go through virtual functions and members, so tests can answer and shorten them.
#pragma once

#include <QBitArray>
#include <QColor>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "NetMonitor/ITaskListener.h"
#include "NetWidgets/ConnectMenu.h"
#include "fhnr/Connection.h"
#include "fhnr/Uuid.h"

class QAction;
class QCloseEvent;
class QLabel;
class Ui_MainWindow;

namespace platform {
struct ProgramEnd;
struct ProgramLaunch;
class StartedProgram;
}  // namespace platform

namespace fhnr {
class EventDispatcher;
class LogTextEdit;
class PreferencesDialog;
class TaskListWidget;
}  // namespace fhnr

class MainWindow : public QMainWindow, public ITaskListener {
    Q_OBJECT
public:
    // Tabs after construction.
    enum Tab { AgentsTab = 0, ActiveTasksTab = 1, FinishedTasksTab = 2, HistoryTab = 3 };
    // Agents table columns.
    enum AgentColumn {
        AgentNameColumn = 0,
        AgentTypeColumn = 1,
        AgentInformationColumn = 2,
        AgentTaskIDColumn = 3,
        AgentSessionIDColumn = 4,
        AgentDescriptionColumn = 5,
        AgentColumnCount = 6
    };
    static constexpr int kLostConnectionPauseMs = 2000;
    static constexpr int kStopServerPauseMs = 3000;
    // How long the console waits for a server it has just started here to take connections
    // before it connects (a start takes a moment: its queue documents are read first).
    static constexpr int kLocalServerStartWaitMs = 15000;

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Where the discovery reports of windows created afterwards come from (tests install a
    // silent source); empty: the connection library's browser.
    static void SetDiscoveryFactory(fhnr::ConnectMenu::DiscoveryFactory factory);

    // --- ITaskListener (the dispatcher calls TaskDestroyed, TaskAssigned, TaskComplete) ---
    void TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                     QString destination, QString owner) override;
    void TaskDestroyed(fhnr::Uuid taskID) override;
    void TaskQueuing(fhnr::Uuid taskID) override;
    void TaskStopped(fhnr::Uuid taskID) override;
    void TaskCancelled(fhnr::Uuid taskID) override;
    void TaskAssigned(fhnr::Uuid taskID, QString agent, QString startTime) override;
    void TaskStarting(fhnr::Uuid taskID) override;
    void TaskActive(fhnr::Uuid taskID) override;
    void TaskComplete(fhnr::Uuid taskID, unsigned int renderTime) override;
    void TaskFailed(fhnr::Uuid taskID, unsigned int errorCode, QString errorMessage) override;
    void TaskProgressUpdate(fhnr::Uuid taskID, int progress) override;
    void TaskWarning(fhnr::Uuid taskID, int warningLevel) override;
    void TaskResultReceived(fhnr::Uuid taskID, unsigned int resultNumber, QString path) override;
    void TaskOrderSwapped(fhnr::Uuid task1ID, fhnr::Uuid task2ID) override;
    void CompletedTaskRestored(fhnr::Uuid taskID, fhnr::Uuid sessionID,
                               QString taskDetails) override;

    // --- settings ---
    void SaveSettings();
    void RestoreSettings();
    // One bit per agents-table column, set = shown. The caller owns the result.
    QBitArray* GetAgentVisibleColumns() const;
    void SetAgentColumnHidden(int column, bool hidden);

    // --- connection ---
    void ConnectToServer(const QString& host, quint16 port, bool showHistoryOnFailure = true);
    void ConnectToCustomServer();

    // --- for the owner's tests and tuning ---
    Ui_MainWindow* Form() const { return ui; }
    fhnr::TaskListWidget* ActiveTaskList() const { return m_activeTaskWidget; }
    fhnr::TaskListWidget* CompletedTaskList() const { return m_completedTaskWidget; }
    fhnr::LogTextEdit* LogView() const { return m_logTextEdit; }
    fhnr::ConnectMenu* ConnectMenuOf() const { return m_connectMenu; }
    QLabel* StatusLabel() const { return m_statusLabel; }
    QLabel* StatusIcon() const { return m_statusIcon; }
    fhnr::Connection* CurrentConnection() const { return m_connection; }
    quint16 ServerPort() const { return m_serverPort; }
    bool IsDiscoveryPortShown() const { return m_showDiscoveryPort; }
    // The console's folder, where the server programs are looked for.
    QString ProgramFolder() const { return m_programFolder; }
    void SetProgramFolder(const QString& folder) { m_programFolder = folder; }
    // The host name this machine goes by (QHostInfo::localHostName unless set).
    QString LocalHostName() const { return m_localHostName; }
    void SetLocalHostName(const QString& name) { m_localHostName = name; }

    int m_lostConnectionPauseMs = kLostConnectionPauseMs;
    int m_stopServerPauseMs = kStopServerPauseMs;
    int m_localServerStartWaitMs = kLocalServerStartWaitMs;

public slots:
    void UpdateConnectionUI();
    void UpdateSelectedTasksUI();
    void appendLogMessage(QString msg, QColor textColour);
    void appendLogMessage(QString msg);
    void addAgent(QString s);
    void removeAgent(QString s);
    void setAgentDetails(QString s, QString d, QString type, fhnr::Uuid assignedSession,
                         fhnr::Uuid assignedTask);
    void assignAgent(QString s, fhnr::Uuid sessionID);
    void agentEnabled(QString s, bool enabled);
    void ShowDiscoveryPort();
    void on_action_Enable_Agent_triggered();
    void on_action_Disable_Agent_triggered();
    void on_action_ExportLog_triggered();
    void on_action_ClearLog_triggered();
    void on_action_Kill_Task_triggered();
    void on_action_Copy_triggered();
    void on_action_SelectAll_triggered();
    void on_action_Preferences_triggered();
    void on_ConnectionChanged(fhnr::Connection* connection);
    void DisconnectFromServer();
    void EnableCopy(bool enable);
    void on_action_About_triggered();
    void on_action_HelpManual_triggered();
    void on_action_QuickstartGuide_triggered();
    void on_action_Exit_triggered();
    void on_action_StartServer_triggered();
    void on_action_StopServer_triggered();
    void on_action_StartService_triggered();
    void on_action_StopService_triggered();
    void on_action_RemoveService_triggered();
    void on_action_FindExtendedLog_triggered();
    void ServerClicked(QAction* action);
    void PreferredServerFound(bool found, QString connectionString);
    void UpdateAgentsButtons();
    void HeaderActionTriggered();
    void on_action_Refresh_triggered();
    void RefreshFinished();

protected:
    void closeEvent(QCloseEvent* event) override;

    // What the window asks of the user and of the desktop; tests override these.
    virtual bool AskYesNo(const QString& title, const QString& text);
    virtual void ShowCritical(const QString& title, const QString& text);
    virtual int RunPreferencesDialog(fhnr::PreferencesDialog& dialog);
    virtual bool AskCustomServer(QString* host, int* port);
    virtual QString AskExportFileName();
    // Starts the program in a session of its own and watches it to its end; null, with *error
    // saying why, when it could not be started.
    virtual std::shared_ptr<platform::StartedProgram> StartProgram(
        const platform::ProgramLaunch& launch, QString* error);
    // Blocks the GUI thread for ms milliseconds (the written pauses).
    virtual void Pause(int ms);

private:
    void SetupAgentsTable();
    void SetupAgentButtons();
    void ClearAgentsTable();
    // Row of the agent address (Qt::UserRole of column 0), -1 when absent.
    int FindAgentRow(const QString& address) const;
    int FindOrAddAgentRow(const QString& address);
    // Row whose Task ID cell holds taskID, -1 when none.
    int FindAgentRowByTask(const fhnr::Uuid& taskID) const;
    void SetAgentUuid(int row, int column, const fhnr::Uuid& id);
    // The description NetMonitor recorded for the task; false when it is not known.
    bool TaskDescription(const fhnr::Uuid& taskID, QString* description) const;
    void SelectHistoryTab();
    // The red History line of a failed connection attempt, naming its cause.
    static QString ConnectFailureText(const QString& host, quint16 port,
                                      fhnr::Connection::ConnectionError error);
    bool IsConnectedToThisMachine() const;
    // m_connection while NetMonitor still holds it; null once the link was dropped, also
    // before the queued ConnectionChanged has reached this window.
    fhnr::Connection* LiveConnection() const;
    void ShowCriticalPrivileges(const QString& action);
    // After a start of the desktop server or the service here: waits until the server takes
    // connections on port, stillStarting() says it ended (port in use, another server
    // running), or m_localServerStartWaitMs have passed, so that the connect that follows does
    // not find the port still closed. The window keeps painting meanwhile; input waits.
    void WaitForLocalServer(quint16 port, const std::function<bool()>& stillStarting);
    QString ProgramPath(const QString& program) const;
    // Start Local Server as launched: the desktop server is started (unless one runs) and the
    // console connects to it on m_serverPort. A server that cannot be started, or ends before
    // it takes connections, is reported in red with why (no connection is tried then).
    void StartLocalServer(const platform::ProgramLaunch& launch);
    // Read while the desktop server still runs: how to start it again on port as it was
    // started (options, program file, working directory, the environment variables that choose
    // its folders; ServerRestart.h). What cannot be read is the console's own, with a History
    // line for each such piece.
    platform::ProgramLaunch LocalServerRestartLaunch(quint16 port);
    // The red History line for a server started here that ended before it took connections.
    static QString ServerEndedText(const platform::ProgramEnd& end);
    // A start of the local server that came to nothing: why, in red, on the History tab.
    void ReportLocalServerFailure(const QString& why);
    // Whether a port change in the preferences restarts the local server that runs (the
    // desktop server, or the service) at once; what the preferences tell the user follows.
    static bool LocalServerRestarts(bool serviceRuns, bool serverRuns);
    void StopServiceSteps();
    // The stored "DiscoveryPort" when present and a port (1..65535); a stored value that is
    // no port is reported and ignored, so the default stays.
    static bool StoredDiscoveryPort(quint16* port);

    Ui_MainWindow* ui;
    fhnr::ConnectMenu* m_connectMenu = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_statusIcon = nullptr;
    QString m_customHost;
    int m_customPort = 0;
    quint16 m_serverPort;
    fhnr::Connection* m_connection = nullptr;
    fhnr::TaskListWidget* m_activeTaskWidget = nullptr;
    fhnr::TaskListWidget* m_completedTaskWidget = nullptr;
    fhnr::EventDispatcher* m_dispatcher = nullptr;
    fhnr::LogTextEdit* m_logTextEdit = nullptr;
    bool m_showDiscoveryPort = false;
    QStringList m_agentHeaderLabels;
    QList<QAction*> m_agentHeaderActions;  // one per agents-table column, children of the header

    QString m_programFolder;
    QString m_localHostName;
};

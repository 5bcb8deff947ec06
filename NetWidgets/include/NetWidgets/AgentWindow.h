// fhnr::AgentWindow: the node agent's main window and its system-tray presence.
//
// Two tabs (the agent's task list and its history log), the connection state in the status
// bar, File / Edit / Connect / Help menus, and a tray icon whose picture follows the agent's
// state (0 disabled, 1 on, 2 working, 3 problem). The status bar and the tray tool tip also
// show "Reconnecting" while the agent waits to reach its server again, and the worker's state
// while worker starts are failing. The window turns the user's server choices
// into ServerSelected("host:port") and StopAgent(), which the program connects to its agent
// handler. Closing the window hides it while a tray exists; where the desktop has no tray the
// window is the program's only presence, so closing it quits the application.
//
// Settings (Geometry, WindowState, VisibleColumns, Balloon, DiscoveryPort) live under
// OrganisationName() / ApplicationName(); the constructor switches the application name to
// "Tessaril Network Rendering Agent" for the rest of the process and installs the language
// stored under that name until the window is destroyed.
// Batches: the agent handler applies its events between BeginBatch and EndBatch. Meanwhile the
// task list holds its repaints, the History lines are laid out together at the end, and the
// tray shows only the batch's last icon and tool tip; what the window shows after EndBatch is
// what it would show had each change been made on its own.
// GUI thread only: queued calls (WriteToLog, on_AgentStatusChanged, AutoServerSelect) reach it
// from the agent's other threads.
#pragma once

#include <QColor>
#include <QIcon>
#include <QMainWindow>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

#include "fhnr/Uuid.h"

class QAction;
class QLabel;
class QMenu;
class Ui_AgentWindow;

namespace fhnr {

class ConnectMenu;
class LogTextEdit;
class TaskListWidget;
class TranslationLoader;

class AgentWindow : public QMainWindow {
    Q_OBJECT
public:
    // The name the window's settings, widgets and start-at-logon entry go by.
    static const QString kAgentApplicationName;  // "Tessaril Network Rendering Agent"

    explicit AgentWindow(QWidget* parent = nullptr);
    // Emits StopAgent() and saves the geometry, the window state and the visible columns.
    ~AgentWindow() override;

    void SetTitle(const QString& title);
    void SetVersionText(const QString& text);
    void EnableDiscoveryPortOption();
    void RestoreSettings();
    // The connect menu's preferred server ("host:port"); also taken as the window's server when
    // it has exactly two parts.
    QString RememberedServer();
    void SetServer(const QString& host, unsigned short port);
    void SetTrayState(int state);
    void ShowTaskInTray(const fhnr::Uuid& taskID);
    // The worker's trouble ("" when none): shown in the status bar and the tray tool tip.
    void SetWorkerState(const QString& text);
    // Off for an agent whose server was named on its command line: discovery then never
    // picks a server (neither the remembered one when found, nor the first one found).
    void SetAutomaticServerSelection(bool enabled);
    bool AutomaticServerSelection() const { return m_automaticSelection; }
    TaskListWidget* TaskList() const { return m_taskListWidget; }

    // Calls nest; every BeginBatch needs its EndBatch.
    void BeginBatch();
    void EndBatch();

    // --- observation (tests, and the program when no tray exists) --------------------------
    QString StatusText() const;
    QString WorkerStateText() const;
    QString ServerHost() const { return m_serverHost; }
    unsigned short ServerPort() const { return m_serverPort; }
    int TrayState() const { return m_trayState; }
    // The tray tool tip, kept also where no tray icon exists.
    QString TrayToolTip() const { return m_trayToolTip; }
    bool HasTrayIcon() const { return m_trayIcon != nullptr; }
    QSystemTrayIcon* TrayIcon() const { return m_trayIcon; }
    QMenu* TrayMenu() const { return m_trayMenu; }
    ConnectMenu* GetConnectMenu() const { return m_connectMenu; }
    LogTextEdit* LogView() const { return m_logTextEdit; }
    Ui_AgentWindow* Form() const { return m_ui.get(); }
    // Where the tray is missing, closing the window quits; tests force either behaviour.
    void SetTrayAvailable(bool available) { m_trayAvailable = available; }

signals:
    void StopAgent();
    void ServerSelected(QString connectionString);

public slots:
    void on_AgentStatusChanged(int status);
    void on_trayIcon_activated(QSystemTrayIcon::ActivationReason reason);
    void WriteToLog(QString log_str);
    void WriteToLog(QString log_str, QColor textColour);
    void ShowWindow();
    // Ends the program's event loop (tray "&Quit", Exit, SIGTERM/SIGINT), also while the window
    // is hidden in the tray.
    static void QuitAgent();
    void AutoServerSelect();
    void SetPreferredServerConnection(bool found, QString server);
    void ServerClicked(QAction* action);
    void EnableCopy(bool enable);
    void on_action_Exit_triggered();
    void on_action_About_triggered();
    void on_action_HelpManual_triggered();
    void on_action_QuickstartGuide_triggered();
    void on_action_Options_triggered();
    void on_action_ExportLog_triggered();
    void on_action_ClearLog_triggered();
    void on_action_Copy_triggered();
    void on_action_SelectAll_triggered();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void SetTrayIcon(const QIcon& icon, const QString& toolTip);
    // Shows m_trayPicture and m_trayToolTip on the tray icon, unless a batch is open.
    void UpdateTray();
    // The application name, then "Reconnecting ..." and the worker's state when they apply.
    QString StateToolTip() const;
    void EnableLogActions(bool enable);

    std::unique_ptr<Ui_AgentWindow> m_ui;
    // Installed for the window's life: its translators go when the window goes.
    std::unique_ptr<TranslationLoader> m_translations;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_statusIconLabel = nullptr;
    QLabel* m_workerStateLabel = nullptr;
    QString m_workerState;
    bool m_reconnecting = false;
    bool m_automaticSelection = true;
    QString m_title;
    QString m_versionText;
    TaskListWidget* m_taskListWidget = nullptr;
    ConnectMenu* m_connectMenu = nullptr;
    LogTextEdit* m_logTextEdit = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
    QString m_serverHost;
    unsigned short m_serverPort = 0;
    QIcon m_iconDisabled, m_iconOn, m_iconWorking, m_iconProblem;
    bool m_discoveryPortOption = false;
    bool m_serverPickedFromMenu = false;
    bool m_trayAvailable = false;
    int m_trayState = 0;
    QIcon m_trayPicture;  // the icon the tray shows (or will at the end of the batch)
    QString m_trayToolTip;
    int m_batchDepth = 0;
    bool m_logWrittenInBatch = false;
};

}  // namespace fhnr

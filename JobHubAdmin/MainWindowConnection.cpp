// MainWindow: connecting to a server and showing the connection, the Connect menu handlers,
// and starting and stopping the server on this machine, as the desktop program JobHubServer
// (started in a session of its own, with an argument list, and watched: a server that ends
// before it takes connections is reported with its exit code and what it said on its
// standard error) or as the service (through the service layer). After a port change in the
// preferences the desktop server is started again as it was started (its options, program
// file, working directory and the environment variables that choose its folders), only the
// port changed.
//
// The connection is made and owned by fhnr::NetMonitor; the window mirrors it in m_connection
// and writes every step to the History tab: black for progress, dark green for a successful
// connection, red for failures. Everything runs on the GUI thread and blocks it while it waits
// (a connect attempt up to NetMonitor's time-out, the written pauses, the service waits, the
// wait for a server it has just started to take connections).
#include <string.h>

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QLabel>
#include <QPixmap>
#include <QSettings>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTimer>

#include "JobHubAdmin/MainWindow.h"
#include "JobHubAdmin/PreferencesDialog.h"
#include "JobHubAdmin/ServerRestart.h"
#include "JobHubAdmin/ServiceControl.h"
#include "JobHubAdmin/ThisMachine.h"
#include "NetMonitor/EventDispatcher.h"
#include "NetMonitor/NetMonitor.h"
#include "NetWidgets/ConnectFailure.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/TaskListWidget.h"
#include "Platform/ProcessProbe.h"
#include "Platform/StartedProgram.h"
#include "fhnr/Connection.h"
#include "ui_MainWindow.h"

namespace {
const QString kDiscoveryPortKey = QStringLiteral("DiscoveryPort");
const QString kConnectedIcon = QStringLiteral(":/icons/connectedIcon.png");
const QString kDisconnectedIcon = QStringLiteral(":/icons/disconnectedIcon.png");
// How many of the last lines a server that ended at once wrote to its standard error the
// History shows.
constexpr int kShownErrorLines = 5;

// "host:port" split at the first ':'; the port read as a decimal number (0 when it is none).
void SplitConnectionString(const QString& text, QString* host, quint16* port) {
    const int colon = text.indexOf(QLatin1Char(':'));
    *host = colon < 0 ? text : text.left(colon);
    *port = colon < 0 ? 0 : text.mid(colon + 1).toUShort(nullptr, 10);
}
}  // namespace

fhnr::Connection* MainWindow::LiveConnection() const {
    if (!m_connection) return nullptr;
    return fhnr::NetMonitor::Instance()->GetConnection(false) == m_connection ? m_connection
                                                                              : nullptr;
}

QString MainWindow::ProgramPath(const QString& program) const {
    return m_programFolder + QLatin1Char('/') + program;
}

void MainWindow::SelectHistoryTab() {
    ui->tabWidget->setCurrentIndex(HistoryTab);
}

bool MainWindow::IsConnectedToThisMachine() const {
    fhnr::Connection* connection = LiveConnection();
    return connection && IsThisMachine(connection->GetHost(), m_localHostName);
}

QString MainWindow::ConnectFailureText(const QString& host, quint16 port,
                                       fhnr::Connection::ConnectionError error) {
    switch (error) {
        case fhnr::Connection::IncompatibleVersion:
            return tr(
                "Server reports incompatible Network Rendering versions and refused "
                "connection.");
        case fhnr::Connection::TimedOut:
            return tr("Failed to connect to server on %1:%2- connection timed-out. Check server "
                      "details are correct.")
                .arg(host)
                .arg(port);
        default:
            // A refused port or an unknown host answers at once: say which it was.
            return tr("Failed to connect to server on %1:%2 - %3. Check server details are "
                      "correct.")
                .arg(host)
                .arg(port)
                .arg(fhnr::ConnectFailureCause(error));
    }
}

void MainWindow::ConnectToServer(const QString& host, quint16 port, bool showHistoryOnFailure) {
    if (m_connection) DisconnectFromServer();
    m_activeTaskWidget->Clear();
    m_completedTaskWidget->Clear();
    ClearAgentsTable();
    appendLogMessage(tr("Attempting to connect to server on %1:%2 ... ").arg(host).arg(port),
                     Qt::black);
    QCoreApplication::processEvents();

    fhnr::NetMonitor* monitor = fhnr::NetMonitor::Instance();
    if (m_dispatcher) m_dispatcher->SetMonitor(monitor);
    monitor->SetServer(host, port);
    if (monitor->Connect(true) != 0) {
        m_connection = nullptr;
        if (showHistoryOnFailure) SelectHistoryTab();
        appendLogMessage(ConnectFailureText(host, port, monitor->GetLastError()), Qt::red);
        m_connectMenu->SetConnectedServer(QString(), 0);
    } else {
        fhnr::Connection* connection = monitor->GetConnection(false);
        // The link may already have been lost again: then there is nothing to name.
        if (connection != m_connection) {
            m_connection = connection;
            if (connection)
                appendLogMessage(
                    tr("Successfully connected to server : ") + ConnectionString(connection),
                    Qt::darkGreen);
        }
        if (connection) {
            connection->RequestCompletedTaskDetails();
            // Agents that registered before this connection announce themselves only when
            // asked: without the list the Agents tab would stay empty until they reconnect.
            connection->RequestAgentDetails();
        }
        m_connectMenu->SetConnectedServer(host, port);
    }
    UpdateConnectionUI();
}

void MainWindow::DisconnectFromServer() {
    if (m_connection) {
        m_connection = nullptr;
        appendLogMessage(tr("Disconnecting from server"), Qt::black);
        fhnr::NetMonitor::Instance()->Disconnect(true);
    }
    appendLogMessage(tr("Successfully disconnected from server"), Qt::black);
    UpdateConnectionUI();
}

void MainWindow::on_ConnectionChanged(fhnr::Connection* /*connection*/) {
    ClearAgentsTable();
    // The signal may have been queued from the network thread: NetMonitor's current
    // connection is what counts, not the argument.
    fhnr::Connection* current = fhnr::NetMonitor::Instance()->GetConnection(false);
    if (current == m_connection) return;
    m_connection = current;
    if (current) {
        appendLogMessage(tr("Successfully connected to server : ") + ConnectionString(current),
                         Qt::darkGreen);
    } else {
        appendLogMessage(tr("Lost connection to server."), Qt::red);
        Pause(m_lostConnectionPauseMs);
    }
    UpdateConnectionUI();
}

void MainWindow::UpdateConnectionUI() {
    const bool serverProgramPresent = QFileInfo::exists(ProgramPath(kServerProgram));
    const bool serverRunning = IsProcessRunning(kServerProgram);
    const bool serviceRunning = ServiceIsRunning(kServiceName);
    const bool serviceInstalled = ServiceExists(kServiceName);
    const bool serviceProgramPresent = QFileInfo::exists(ProgramPath(kServiceProgram));

    // A connection NetMonitor already dropped reads as none until its ConnectionChanged
    // arrives here.
    if (fhnr::Connection* connection = LiveConnection()) {
        const QString host = connection->GetHost();
        const quint16 port = connection->GetPort();
        if (m_statusLabel && m_statusIcon) {
            m_statusLabel->setText(tr("Connected  -  %1:%2").arg(host).arg(port));
            m_statusIcon->setPixmap(QPixmap(kConnectedIcon));
        }
        m_connectMenu->SetConnectedServer(host, port);
        m_activeTaskWidget->setEnabled(true);
        ui->agentTableWidget->setEnabled(true);
        const bool local = IsConnectedToThisMachine();
        ui->action_StopServer->setEnabled(local && serverRunning);
        ui->action_FindExtendedLog->setEnabled(local);
    } else {
        if (m_statusLabel && m_statusIcon) {
            m_statusIcon->setPixmap(QPixmap(kDisconnectedIcon));
            m_statusLabel->setText(tr("Not Connected"));
        }
        m_connectMenu->SetConnectedServer(QString(), 0);
        m_activeTaskWidget->setEnabled(false);
        ui->agentTableWidget->setEnabled(false);
        ui->action_StopServer->setEnabled(false);
    }

    ui->action_StartServer->setEnabled(serverProgramPresent && !serverRunning && !serviceRunning);
    ui->action_StartService->setEnabled(serviceProgramPresent && !serverRunning && !serviceRunning);
    ui->action_StopService->setEnabled(serviceRunning);
    ui->action_RemoveService->setEnabled(serviceInstalled && !serviceRunning);
}

void MainWindow::on_action_Refresh_triggered() {
    fhnr::Connection* connection = LiveConnection();
    if (!connection) return;
    ui->action_Refresh->setEnabled(false);
    // Events already received but not yet shown would otherwise land in the emptied lists
    // and be told again by the refresh.
    if (m_dispatcher) m_dispatcher->ApplyPendingEvents();
    m_activeTaskWidget->Clear();
    m_completedTaskWidget->Clear();
    ClearAgentsTable();
    fhnr::NetMonitor::Instance()->Refresh();
    connection->RequestCompletedTaskDetails();
    connection->RequestAgentDetails();
}

void MainWindow::RefreshFinished() {
    ui->action_Refresh->setEnabled(true);
}

void MainWindow::ServerClicked(QAction* action) {
    if (!action) return;
    const QString data = action->data().toString();
    if (data == fhnr::ConnectMenu::CUSTOM_SERVER_DATA) {
        ConnectToCustomServer();
        return;
    }
    if (!action->isEnabled()) return;
    if (data == fhnr::ConnectMenu::DISCONNECT_DATA) {
        DisconnectFromServer();
        return;
    }
    QString host;
    quint16 port = 0;
    SplitConnectionString(data, &host, &port);
    ConnectToServer(host, port, true);
    if (m_connection) return;
    if (AskYesNo(
            fhnr::ApplicationName(),
            tr("\"%1\" is not responding.\nDo you want to delete it from the list?").arg(host)))
        m_connectMenu->RemoveServer(host);
}

void MainWindow::PreferredServerFound(bool found, QString connectionString) {
    if (found) {
        QString host;
        quint16 port = 0;
        SplitConnectionString(connectionString, &host, &port);
        ConnectToServer(host, port, true);
        return;
    }
    if (IsProcessRunning(kServerProgram) || IsProcessRunning(kServiceProgram))
        ConnectToServer(m_localHostName, m_serverPort, true);
}

void MainWindow::ConnectToCustomServer() {
    QString host;
    int port = 0;
    if (!AskCustomServer(&host, &port)) return;
    m_customHost = host;
    m_customPort = port;
    ConnectToServer(m_customHost, static_cast<quint16>(m_customPort), true);
}

void MainWindow::on_action_StartServer_triggered() {
    platform::ProgramLaunch launch;
    launch.program = ProgramPath(kServerProgram);
    launch.arguments = QStringList{QStringLiteral("--port"), QString::number(m_serverPort)};
    StartLocalServer(launch);
}

void MainWindow::StartLocalServer(const platform::ProgramLaunch& launch) {
    m_connectMenu->SetPreferredServer(QString());
    std::shared_ptr<platform::StartedProgram> started;
    if (!IsProcessRunning(kServerProgram)) {
        appendLogMessage(tr("Launching Fernhollows Server on this machine."), Qt::black);
        QString error;
        started = StartProgram(launch, &error);
        if (!started) {
            ReportLocalServerFailure(tr("Unable to start the server %1: %2")
                                         .arg(QDir::toNativeSeparators(launch.program), error));
            return;
        }
        WaitForLocalServer(m_serverPort, [&started] { return !started->Ended(nullptr); });
        platform::ProgramEnd end;
        // Nothing listens: a connection attempt could only say "connection refused".
        if (started->Ended(&end)) {
            ReportLocalServerFailure(ServerEndedText(end));
            return;
        }
    }
    ConnectToServer(m_localHostName, m_serverPort, true);
    platform::ProgramEnd end;
    // The port answered, but another program held it: the server gave up on it meanwhile.
    if (!m_connection && started && started->Ended(&end))
        appendLogMessage(ServerEndedText(end), Qt::red);
}

void MainWindow::ReportLocalServerFailure(const QString& why) {
    SelectHistoryTab();
    appendLogMessage(why, Qt::red);
    UpdateConnectionUI();
}

QString MainWindow::ServerEndedText(const platform::ProgramEnd& end) {
    if (end.signal != 0)
        return tr("The server started on this machine was ended at once by signal %1 (%2).")
            .arg(end.signal)
            .arg(QString::fromLocal8Bit(::strsignal(end.signal)));
    QStringList lines = end.errorOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() > kShownErrorLines) lines = lines.mid(lines.size() - kShownErrorLines);
    const QString said = lines.join(QLatin1Char(' ')).simplified();
    if (said.isEmpty())
        return tr("The server started on this machine ended at once with exit code %1 and did "
                  "not say why.")
            .arg(end.exitCode);
    return tr("The server started on this machine ended at once with exit code %1: %2")
        .arg(end.exitCode)
        .arg(said);
}

platform::ProgramLaunch MainWindow::LocalServerRestartLaunch(quint16 port) {
    // Whatever cannot be read stays empty (all of it when the process cannot be read at all).
    platform::ProcessStart running;
    RunningProgramStart(kServerProgram, &running);
    platform::ProgramLaunch launch;
    // The program file that runs, unless it has been removed or replaced since it started.
    launch.program = QFileInfo(running.executable).isExecutable() ? running.executable
                                                                  : ProgramPath(kServerProgram);
    launch.arguments = ServerRestartArguments(running.commandLine, port);
    launch.workingDirectory = running.workingDirectory;
    const QProcessEnvironment console = QProcessEnvironment::systemEnvironment();
    launch.environment =
        running.environmentRead ? ServerRestartEnvironment(console, running.environment) : console;

    // Each piece that could not be read is the console's own: the user must hear of it (a
    // server started with --local would listen on every address, one started with
    // JOBHUB_WORKDIR would come back on another working folder).
    QStringList unread;
    if (running.commandLine.isEmpty())
        unread << tr(
            "The options the running server was started with cannot be read: it is "
            "started again with the new port only.");
    if (running.workingDirectory.isEmpty())
        unread << tr(
            "The working directory of the running server cannot be read: it is started "
            "again in the console's.");
    if (!running.environmentRead)
        unread << tr(
            "The environment of the running server cannot be read: it is started again "
            "with the console's, which may name other folders.");
    for (const QString& line : unread) {
        qWarning().noquote() << "Restart of the desktop server:" << line;
        appendLogMessage(line, Qt::darkYellow);
    }
    return launch;
}

void MainWindow::WaitForLocalServer(quint16 port, const std::function<bool()>& stillStarting) {
    // A refused connect comes back at once here (unlike the platform the console was first
    // written for, where its retries outlast a server's start), so the port is asked again
    // until it answers, the server gave up (port in use, another server running) or the time
    // is up; the connect that follows then reports what it finds.
    constexpr int kAskEveryMs = 100;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < m_localServerStartWaitMs) {
        if (!stillStarting()) return;  // it gave up
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(kAskEveryMs)) return;
        QEventLoop pause;
        QTimer::singleShot(kAskEveryMs, &pause, &QEventLoop::quit);
        pause.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

void MainWindow::on_action_StopServer_triggered() {
    fhnr::Connection* connection = LiveConnection();
    if (!connection) {
        SelectHistoryTab();
        appendLogMessage(tr("Failed to disconnect to server. There is no server connection."),
                         Qt::red);
    } else if (connection->TerminateServer()) {
        Pause(m_stopServerPauseMs);
        DisconnectFromServer();
    } else {
        SelectHistoryTab();
        appendLogMessage(tr("Failed to send a message to stop the server."), Qt::red);
    }
    UpdateConnectionUI();
}

void MainWindow::ShowCriticalPrivileges(const QString& text) {
    ShowCritical(fhnr::ApplicationName(), text);
}

void MainWindow::on_action_StartService_triggered() {
    m_connectMenu->SetPreferredServer(QString());
    if (ServiceIsRunning(kServiceName)) return;
    appendLogMessage(tr("Start Network Rendering service."), Qt::black);
    if (!CanManageServices()) {
        appendLogMessage(tr("Insufficient privileges to start service"), Qt::red);
        ShowCriticalPrivileges(
            tr("Additional privileges are required to perform this action.\n\nTo start the "
               "service, this application must be run as an administrator."));
        return;
    }
    uint32_t code = 0;
    if (!ServiceExists(kServiceName))
        code = InstallLocalService(kServiceName, ProgramPath(kServiceProgram), kServiceDescription);
    if (ServiceExists(kServiceName) && !ServiceIsRunning(kServiceName))
        code = StartLocalService(kServiceName);
    if (ServiceIsRunning(kServiceName)) {
        appendLogMessage(tr("Network Rendering service started"), Qt::black);
        WaitForLocalServer(m_serverPort, [this] { return ServiceIsRunning(kServiceName); });
        ConnectToServer(m_localHostName, m_serverPort, true);
    } else {
        appendLogMessage(
            tr("Unable to start Network Rendering service (%1)").arg(ServiceErrorName(code)),
            Qt::red);
        SelectHistoryTab();
    }
    UpdateConnectionUI();
}

void MainWindow::StopServiceSteps() {
    appendLogMessage(tr("Stopping Network Rendering service."), Qt::black);
    // The console's service layer cannot stop a unit systemd manages (and systemd would not
    // know it had stopped): say where to stop it instead.
    if (ServiceIsManagedBySystemd(kServiceName)) {
        appendLogMessage(tr("The Network Rendering service on this machine is managed by "
                            "systemd: stop it with systemctl."),
                         Qt::red);
        SelectHistoryTab();
        UpdateConnectionUI();
        return;
    }
    if (!CanManageServices()) {
        appendLogMessage(tr("Insufficient privileges to stop service"), Qt::red);
        ShowCriticalPrivileges(
            tr("Additional privileges are required to perform this action.\n\nTo stop the "
               "service, this application must be run as an administrator."));
        return;
    }
    uint32_t code = 0;
    if (ServiceExists(kServiceName) && ServiceIsRunning(kServiceName)) {
        DisconnectFromServer();
        code = StopLocalService(kServiceName);
    }
    if (ServiceIsRunning(kServiceName)) {
        appendLogMessage(tr("Unable to stop Network Rendering service at this point (%1)")
                             .arg(ServiceErrorName(code)),
                         Qt::red);
        SelectHistoryTab();
    } else {
        appendLogMessage(tr("Network Rendering service stopped."), Qt::black);
    }
    UpdateConnectionUI();
}

void MainWindow::on_action_StopService_triggered() {
    StopServiceSteps();
}

void MainWindow::on_action_RemoveService_triggered() {
    appendLogMessage(tr("Remove Network Rendering service."), Qt::black);
    uint32_t code = 0;
    if (ServiceExists(kServiceName)) {
        if (!CanManageServices()) {
            appendLogMessage(tr("Insufficient privileges to remove service"), Qt::red);
            ShowCriticalPrivileges(
                tr("Additional privileges are required to perform this action.\n\nTo remove the "
                   "service, this application must be run as an administrator."));
            return;
        }
        if (ServiceIsRunning(kServiceName)) StopServiceSteps();
        if (!ServiceIsRunning(kServiceName)) code = RemoveLocalService(kServiceName);
    }
    if (ServiceExists(kServiceName)) {
        appendLogMessage(tr("Unable to remove Network Rendering service at this point (%1)")
                             .arg(ServiceErrorName(code)),
                         Qt::red);
        SelectHistoryTab();
    } else {
        appendLogMessage(tr("Network Rendering service removed"), Qt::black);
    }
    UpdateConnectionUI();
}

bool MainWindow::LocalServerRestarts(bool serviceRuns, bool serverRuns) {
    if (serverRuns) return true;
    // The console can stop and start only a service of its own service layer, and only with
    // the rights to manage it.
    return serviceRuns && !ServiceIsManagedBySystemd(kServiceName) && CanManageServices();
}

void MainWindow::on_action_Preferences_triggered() {
    fhnr::PreferencesDialog dialog(this);
    const quint16 oldPort = dialog.ServerPort();
    // What runs here now decides what a new port does, and so what the dialog tells the user.
    const bool serviceRuns = IsProcessRunning(kServiceProgram);
    const bool serverRuns = !serviceRuns && IsProcessRunning(kServerProgram);
    dialog.SetRestartsLocalServer(LocalServerRestarts(serviceRuns, serverRuns));

    QSettings settings(fhnr::OrganisationName(), fhnr::ApplicationName());
    quint16 oldDiscovery = 0;
    if (m_showDiscoveryPort) {
        dialog.ShowDiscoveryPort(true);
        oldDiscovery = fhnr::Connection::DefaultPortNumber();
        StoredDiscoveryPort(&oldDiscovery);
        dialog.SetDiscoveryPort(oldDiscovery);
    }
    if (RunPreferencesDialog(dialog) != QDialog::Accepted) return;
    // Nothing was stored: the server keeps its port, so there is nothing to restart, and the
    // discovery port stays as it was.
    if (!dialog.SaveError().isEmpty()) {
        appendLogMessage(dialog.SaveError(), Qt::red);
        return;
    }

    // The discovery port first, so that a server started again below announces itself on it.
    if (m_showDiscoveryPort && dialog.DiscoveryPort() != oldDiscovery) {
        const quint16 discovery = dialog.DiscoveryPort();
        if (discovery == fhnr::Connection::DefaultPortNumber())
            settings.remove(kDiscoveryPortKey);
        else
            settings.setValue(kDiscoveryPortKey, int(discovery));
        settings.sync();
        m_connectMenu->StopDiscovery();
        m_connectMenu->SetDiscoveryPort(discovery);
        m_connectMenu->StartDiscovery();
    }

    const quint16 newPort = dialog.ServerPort();
    if (newPort == oldPort) return;
    // The running local server keeps its old port until it restarts: reach it on the old
    // port, then restart it so it reads the new one from the settings document.
    if ((serviceRuns || serverRuns) && !IsConnectedToThisMachine())
        ConnectToServer(m_localHostName, m_serverPort, true);
    m_serverPort = newPort;
    if (serviceRuns) {
        on_action_StopService_triggered();
        on_action_StartService_triggered();
    } else if (serverRuns) {
        // How it was started goes with the process: read it before it stops.
        const platform::ProgramLaunch launch = LocalServerRestartLaunch(newPort);
        on_action_StopServer_triggered();
        StartLocalServer(launch);
    }
}

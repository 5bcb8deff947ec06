// MainWindow: construction, the task tabs, the History log, the stored settings and the plain
// actions (copy, select all, clear, export, logs folder, about, help, exit). The agents table
// lives in MainWindowAgents.cpp, connecting and the server and service control in
// MainWindowConnection.cpp.
//
// Construction follows a fixed order: the form, the status bar, the two task lists, the
// NetMonitor wiring, the log, the server port from the preferences, the dispatcher, the agents
// table, the Connect menu, the stored settings and finally the enable states. Settings are
// restored after every widget exists, so the stored tab and column choices always find their
// targets.
#include "JobHubAdmin/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHostInfo>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTextStream>
#include <QThread>

#include "JobHubAdmin/PreferencesDialog.h"
#include "JobHubAdmin/ServiceControl.h"
#include "NetMonitor/EventDispatcher.h"
#include "NetMonitor/NetMonitor.h"
#include "NetUtils/Folders.h"
#include "NetUtils/Version.h"
#include "NetWidgets/AboutDialog.h"
#include "NetWidgets/DesktopOpener.h"
#include "NetWidgets/LogTextEdit.h"
#include "NetWidgets/NetworkSettingsDialog.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/RunAtLogon.h"
#include "NetWidgets/StoredPort.h"
#include "NetWidgets/TaskListWidget.h"
#include "NetWidgets/TranslationLoader.h"
#include "Platform/SessionProgram.h"
#include "fhnr/Connection.h"
#include "ui_MainWindow.h"

using fhnr::TaskListWidget;

// The console's images sit in this static library; Qt registers them only on request.
static void RegisterConsoleResources() {
    Q_INIT_RESOURCE(JobHubAdmin);
}

namespace {

const QString kGeometryKey = QStringLiteral("Geometry");
const QString kWindowStateKey = QStringLiteral("WindowState");
const QString kLastTabKey = QStringLiteral("LastSelectedTab");
const QString kActiveColumnsKey = QStringLiteral("ActiveVisibleColumns");
const QString kCompletedColumnsKey = QStringLiteral("CompletedVisibleColumns");
const QString kAgentColumnsKey = QStringLiteral("AgentTabVisibleColumns");
const QString kDiscoveryPortKey = QStringLiteral("DiscoveryPort");
constexpr int kWindowStateVersion = 0;

fhnr::ConnectMenu::DiscoveryFactory& DiscoveryFactoryForNewWindows() {
    static fhnr::ConnectMenu::DiscoveryFactory factory;
    return factory;
}

// The console shares the desktop server's settings scope (the entry sets both names).
QSettings ConsoleSettings() {
    return QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

// Applies each stored bit (set = shown) to a column; bits beyond the columns are ignored.
template <class HideColumn>
void ApplyVisibleColumns(const QSettings& settings, const QString& key, int columnCount,
                         HideColumn hide) {
    if (!settings.contains(key)) return;
    const QBitArray bits = settings.value(key).toBitArray();
    for (int column = 0; column < bits.size() && column < columnCount; ++column)
        hide(column, !bits.testBit(column));
}

}  // namespace

void MainWindow::SetDiscoveryFactory(fhnr::ConnectMenu::DiscoveryFactory factory) {
    DiscoveryFactoryForNewWindows() = std::move(factory);
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      ui(new Ui_MainWindow),
      m_serverPort(fhnr::Connection::DefaultPortNumber()),
      m_programFolder(ExecutableFolder().isEmpty() ? QCoreApplication::applicationDirPath()
                                                   : ExecutableFolder()),
      m_localHostName(QHostInfo::localHostName()) {
    RegisterConsoleResources();
    fhnr::RegisterWidgetResources();
    // 1. The form; setupUi joins the on_<object>_<signal> slots to the form's objects.
    ui->setupUi(this);
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, &MainWindow::UpdateSelectedTasksUI);
    ui->tabWidget->setCurrentIndex(AgentsTab);

    // 2. Status bar: icon left of the text.
    m_statusLabel = new QLabel(this);
    m_statusIcon = new QLabel(this);
    statusBar()->setContentsMargins(5, 0, 0, 0);
    statusBar()->addWidget(m_statusIcon);
    statusBar()->addWidget(m_statusLabel);

    // 3. Active tasks: destination hidden for good; finished states leave the list.
    m_activeTaskWidget = new TaskListWidget(false, this, {TaskListWidget::DestinationColumn});
    m_activeTaskWidget->ExcludeStatus(TaskListWidget::Finished);
    m_activeTaskWidget->ExcludeStatus(TaskListWidget::Cancelled);
    m_activeTaskWidget->ExcludeStatus(TaskListWidget::Failed);
    m_activeTaskWidget->SetHighlightMode(TaskListWidget::NoHighlight);
    m_activeTaskWidget->SetCurrentUser(tr("ServerAdmin"));
    m_activeTaskWidget->AddTableActions({ui->action_Kill_Task});
    QWidget* placeholder = ui->tabWidget->widget(ActiveTasksTab);
    ui->tabWidget->removeTab(ActiveTasksTab);
    delete placeholder;
    ui->tabWidget->insertTab(ActiveTasksTab, m_activeTaskWidget, tr("Active Tasks"));

    // 4. Finished tasks: no progress column.
    m_completedTaskWidget = new TaskListWidget(true, this, {TaskListWidget::ProgressColumn});
    m_completedTaskWidget->SetHighlightMode(TaskListWidget::NoHighlight);
    m_completedTaskWidget->SetCurrentUser(tr("ServerAdmin"));
    ui->tabWidget->insertTab(FinishedTasksTab, m_completedTaskWidget, tr("Finished Tasks"));

    // 5./6. NetMonitor: the console's user name and the connection changes.
    fhnr::NetMonitor* monitor = fhnr::NetMonitor::Instance();
    monitor->SetUserName(tr("ServerAdmin"));
    connect(monitor, &fhnr::NetMonitor::ConnectionChanged, this, &MainWindow::on_ConnectionChanged);
    for (TaskListWidget* list : {m_activeTaskWidget, m_completedTaskWidget}) {
        connect(monitor, &fhnr::NetMonitor::ConnectionChanged, list, &TaskListWidget::Clear);
        connect(monitor, &fhnr::NetMonitor::ConnectionChanged, list,
                &TaskListWidget::SetConnection);
    }
    connect(m_activeTaskWidget, &TaskListWidget::TaskSelected, this,
            &MainWindow::UpdateSelectedTasksUI);
    connect(m_activeTaskWidget, &TaskListWidget::NoTasksSelected, this,
            &MainWindow::UpdateSelectedTasksUI);

    // 7. History.
    m_logTextEdit =
        new fhnr::LogTextEdit(QList<QAction*>{ui->action_Copy, ui->action_ExportLog,
                                              ui->action_SelectAll, ui->action_ClearLog},
                              this);
    // A record of what the console did: nobody types into it, and Export saves only that.
    m_logTextEdit->setReadOnly(true);
    // Nobody undoes a log: without this every line would be kept a second time for undo.
    m_logTextEdit->setUndoRedoEnabled(false);
    ui->tabWidget->insertTab(HistoryTab, m_logTextEdit, tr("History"));
    connect(m_logTextEdit, &QTextEdit::copyAvailable, this, &MainWindow::EnableCopy);

    // 8. The local server's port, as the preferences read it from the settings document.
    {
        fhnr::PreferencesDialog preferences;
        m_serverPort = preferences.ServerPort();
    }

    // 9. The dispatcher that brings server events to this thread.
    m_dispatcher = new fhnr::EventDispatcher();
    m_dispatcher->SetActiveTaskList(m_activeTaskWidget);
    m_dispatcher->SetFinishedTaskList(m_completedTaskWidget);
    m_dispatcher->SetMainWindow(this);

    // 10./11. Empty lists and the agents table.
    m_activeTaskWidget->Clear();
    m_completedTaskWidget->Clear();
    ui->agentTableWidget->setRowCount(0);
    SetupAgentsTable();
    SetupAgentButtons();

    // 12. Ids travel in queued calls.
    qRegisterMetaType<fhnr::Uuid>("fhnr::Uuid");
    qRegisterMetaType<fhnr::Connection*>("fhnr::Connection*");

    // 13. Service actions that need rights the user lacks carry the shield.
    if (!CanManageServices()) {
        const QIcon shield = style()->standardIcon(QStyle::SP_VistaShield);
        ui->action_StartService->setIcon(shield);
        ui->action_StopService->setIcon(shield);
        ui->action_RemoveService->setIcon(shield);
    }

    // 14. The Connect menu, between Edit and Server.
    m_connectMenu = new fhnr::ConnectMenu(tr("&Connect"), this);
    if (DiscoveryFactoryForNewWindows())
        m_connectMenu->SetDiscoveryFactory(DiscoveryFactoryForNewWindows());
    ui->menuBar->insertMenu(ui->menuServer->menuAction(), m_connectMenu);
    connect(m_connectMenu, &QMenu::triggered, this, &MainWindow::ServerClicked);
    connect(m_connectMenu, &fhnr::ConnectMenu::preferredServerFound, this,
            &MainWindow::PreferredServerFound);
    quint16 discoveryPort = 0;
    if (StoredDiscoveryPort(&discoveryPort)) m_connectMenu->SetDiscoveryPort(discoveryPort);
    m_connectMenu->RestoreRecentServers();
    m_connectMenu->StartDiscovery();

    // 15./16.
    RestoreSettings();
    UpdateSelectedTasksUI();
    UpdateConnectionUI();
}

MainWindow::~MainWindow() {
    SaveSettings();
    delete ui;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    SaveSettings();
    event->accept();
}

void MainWindow::SaveSettings() {
    QSettings settings = ConsoleSettings();
    settings.setValue(kGeometryKey, saveGeometry());
    settings.setValue(kWindowStateKey, saveState(kWindowStateVersion));
    settings.setValue(kLastTabKey, ui->tabWidget->currentIndex());
    const auto store = [&settings](const QString& key, QBitArray* bits) {
        settings.setValue(key, *bits);
        delete bits;
    };
    store(kActiveColumnsKey, m_activeTaskWidget->GetVisibleColumns());
    store(kCompletedColumnsKey, m_completedTaskWidget->GetVisibleColumns());
    store(kAgentColumnsKey, GetAgentVisibleColumns());

    // Withdraws the dispatcher's listeners from NetMonitor: no event reaches a closed window.
    delete m_dispatcher;
    m_dispatcher = nullptr;
}

void MainWindow::RestoreSettings() {
    const QSettings settings = ConsoleSettings();
    restoreGeometry(settings.value(kGeometryKey).toByteArray());
    restoreState(settings.value(kWindowStateKey).toByteArray(), kWindowStateVersion);

    const int tab = settings.value(kLastTabKey, -1).toInt();
    ui->tabWidget->setCurrentIndex(tab == -1 ? int(ActiveTasksTab) : tab);

    ApplyVisibleColumns(
        settings, kActiveColumnsKey, TaskListWidget::ColumnCount,
        [this](int column, bool hidden) { m_activeTaskWidget->SetColumnHidden(column, hidden); });
    ApplyVisibleColumns(settings, kCompletedColumnsKey, TaskListWidget::ColumnCount,
                        [this](int column, bool hidden) {
                            m_completedTaskWidget->SetColumnHidden(column, hidden);
                        });
    ApplyVisibleColumns(settings, kAgentColumnsKey, m_agentHeaderActions.size(),
                        [this](int column, bool hidden) { SetAgentColumnHidden(column, hidden); });
}

bool MainWindow::StoredDiscoveryPort(quint16* port) {
    return fhnr::ReadStoredPort(ConsoleSettings(), kDiscoveryPortKey, port);
}

void MainWindow::ShowDiscoveryPort() {
    m_showDiscoveryPort = true;
}

void MainWindow::UpdateSelectedTasksUI() {
    if (!m_activeTaskWidget) return;
    ui->action_Kill_Task->setEnabled(ui->tabWidget->currentIndex() == ActiveTasksTab &&
                                     m_activeTaskWidget->GetSelectedItemCount() > 0);
}

// --- ITaskListener: the dispatcher calls only TaskDestroyed, TaskFailed, TaskAssigned and
// TaskComplete (the latter two in MainWindowAgents.cpp); the lists already show every other
// event. ---

void MainWindow::TaskCreated(fhnr::Uuid, fhnr::Uuid, QString, QString, QString) {}

void MainWindow::TaskDestroyed(fhnr::Uuid) {
    UpdateSelectedTasksUI();
}

void MainWindow::TaskQueuing(fhnr::Uuid) {}
void MainWindow::TaskStopped(fhnr::Uuid) {}
void MainWindow::TaskCancelled(fhnr::Uuid) {}
void MainWindow::TaskStarting(fhnr::Uuid) {}
void MainWindow::TaskActive(fhnr::Uuid) {}
void MainWindow::TaskFailed(fhnr::Uuid taskID, unsigned int errorCode, QString errorMessage) {
    QString description;
    if (!TaskDescription(taskID, &description)) description = taskID.toString();
    appendLogMessage(
        tr("Task '%1' failed - Error Code %2 : %3")
            .arg(description,
                 QStringLiteral("%1").arg(errorCode, 8, 16, QLatin1Char('0')).toUpper(),
                 errorMessage),
        Qt::red);
}
void MainWindow::TaskProgressUpdate(fhnr::Uuid, int) {}
void MainWindow::TaskWarning(fhnr::Uuid, int) {}
void MainWindow::TaskResultReceived(fhnr::Uuid, unsigned int, QString) {}
void MainWindow::TaskOrderSwapped(fhnr::Uuid, fhnr::Uuid) {}
void MainWindow::CompletedTaskRestored(fhnr::Uuid, fhnr::Uuid, QString) {}

// --- History log ---

void MainWindow::appendLogMessage(QString msg, QColor textColour) {
    const QColor previous = m_logTextEdit->textColor();
    m_logTextEdit->setTextColor(textColour);
    m_logTextEdit->AppendWithTime(msg);
    m_logTextEdit->setTextColor(previous);
    m_logTextEdit->update();
    ui->action_ExportLog->setEnabled(true);
    ui->action_ClearLog->setEnabled(true);
    ui->action_SelectAll->setEnabled(true);
}

void MainWindow::appendLogMessage(QString msg) {
    m_logTextEdit->AppendWithTime(msg);
    m_logTextEdit->update();
    ui->action_ExportLog->setEnabled(true);
    ui->action_ClearLog->setEnabled(true);
    ui->action_SelectAll->setEnabled(true);
}

void MainWindow::on_action_ClearLog_triggered() {
    m_logTextEdit->clear();
    ui->action_ClearLog->setEnabled(false);
    ui->action_ExportLog->setEnabled(false);
    ui->action_SelectAll->setEnabled(false);
}

void MainWindow::on_action_ExportLog_triggered() {
    const QString fileName = AskExportFileName();
    if (fileName.isEmpty()) return;
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
        qWarning() << "Export of the History log to" << fileName << "failed:" << file.errorString();
        return;
    }
    QTextStream stream(&file);
    stream << m_logTextEdit->toPlainText();
}

void MainWindow::on_action_Copy_triggered() {
    m_logTextEdit->copy();
}

void MainWindow::on_action_SelectAll_triggered() {
    m_logTextEdit->selectAll();
}

void MainWindow::EnableCopy(bool enable) {
    ui->action_Copy->setEnabled(enable);
}

void MainWindow::on_action_Kill_Task_triggered() {
    m_activeTaskWidget->OnCancelButtonClicked();
}

// --- Plain actions ---

void MainWindow::on_action_FindExtendedLog_triggered() {
    const QString logs = QDir::toNativeSeparators(ServerWorkingFolder() + QStringLiteral("/logs"));
    if (logs.trimmed().isEmpty() || !QFileInfo(logs).isDir()) return;
    fhnr::OpenWithDesktop(this, logs.trimmed());
}

void MainWindow::on_action_About_triggered() {
    fhnr::AboutDialog about(this);
    about.setWindowTitle(tr("About ") + windowTitle());
    about.SetHeaderText(windowTitle());
    about.SetText(
        tr("Administers Tessaril network rendering servers: their task queues, their "
           "render-node agents and the server on this machine."));
    about.SetInformativeText(windowTitle() + tr(" Version : ") + VersionString(true));
    about.SetLogo(QPixmap(QStringLiteral(":/images/images/ServerON_128.png")));
    about.exec();
}

void MainWindow::on_action_HelpManual_triggered() {
    fhnr::OpenHelpManual(this);
}

void MainWindow::on_action_QuickstartGuide_triggered() {
    fhnr::OpenQuickstartGuide(this);
}

void MainWindow::on_action_Exit_triggered() {
    if (m_connection) DisconnectFromServer();
    close();
}

// --- What the window asks of the user and the desktop ---

bool MainWindow::AskYesNo(const QString& title, const QString& text) {
    return QMessageBox::warning(this, title, text, QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No) == QMessageBox::Yes;
}

void MainWindow::ShowCritical(const QString& title, const QString& text) {
    QMessageBox::critical(this, title, text, QMessageBox::Ok);
}

int MainWindow::RunPreferencesDialog(fhnr::PreferencesDialog& dialog) {
    return dialog.exec();
}

bool MainWindow::AskCustomServer(QString* host, int* port) {
    fhnr::NetworkSettingsDialog dialog(this, true);
    if (dialog.exec() != QDialog::Accepted) return false;
    *host = dialog.Host();
    *port = dialog.Port();
    return true;
}

QString MainWindow::AskExportFileName() {
    const QString filter = tr("Plain Text") + QStringLiteral(" (*.txt);; ") + tr("All files") +
                           QStringLiteral(" (*.*)");
    return QFileDialog::getSaveFileName(this, tr("Export Log"),
                                        QCoreApplication::applicationDirPath(), filter);
}

std::shared_ptr<platform::StartedProgram> MainWindow::StartProgram(
    const platform::ProgramLaunch& launch, QString* error) {
    return platform::SessionProgram::Start(launch, error);
}

void MainWindow::Pause(int ms) {
    if (ms > 0) QThread::msleep(static_cast<unsigned long>(ms));
}

/*
 * Runs the agent's main window: a Tasks tab, a History log, a status bar, a Connect menu and,
 * where the desktop offers one, a tray icon. Server choices arrive from the menu or from discovery
 * and leave as ServerSelected or StopAgent signals; the outcome comes back through
 * on_AgentStatusChanged, which brings menu, status bar and tray into step. The status texts name
 * the host and port kept here, so these must be current when a status arrives. The wanted tray
 * picture and tip live in members, and UpdateTray copies them to the icon outside a batch. Layout
 * and discovery port persist through QSettings.
 */
#include "NetWidgets/AgentWindow.h"

#include <QApplication>
#include <QBitArray>
#include <QClipboard>
#include <QCloseEvent>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QStatusBar>
#include <QTextStream>

#include "NetWidgets/AboutDialog.h"
#include "NetWidgets/AgentOptionsDialog.h"
#include "NetWidgets/ConnectMenu.h"
#include "NetWidgets/LogTextEdit.h"
#include "NetWidgets/NetworkSettingsDialog.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/RunAtLogon.h"
#include "NetWidgets/StoredPort.h"
#include "NetWidgets/TaskListWidget.h"
#include "NetWidgets/TranslationLoader.h"
#include "fhnr/Connection.h"
#include "ui_AgentWindow.h"

// The icons are compiled into this library from agentwindow.qrc; a static library's
// resources are registered only when something refers to them.
static void RegisterAgentWindowResources() {
    // This macro declares an external function, so it must stand outside any namespace; that is
    // why the wrapper sits at global scope.
    Q_INIT_RESOURCE(agentwindow);
}

namespace fhnr {

// Handed to the translation loader as its scope, whereas the settings in this class are opened
// under ApplicationName().
const QString AgentWindow::kAgentApplicationName = QStringLiteral("Tessaril Network Rendering Agent");

namespace {
const QString kGeometryKey = QStringLiteral("Geometry");
const QString kWindowStateKey = QStringLiteral("WindowState");
const QString kVisibleColumnsKey = QStringLiteral("VisibleColumns");
const QString kBalloonKey = QStringLiteral("Balloon");
const QString kDiscoveryPortKey = QStringLiteral("DiscoveryPort");
constexpr int kBalloonMs = 10000;
// Valid tray states run from 0 to 3; SetTrayState turns any other number into 3.
constexpr int kTrayStates = 4;
// Agent statuses and tray states are separate numberings: status 0 means connected and leads to
// tray state 1, while status 4 leads to tray state 3.
constexpr int kStatusReconnecting = 4;
constexpr int kLastStatus = kStatusReconnecting;

// Only marked for translation here; the lookup happens through tr() in the About slot, so the
// context written below must stay equal to the class's own.
const char* const kMakersNotice =
    QT_TRANSLATE_NOOP("fhnr::AgentWindow",
                      "Fernhollows Tessaril network rendering.<br>"
                      "Copyright &copy; Fernhollows. All rights reserved.");

// One position per process: the options dialog reopens where it was last closed.
bool g_optionsPositionKnown = false;
// Has a meaning only once g_optionsPositionKnown is true.
QPoint g_optionsPosition;

// The stored discovery port, or fallback when none is stored or it is no port (with a warning).
quint16 StoredDiscoveryPort(const QSettings& settings, quint16 fallback) {
    quint16 port = fallback;
    ReadStoredPort(settings, kDiscoveryPortKey, &port);
    return port;
}

// Returns 0 for text that is no number or does not fit 16 bits: "4000" gives 4000, while "abc" and
// "70000" both give 0.
unsigned short PortOf(const QString& text) {
    bool isNumber = false;
    const ushort port = text.toUShort(&isNumber);
    return isNumber ? port : 0;
}
}  // namespace

// The order matters: the form exists before it is retranslated, the signals are connected before
// the menu receives servers, and the saved layout is applied last, when the task table whose
// columns it hides is in place.
AgentWindow::AgentWindow(QWidget* parent) : QMainWindow(parent), m_ui(new Ui_AgentWindow) {
    RegisterAgentWindowResources();
    m_ui->setupUi(this);

    m_iconDisabled = QIcon(QStringLiteral(":/icons/images/AgentDISABLED_16.png"));
    m_iconOn = QIcon(QStringLiteral(":/icons/images/AgentON_16.png"));
    m_iconWorking = QIcon(QStringLiteral(":/icons/images/AgentWORKING_16.png"));
    m_iconProblem = QIcon(QStringLiteral(":/icons/images/AgentPROBLEM_16.png"));
    m_trayMenu = new QMenu(this);
    m_trayPicture = m_iconDisabled;
    m_trayToolTip = ApplicationName();
    m_trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    // Without a tray no icon is created, so code that uses m_trayIcon tests the pointer first; the
    // wanted picture and tip are recorded either way.
    if (m_trayAvailable) {
        m_trayIcon = new QSystemTrayIcon(m_iconDisabled, this);
        m_trayIcon->setContextMenu(m_trayMenu);
        m_trayIcon->setToolTip(m_trayToolTip);
        connect(m_trayIcon, &QSystemTrayIcon::activated, this, &AgentWindow::on_trayIcon_activated);
        m_trayIcon->setVisible(true);
    }

    m_statusIconLabel = new QLabel(this);
    m_statusIconLabel->setPixmap(QPixmap(QStringLiteral(":/icons/images/disconnectedIcon.png")));
    m_statusLabel = new QLabel(this);
    m_ui->statusBar->setContentsMargins(5, 0, 0, 0);
    m_ui->statusBar->addWidget(m_statusIconLabel);
    m_ui->statusBar->addWidget(m_statusLabel);
    m_workerStateLabel = new QLabel(this);
    m_workerStateLabel->setStyleSheet(QStringLiteral("color: red;"));
    m_workerStateLabel->hide();
    m_ui->statusBar->addPermanentWidget(m_workerStateLabel);

    m_versionText = QStringLiteral("xxx.xxx.xxx");

    // The window's own language, chosen in its Preferences under its own settings scope. The
    // loader stays for the window's life, so every text shown afterwards (status bar, tray,
    // dialogs, History) speaks it; the texts made before it was loaded are set again here.
    m_translations = std::make_unique<TranslationLoader>();
    m_translations->Load(kAgentApplicationName);
    m_ui->retranslateUi(this);
    m_trayMenu->addAction(tr("&Show Agent"), this, &AgentWindow::ShowWindow);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(tr("&Quit"), this, &AgentWindow::QuitAgent);
    m_statusLabel->setText(tr("Not Connected"));
    m_title = tr("Network Render Agent");

    m_taskListWidget = new TaskListWidget(
        true, this,
        {TaskListWidget::AgentColumn, TaskListWidget::RenderInformationColumn, TaskListWidget::DestinationColumn});
    m_taskListWidget->SetHighlightMode(TaskListWidget::NoHighlight);
    // The form's placeholder pages are swapped for the real widgets. removeTab only detaches a
    // page, hence the explicit delete. The tabs go from [tab_1, tab_2] to [tab_2], then to [Tasks,
    // tab_2], so the second placeholder is at index 1 again when its turn comes.
    m_ui->tabWidget->removeTab(0);
    delete m_ui->tab_1;
    m_ui->tab_1 = nullptr;
    m_ui->tabWidget->insertTab(0, m_taskListWidget, tr("Tasks"));

    m_logTextEdit = new LogTextEdit(QList<QAction*>{m_ui->action_Copy, m_ui->action_ExportLog,
                                                    m_ui->action_SelectAll, m_ui->action_ClearLog},
                                    this);
    m_logTextEdit->setReadOnly(true);
    // Nobody undoes a log: without this every line would be kept a second time for undo.
    m_logTextEdit->setUndoRedoEnabled(false);
    m_ui->tabWidget->removeTab(1);
    delete m_ui->tab_2;
    m_ui->tab_2 = nullptr;
    m_ui->tabWidget->insertTab(1, m_logTextEdit, tr("History"));
    connect(m_logTextEdit, &QTextEdit::copyAvailable, this, &AgentWindow::EnableCopy);
    m_ui->tabWidget->setCurrentIndex(0);

    m_connectMenu = new ConnectMenu(tr("&Connect"), this);
    m_ui->menuBar->insertMenu(m_ui->menu_Help->menuAction(), m_connectMenu);
    // Also reached when the menu triggers an action from its own mouse handling, so ServerClicked
    // is the one place where a chosen entry is acted on.
    connect(m_connectMenu, &QMenu::triggered, this, &AgentWindow::ServerClicked);
    connect(m_connectMenu, &ConnectMenu::preferredServerFound, this,
            &AgentWindow::SetPreferredServerConnection);
    QSettings settings(OrganisationName(), ApplicationName());
    // Must precede StartDiscovery, which passes the menu's port on to the browser. Without a
    // stored key the menu keeps its default port.
    if (settings.contains(kDiscoveryPortKey))
        m_connectMenu->SetDiscoveryPort(StoredDiscoveryPort(settings, m_connectMenu->DiscoveryPort()));
    // Restored servers enter the menu ahead of discovered ones. Entries are keyed by lower-case
    // host name, so a later discovery report for the same host adds no second entry.
    m_connectMenu->RestoreRecentServers();
    m_connectMenu->StartDiscovery();

    RestoreSettings();
}

// Saves the layout as closeEvent does, because QuitAgent ends the event loop without closing the
// window.
AgentWindow::~AgentWindow() {
    emit StopAgent();
    QSettings settings(OrganisationName(), ApplicationName());
    settings.setValue(kGeometryKey, saveGeometry());
    settings.setValue(kWindowStateKey, saveState(0));
    // The returned array is owned here and freed on leaving; a null result leaves the stored
    // columns as they were.
    std::unique_ptr<QBitArray> columns(m_taskListWidget->GetVisibleColumns());
    if (columns) settings.setValue(kVisibleColumnsKey, *columns);
    m_connectMenu->StopDiscovery();
}

void AgentWindow::SetTitle(const QString& title) {
    m_title = title;
    setWindowTitle(title);
}

void AgentWindow::SetVersionText(const QString& text) {
    m_versionText = text;
}

void AgentWindow::EnableDiscoveryPortOption() {
    m_discoveryPortOption = true;
}

// Each part is optional, and a missing key leaves the default. The version 0 given to restoreState
// must match the one given to saveState, or Qt rejects the saved state.
void AgentWindow::RestoreSettings() {
    QSettings settings(OrganisationName(), ApplicationName());
    if (settings.contains(kGeometryKey)) restoreGeometry(settings.value(kGeometryKey).toByteArray());
    if (settings.contains(kWindowStateKey)) restoreState(settings.value(kWindowStateKey).toByteArray(), 0);
    if (!settings.contains(kVisibleColumnsKey)) return;
    // A cleared bit hides its column, and set bits change nothing: 1,0,1 hides column 1 alone.
    // Bits beyond the table are ignored, and columns beyond the stored bits keep their visibility.
    const QBitArray columns = settings.value(kVisibleColumnsKey).toBitArray();
    for (int i = 0; i < columns.size() && i < TaskListWidget::ColumnCount; ++i)
        if (!columns.testBit(i)) m_taskListWidget->SetColumnHidden(i, true);
}

// Besides returning the menu's preferred server, this adopts it as the current host and port if it
// splits into exactly two parts. "render1:4000" sets both; an empty text or one with more colons
// is returned but leaves them unchanged.
QString AgentWindow::RememberedServer() {
    const QString server = m_connectMenu->PreferredServer();
    const QStringList parts = server.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() == 2) {
        m_serverHost = parts.at(0);
        m_serverPort = PortOf(parts.at(1));
    }
    return server;
}

// Only records what the status texts will name; it neither connects nor emits anything.
void AgentWindow::SetServer(const QString& host, unsigned short port) {
    m_serverHost = host;
    m_serverPort = port;
}

QString AgentWindow::StatusText() const {
    return m_statusLabel->text();
}

QString AgentWindow::WorkerStateText() const {
    return m_workerStateLabel->text();
}

void AgentWindow::QuitAgent() {
    // Not quit(): Qt 6's quit() first asks every window to close, and a window that only hides
    // into the tray refuses, which cancels the quit.
    QCoreApplication::exit(0);
}

// Governs AutoServerSelect and SetPreferredServerConnection; entries the user clicks are obeyed
// regardless.
void AgentWindow::SetAutomaticServerSelection(bool enabled) {
    m_automaticSelection = enabled;
}

// Builds the tip from whichever parts apply, for example "<application> - Reconnecting to
// render1:4000 - <worker state>". Callers must update m_reconnecting and m_workerState first.
QString AgentWindow::StateToolTip() const {
    QString tip = ApplicationName();
    if (m_reconnecting) tip += QStringLiteral(" - ") + tr("Reconnecting to %1:%2").arg(m_serverHost).arg(m_serverPort);
    if (!m_workerState.isEmpty()) tip += QStringLiteral(" - ") + m_workerState;
    return tip;
}

// An empty text hides the red label and drops the part from the tip. While the tray is in state 2
// the tip stays, and the new text shows when SetTrayState next moves to another state.
void AgentWindow::SetWorkerState(const QString& text) {
    m_workerState = text;
    m_workerStateLabel->setText(text);
    m_workerStateLabel->setVisible(!text.isEmpty());
    // The tray keeps a task tool tip while a task runs; otherwise it shows the new state.
    if (m_trayState != 2) SetTrayIcon(m_trayPicture, StateToolTip());
}

void AgentWindow::SetTrayIcon(const QIcon& icon, const QString& toolTip) {
    m_trayPicture = icon;
    m_trayToolTip = toolTip;
    UpdateTray();
}

// Does nothing during a batch, since EndBatch calls it again with the latest values; several
// changes in a batch thus reach the tray as one. Copies of a QIcon share a cache key, so equal
// keys mean the picture is already set.
void AgentWindow::UpdateTray() {
    if (!m_trayIcon || m_batchDepth > 0) return;
    // A desktop's tray redraws (and may be sent the picture again) on every change.
    if (m_trayIcon->icon().cacheKey() != m_trayPicture.cacheKey())
        m_trayIcon->setIcon(m_trayPicture);
    if (m_trayIcon->toolTip() != m_trayToolTip) m_trayIcon->setToolTip(m_trayToolTip);
}

// Batches nest, and only the outermost pair reaches the task list and log: depth 0 to 1 opens
// them, 1 to 2 does nothing, 2 to 1 does nothing, 1 to 0 closes them.
void AgentWindow::BeginBatch() {
    if (m_batchDepth++ > 0) return;
    m_taskListWidget->BeginBatch();
    m_logTextEdit->BeginAppend();
}

void AgentWindow::EndBatch() {
    // The zero test comes first, so an unmatched call is ignored and the depth never drops below
    // 0.
    if (m_batchDepth == 0 || --m_batchDepth > 0) return;
    m_taskListWidget->EndBatch();
    m_logTextEdit->EndAppend();
    if (m_logWrittenInBatch) m_logTextEdit->repaint();
    m_logWrittenInBatch = false;
    UpdateTray();
}

// States are 0 disabled, 1 on, 2 working and 3 problem. Going to 2 keeps the present tip, so one
// set by ShowTaskInTray before the change survives; the others rebuild it.
void AgentWindow::SetTrayState(int state) {
    qDebug() << "Changing tray icon to " << state;
    if (state < 0 || state >= kTrayStates) {
        qWarning() << "Invalid Agent Icon Status";
        state = 3;
    }
    m_trayState = state;
    switch (state) {
        case 0: SetTrayIcon(m_iconDisabled, StateToolTip()); break;
        case 1: SetTrayIcon(m_iconOn, StateToolTip()); break;
        case 2: SetTrayIcon(m_iconWorking, m_trayToolTip); break;  // keeps a task tool tip
        default: SetTrayIcon(m_iconProblem, StateToolTip()); break;
    }
}

void AgentWindow::ShowTaskInTray(const fhnr::Uuid& taskID) {
    const QString progress = m_taskListWidget->GetTaskProgress(taskID);
    QString description = m_taskListWidget->GetTaskDescription(taskID);
    QString tip = StateToolTip();
    if (!progress.isEmpty() && !description.isEmpty()) {
        // Keeps what follows the last slash: "jobs/shot" has it at index 4, so mid(5) gives
        // "shot". Without a slash, lastIndexOf returns -1 and mid(0) keeps the whole text.
        description = description.mid(description.lastIndexOf(QLatin1Char('/')) + 1);
        // Both values go in with one arg() call, so a "%2" inside the description is not replaced
        // in turn. The last percent sign is literal: "shot - 42%".
        tip = QStringLiteral("%1 - %2%").arg(description, progress);
    }
    m_trayToolTip = tip;
    UpdateTray();
}

// Status 0 is connected and 4 is reconnecting; 1, 2 and 3 all end as not connected, with 2 and 3
// first offering to delete a server picked from the menu. Numbers outside 0 to 4 change nothing.
void AgentWindow::on_AgentStatusChanged(int status) {
    qDebug() << "Agent status changed to " << status;
    if (status < 0 || status > kLastStatus) return;
    // Set before any branch, because StateToolTip reads it when the tray tip is rebuilt below.
    m_reconnecting = status == kStatusReconnecting;
    if (status == kStatusReconnecting) {
        // An empty host unchecks the server entries and disables Disconnect. It also lets the menu
        // announce its preferred server again when discovery next reports it.
        m_connectMenu->SetConnectedServer(QString(), 0);
        m_statusIconLabel->setPixmap(QPixmap(QStringLiteral(":/icons/images/disconnectedIcon.png")));
        m_statusLabel->setText(tr("Reconnecting  -  %1:%2").arg(m_serverHost).arg(m_serverPort));
        m_trayState = 3;
        SetTrayIcon(m_iconProblem, StateToolTip());
        return;
    }
    if (status == 0) {
        m_statusIconLabel->setPixmap(QPixmap(QStringLiteral(":/icons/images/connectedIcon.png")));
        m_statusLabel->setText(tr("Connected  -  %1:%2").arg(m_serverHost).arg(m_serverPort));
        // The menu adds the host if it is not listed, checks its entry and makes it the preferred
        // server, which it stores for the next run.
        m_connectMenu->SetConnectedServer(m_serverHost, m_serverPort);
        SetTrayState(1);
        return;
    }
    if (status == 2 || status == 3) {
        if (m_serverPickedFromMenu) {
            // This dialog runs its own event loop, so the status bar and tray below change only
            // after it is answered. No is the default button.
            const auto answer = QMessageBox::warning(
                this, ApplicationName(),
                tr("\"%1\" is not responding.\nDo you want to delete it from the list?").arg(m_serverHost),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer == QMessageBox::Yes) m_connectMenu->RemoveServer(m_serverHost);
        }
        // Cleared whatever the answer, so repeated failures do not ask again until another listed
        // entry is picked.
        m_serverPickedFromMenu = false;
    }
    m_connectMenu->SetConnectedServer(QString(), 0);
    m_statusIconLabel->setPixmap(QPixmap(QStringLiteral(":/icons/images/disconnectedIcon.png")));
    m_statusLabel->setText(tr("Not Connected"));
    qDebug() << "Changing tray icon to " << 3;
    m_trayState = 3;
    SetTrayIcon(m_iconProblem, StateToolTip());
}

// Other reasons, such as a request for the context menu, are left to the tray icon itself.
void AgentWindow::on_trayIcon_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) ShowWindow();
}

void AgentWindow::EnableLogActions(bool enable) {
    m_ui->action_ExportLog->setEnabled(enable);
    m_ui->action_ClearLog->setEnabled(enable);
    m_ui->action_SelectAll->setEnabled(enable);
}

// Outside a batch the log is repainted at once instead of at the next pass of the event loop, so a
// line is visible even if the caller stays busy.
void AgentWindow::WriteToLog(QString log_str) {
    m_logTextEdit->AppendWithTime(log_str);
    if (m_batchDepth == 0)
        m_logTextEdit->repaint();
    else
        m_logWrittenInBatch = true;  // repainted once, at the end of the batch
    EnableLogActions(true);
}

// The colour becomes the editor's current one for this single call and is put back afterwards, so
// later lines do not inherit it.
void AgentWindow::WriteToLog(QString log_str, QColor textColour) {
    const QColor previous = m_logTextEdit->textColor();
    m_logTextEdit->setTextColor(textColour);
    WriteToLog(log_str);
    m_logTextEdit->setTextColor(previous);
}

void AgentWindow::ShowWindow() {
    showNormal();
    raise();
    activateWindow();
}

// The menu answers by emitting preferredServerFound, so the connection request goes out through
// SetPreferredServerConnection. With no server entry in the menu nothing happens.
void AgentWindow::AutoServerSelect() {
    if (!m_automaticSelection) return;
    m_connectMenu->SelectFirstServer();
}

// The menu reports "not found" with an empty server text, so the test for emptiness covers that
// case and the flag is not needed.
void AgentWindow::SetPreferredServerConnection(bool found, QString server) {
    Q_UNUSED(found);
    // A server named on the command line is the only one the agent connects to by itself.
    if (server.isEmpty() || !m_automaticSelection) return;
    const QStringList parts = server.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        qWarning() << "Preferred server" << server << "is not host:port; ignored";
        return;
    }
    emit ServerSelected(server);
    m_serverHost = parts.at(0);
    m_serverPort = PortOf(parts.at(1));
}

// Handles the custom entry, Disconnect and the server entries, told apart by the action's data.
// The two fixed markers are compared before the data is split as host:port.
void AgentWindow::ServerClicked(QAction* action) {
    if (!action) return;
    const QString data = action->data().toString();
    if (data == ConnectMenu::CUSTOM_SERVER_DATA) {
        NetworkSettingsDialog dialog(this, true);
        if (dialog.exec() != QDialog::Accepted) return;
        m_serverHost = dialog.Host();
        m_serverPort = static_cast<unsigned short>(dialog.Port());
        emit ServerSelected(m_serverHost + QLatin1Char(':') + QString::number(m_serverPort));
        return;
    }
    if (!action->isEnabled()) return;
    if (data == ConnectMenu::DISCONNECT_DATA) {
        emit StopAgent();
        return;
    }
    const QStringList parts = data.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        qWarning() << "Server entry" << data << "is not host:port; ignored";
        return;
    }
    // Marks the server as one that has a menu entry, so on_AgentStatusChanged can offer to delete
    // it if it does not respond.
    m_serverPickedFromMenu = true;
    // Stored before the signal goes out, so a receiver that reports a status straight away gets
    // texts with the new host.
    m_serverHost = parts.at(0);
    m_serverPort = PortOf(parts.at(1));
    emit ServerSelected(data);
}

void AgentWindow::EnableCopy(bool enable) {
    m_ui->action_Copy->setEnabled(enable);
}

void AgentWindow::on_action_Exit_triggered() {
    const auto answer = QMessageBox::question(this, windowTitle(),
                                              tr("Are you sure you want to shut down the agent?"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes) QuitAgent();
}

void AgentWindow::on_action_About_triggered() {
    AboutDialog about(this);
    about.setWindowTitle(tr("About ") + m_title);
    about.SetHeaderText(m_title);
    about.SetText(tr(kMakersNotice));
    about.SetInformativeText(m_title + tr(" Version : ") + m_versionText);
    about.SetLogo(QPixmap(QStringLiteral(":/pngfiles/images/AgentON_128.png")));
    about.exec();
}

void AgentWindow::on_action_HelpManual_triggered() {
    OpenHelpManual(this);
}

void AgentWindow::on_action_QuickstartGuide_triggered() {
    OpenQuickstartGuide(this);
}

// The discovery port is shown, read and saved only after EnableDiscoveryPortOption was called;
// otherwise the slot just runs the dialog and remembers its position.
void AgentWindow::on_action_Options_triggered() {
    AgentOptionsDialog dialog(this);
    unsigned short port = 0;
    QSettings settings(OrganisationName(), ApplicationName());
    if (m_discoveryPortOption) {
        dialog.ShowDiscoveryPort(true);
        port = StoredDiscoveryPort(settings, Connection::DefaultPortNumber());
        dialog.SetDiscoveryPort(port);
    }
    if (g_optionsPositionKnown) dialog.move(g_optionsPosition);
    const int result = dialog.exec();
    if (result == QDialog::Accepted && m_discoveryPortOption) {
        const unsigned short chosen = dialog.DiscoveryPort();
        if (chosen != port) {
            // The default is stored as the absence of the key. With 5000 stored, accepting 5000
            // writes nothing, choosing the default removes the key, and another number replaces
            // it.
            if (chosen == Connection::DefaultPortNumber())
                settings.remove(kDiscoveryPortKey);
            else
                settings.setValue(kDiscoveryPortKey, chosen);
            // The browser receives its port in StartDiscovery, so a new port takes effect only
            // through a restart.
            m_connectMenu->StopDiscovery();
            m_connectMenu->SetDiscoveryPort(chosen);
            m_connectMenu->StartDiscovery();
        }
    }
    // Taken after a cancel too; pos() and move() both include the window frame, so the dialog does
    // not creep between openings.
    g_optionsPosition = dialog.pos();
    g_optionsPositionKnown = true;
}

void AgentWindow::on_action_ExportLog_triggered() {
    const QString name = QFileDialog::getSaveFileName(
        this, tr("Export Log"), ProgramFolder(),
        tr("Plain Text") + QStringLiteral(" (*.txt);; ") + tr("All files") + QStringLiteral(" (*.*)"));
    // An empty name means the user cancelled.
    if (name.isEmpty()) return;
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return;
    // Declared after the file, so it is destroyed first and flushes its buffer while the file is
    // still open.
    QTextStream out(&file);
    out << m_logTextEdit->toPlainText();
}

// The log is now empty, so its actions stay disabled until WriteToLog adds a line.
void AgentWindow::on_action_ClearLog_triggered() {
    m_logTextEdit->clear();
    EnableLogActions(false);
}

void AgentWindow::on_action_Copy_triggered() {
    m_logTextEdit->copy();
}

void AgentWindow::on_action_SelectAll_triggered() {
    m_logTextEdit->selectAll();
}

// With a tray, closing only hides the window: ignoring the event cancels the close and the agent
// runs on. The geometry is saved before either path.
void AgentWindow::closeEvent(QCloseEvent* event) {
    QSettings settings(OrganisationName(), ApplicationName());
    settings.setValue(kGeometryKey, saveGeometry());
    settings.setValue(kWindowStateKey, saveState(0));
    if (!m_trayAvailable) {
        // No tray to come back from: the window is the program.
        event->accept();
        QuitAgent();
        return;
    }
    hide();
    event->ignore();
    // The key's presence is tested, not its value, so the hint appears only the first time the
    // window closes into the tray.
    if (settings.contains(kBalloonKey)) return;
    if (m_trayIcon) {
        m_trayIcon->showMessage(
            tr("Network Render Agent"),
            tr("The agent will keep running in the system tray. To terminate the agent, choose "
               "Quit in the context menu of the system tray."),
            QSystemTrayIcon::Information, kBalloonMs);
    }
    settings.setValue(kBalloonKey, true);
}

}  // namespace fhnr

// The Connect menu: server entries, discovery with probing, recent and preferred servers.
//
// Discovery hand-off: the browser calls ServerFoundCallback on its thread with a pointer to
// the menu's DiscoveryContext. The callback only queues the report; one detached worker at a
// time probes the queued servers in report order (so the first report names an entry) and,
// for each server that answers while the menu still exists (checked under the context's
// mutex, which the destructor takes to detach the menu), posts a queued AddServer call. The
// worker holds the context by shared pointer and ends when the queue is empty. Posting is
// thread-safe and Qt drops posted calls of a deleted object, so a slow probe can never touch
// a dead menu, and neither the browser thread nor the GUI thread ever waits for a probe.
#include "NetWidgets/ConnectMenu.h"

#include <QAction>
#include <QDebug>
#include <QMouseEvent>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "NetWidgets/ProgramIdentity.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerBrowser.h"

namespace fhnr {

const QString ConnectMenu::CUSTOM_SERVER_DATA = QStringLiteral("FHNR Custom");
const QString ConnectMenu::DISCONNECT_DATA = QStringLiteral("Disconnect");

namespace {

const QString kLastServerKey = QStringLiteral("LastServerConnected");
const QString kRecentServersKey = QStringLiteral("RecentServersUsed");
constexpr int kFixedEntries = 4;
constexpr int kHighestPort = 65535;

// The connection library's browser behind the discovery seam.
class BrowserDiscovery : public ServerDiscovery {
public:
    BrowserDiscovery() : m_browser(ServerBrowser::Create()) {}
    void SetDiscoveryPort(unsigned short port) override { m_browser->SetDiscoveryPort(port); }
    int Start(Callback callback, void* context) override {
        return m_browser->Start(callback, context);
    }
    int Stop() override { return m_browser->Stop(); }
    void RemoveServer(const QString& host) override { m_browser->RemoveServer(host); }

private:
    std::unique_ptr<ServerBrowser> m_browser;
};

QString HostPart(const QString& connectionString) {
    return connectionString.section(QLatin1Char(':'), 0, 0);
}

}  // namespace

struct ConnectMenu::DiscoveryContext {
    std::mutex mutex;             // guards every member below
    ConnectMenu* menu = nullptr;  // null once the menu is being destroyed
    ProbeFunction probe;
    std::deque<std::pair<QString, quint16>> pending;  // reports waiting for their probe
    bool workerRunning = false;

    // Worker thread: probes the queued reports one by one until none is left.
    static void ProbeLoop(std::shared_ptr<DiscoveryContext> context) {
        for (;;) {
            std::pair<QString, quint16> report;
            ProbeFunction probe;
            {
                std::lock_guard<std::mutex> lock(context->mutex);
                if (context->pending.empty() || !context->menu) {
                    context->pending.clear();
                    context->workerRunning = false;
                    return;
                }
                report = std::move(context->pending.front());
                context->pending.pop_front();
                probe = context->probe;
            }
            if (!probe || !probe(report.first, report.second)) continue;
            std::lock_guard<std::mutex> lock(context->mutex);
            if (context->menu) {
                QMetaObject::invokeMethod(context->menu, "AddServer", Qt::QueuedConnection,
                                          Q_ARG(QString, report.first),
                                          Q_ARG(quint16, report.second));
            }
        }
    }
};

ConnectMenu::ConnectMenu(const QString& title, QWidget* parent)
    : ConnectMenu(QString(), title, parent) {}

ConnectMenu::ConnectMenu(const QString& preferredServer, const QString& title, QWidget* parent)
    : QMenu(title, parent),
      m_preferredServer(preferredServer),
      m_discoveryPort(Connection::DefaultPortNumber()),
      m_discoveryFactory([] { return std::unique_ptr<ServerDiscovery>(new BrowserDiscovery); }),
      m_context(std::make_shared<DiscoveryContext>()) {
    m_context->menu = this;
    m_context->probe = &ConnectMenu::ProbeServer;
    m_loadingTimer = new QTimer(this);
    m_loadingTimer->setSingleShot(true);
    connect(m_loadingTimer, &QTimer::timeout, this, &ConnectMenu::HideLoadingAction);
    CreateActions();
}

ConnectMenu::~ConnectMenu() {
    if (m_serverBrowser) m_serverBrowser->Stop();
    {
        std::lock_guard<std::mutex> lock(m_context->mutex);
        m_context->menu = nullptr;
    }

    QSettings settings(OrganisationName(), ApplicationName());
    settings.setValue(kLastServerKey, m_preferredServer);
    QStringList recent;
    for (auto it = m_servers.constBegin(); it != m_servers.constEnd(); ++it)
        recent << it.key() + QLatin1Char(':') + QString::number(it.value());
    settings.setValue(kRecentServersKey, recent.join(QLatin1Char(',')));
}

void ConnectMenu::CreateActions() {
    m_customAction = new QAction(tr("C&ustom..."), this);
    m_customAction->setData(CUSTOM_SERVER_DATA);
    addAction(m_customAction);
    m_firstSeparator = insertSeparator(m_customAction);

    m_disconnectAction = new QAction(tr("&Disconnect"), this);
    m_disconnectAction->setData(DISCONNECT_DATA);
    m_disconnectAction->setEnabled(false);
    addAction(m_disconnectAction);
    m_secondSeparator = insertSeparator(m_disconnectAction);

    if (m_preferredServer.isEmpty() || m_preferredServer == QLatin1String(":0")) {
        QSettings settings(OrganisationName(), ApplicationName());
        m_preferredServer = settings.value(kLastServerKey).toString();
    }
}

void ConnectMenu::SetProbe(ProbeFunction probe) {
    std::lock_guard<std::mutex> lock(m_context->mutex);
    m_context->probe = std::move(probe);
}

bool ConnectMenu::ProbeServer(const QString& host, quint16 port) {
    std::unique_ptr<Connection> connection(
        Connection::GetConnection(host, port, nullptr, kProbeConnectTimeoutMs));
    return connection && connection->Probe(0, kProbeAnswerTimeoutMs) != 0;
}

int ConnectMenu::StartDiscovery() {
    if (m_serverBrowser) m_serverBrowser->Stop();

    // A restart inside the loading period keeps one "Loading..." entry, not two.
    delete m_loadingAction;
    m_loadingAction = new QAction(tr("Loading..."), this);
    m_loadingAction->setEnabled(false);
    insertAction(m_firstSeparator, m_loadingAction);
    m_loadingTimer->start(m_loadingPeriodMs);

    if (!m_serverBrowser) m_serverBrowser = m_discoveryFactory();
    m_serverBrowser->SetDiscoveryPort(m_discoveryPort);
    return m_serverBrowser->Start(&ConnectMenu::ServerFoundCallback, m_context.get());
}

int ConnectMenu::StopDiscovery() {
    return m_serverBrowser ? m_serverBrowser->Stop() : 0;
}

void ConnectMenu::ServerFoundCallback(const char* hostName, const char* /*address*/,
                                      unsigned short port, int status, void* context) {
    // Browser thread. The context outlives every callback: the menu stops the browser
    // before it lets go of its context.
    auto* raw = static_cast<DiscoveryContext*>(context);
    if (!raw || !hostName) {
        qWarning() << "Server discovery report without context or host name ignored";
        return;
    }
    if (status == ServerBrowser::ServerLost) return;
    if (status != ServerBrowser::ServerFound) {
        qWarning() << "Server discovery report with unknown status" << status << "ignored";
        return;
    }
    std::lock_guard<std::mutex> lock(raw->mutex);
    if (!raw->menu) return;
    raw->pending.emplace_back(QString::fromLatin1(hostName), quint16(port));
    if (!raw->workerRunning) {
        raw->workerRunning = true;
        std::thread(&DiscoveryContext::ProbeLoop, raw->menu->m_context).detach();
    }
}

void ConnectMenu::AddServer(QString serverName, quint16 portNumber) {
    const QString key = serverName.toLower();
    if (!m_servers.contains(key)) {
        auto* action = new QAction(serverName, this);
        action->setCheckable(true);
        action->setData(serverName + QLatin1Char(':') + QString::number(portNumber));
        insertAction(m_firstSeparator, action);
        m_servers.insert(key, portNumber);
    }
    if (m_preferredServerFound) return;
    if (serverName.compare(HostPart(m_preferredServer), Qt::CaseInsensitive) == 0) {
        qDebug().noquote() << "Preferred server found - " + serverName;
        emit preferredServerFound(true, m_preferredServer);
    }
}

void ConnectMenu::HideLoadingAction() {
    if (!m_loadingAction) return;
    removeAction(m_loadingAction);
    delete m_loadingAction;
    m_loadingAction = nullptr;
    if (!m_preferredServerFound) emit preferredServerFound(false, QString());
}

void ConnectMenu::SetConnectedServer(const QString& host, quint16 port) {
    bool matched = false;
    for (QAction* action : actions()) {
        if (!action->isCheckable()) continue;
        const bool isHost =
            !host.isEmpty() && action->text().compare(host, Qt::CaseInsensitive) == 0;
        action->setChecked(isHost);
        if (isHost) {
            m_disconnectAction->setEnabled(true);
            matched = true;
        }
    }

    if (!host.isEmpty()) {
        if (!matched) {
            auto* action = new QAction(host, this);
            action->setCheckable(true);
            action->setChecked(true);
            action->setData(host + QLatin1Char(':') + QString::number(port));
            insertAction(m_firstSeparator, action);
            m_servers.insert(host.toLower(), port);
            m_disconnectAction->setEnabled(true);
        }
        m_preferredServer = host + QLatin1Char(':') + QString::number(port);
        m_preferredServerFound = true;
        qDebug().noquote() << "Preferred Server changed to " + m_preferredServer;
        return;
    }

    qDebug() << "Disconnecting from server";
    if (!m_preferredServer.isEmpty() && m_serverBrowser)
        m_serverBrowser->RemoveServer(HostPart(m_preferredServer));
    m_disconnectAction->setEnabled(false);
    m_preferredServerFound = false;
}

void ConnectMenu::RemoveServer(const QString& host) {
    const QStringList parts = m_preferredServer.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    for (QAction* action : actions()) {
        if (!action->isCheckable() || action->text().compare(host, Qt::CaseInsensitive) != 0)
            continue;
        if (action->text().compare(parts.first(), Qt::CaseInsensitive) == 0)
            m_preferredServerFound = false;
        removeAction(action);
        delete action;
        break;
    }
    m_servers.remove(host.toLower());
}

void ConnectMenu::RestoreRecentServers() {
    QSettings settings(OrganisationName(), ApplicationName());
    const QStringList items =
        settings.value(kRecentServersKey).toString().split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& item : items) {
        const QStringList parts = item.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() != 2) continue;
        bool isNumber = false;
        const uint port = parts.at(1).toUInt(&isNumber);
        if (!isNumber || port == 0 || port > kHighestPort) {
            qWarning() << "Recent server" << item << "has no valid port; skipped";
            continue;
        }
        AddServer(parts.at(0), quint16(port));
    }
}

void ConnectMenu::SelectFirstServer() {
    if (actions().size() <= kFixedEntries) return;
    // The first server entry; a "Loading..." entry above the fixed ones is not a server.
    for (QAction* action : actions()) {
        if (action->isCheckable()) {
            m_preferredServer = action->data().toString();
            emit preferredServerFound(true, m_preferredServer);
            return;
        }
    }
}

void ConnectMenu::mouseReleaseEvent(QMouseEvent* event) {
    QAction* action = actionAt(event->position().toPoint());
    if (!action) {
        QMenu::mouseReleaseEvent(event);
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    if (!action->isChecked() && !action->text().isEmpty() && action->text() != tr("Loading...")) {
        m_preferredServer.clear();
        action->trigger();
    }
    close();
    event->accept();
}

}  // namespace fhnr

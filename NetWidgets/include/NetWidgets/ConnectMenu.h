// fhnr::ConnectMenu: the menu from which the console and the agent window pick a server.
//
// It lists known servers as checkable entries (the connected one checked) above two fixed
// entries, "C&ustom..." and "&Disconnect". Servers come from discovery (only those that
// answer a probe), from the recent-server list saved by an earlier run, and from the owner's
// SetConnectedServer. The menu never connects by itself: the owner reacts to the triggered
// entries and to preferredServerFound, connects, and reports back with SetConnectedServer
// or RemoveServer.
//
// Threads: the menu lives on the GUI thread. Discovery reports arrive on the browser's
// thread; each is probed on a short-lived worker thread and only a queued AddServer call
// reaches the menu, so neither a report nor stopping the browser ever waits for a probe.
// Settings ("LastServerConnected", "RecentServersUsed") use OrganisationName() and
// ApplicationName().
#pragma once

#include <QMap>
#include <QMenu>
#include <QString>
#include <functional>
#include <memory>

class QAction;
class QTimer;

namespace fhnr {

// Where the menu's discovery reports come from: the connection library's ServerBrowser,
// or a fake in tests. Start's callback is called on the source's own thread with the
// server's host name (Latin-1), its address, its TCP port, a status (0 found, 1 lost) and
// the context; no callback runs after Stop returns.
class ServerDiscovery {
public:
    using Callback = void (*)(const char* hostName, const char* address, unsigned short port,
                              int status, void* context);
    virtual ~ServerDiscovery() = default;
    virtual void SetDiscoveryPort(unsigned short port) = 0;
    virtual int Start(Callback callback, void* context) = 0;
    virtual int Stop() = 0;
    virtual void RemoveServer(const QString& host) = 0;
};

class ConnectMenu : public QMenu {
    Q_OBJECT
public:
    static const QString CUSTOM_SERVER_DATA;  // "FHNR Custom"
    static const QString DISCONNECT_DATA;     // "Disconnect"
    static constexpr int kLoadingPeriodMs = 3000;
    static constexpr int kProbeConnectTimeoutMs = 2000;
    static constexpr int kProbeAnswerTimeoutMs = 10000;

    // Makes the discovery source for the first StartDiscovery.
    using DiscoveryFactory = std::function<std::unique_ptr<ServerDiscovery>()>;
    // True when a server at host:port answers; runs on a worker thread.
    using ProbeFunction = std::function<bool(const QString& host, quint16 port)>;

    explicit ConnectMenu(const QString& title, QWidget* parent = nullptr);
    ConnectMenu(const QString& preferredServer, const QString& title, QWidget* parent);
    ~ConnectMenu() override;

    int StartDiscovery();
    int StopDiscovery();
    void SetDiscoveryPort(quint16 port) { m_discoveryPort = port; }
    quint16 DiscoveryPort() const { return m_discoveryPort; }
    QString PreferredServer() const { return m_preferredServer; }
    void SetPreferredServer(const QString& server) { m_preferredServer = server; }
    // host not empty: a connection to host:port was made; empty: the owner disconnected.
    void SetConnectedServer(const QString& host, quint16 port);
    // The owner could not reach host: its entry goes.
    void RemoveServer(const QString& host);
    void RestoreRecentServers();
    void SelectFirstServer();

    // Seams for tests and tuning; set before StartDiscovery.
    void SetDiscoveryFactory(DiscoveryFactory factory) { m_discoveryFactory = std::move(factory); }
    void SetProbe(ProbeFunction probe);
    void SetLoadingPeriod(int ms) { m_loadingPeriodMs = ms; }

    // The real probe: connect within 2000 ms, then a round trip within 10000 ms.
    static bool ProbeServer(const QString& host, quint16 port);

    QAction* CustomAction() const { return m_customAction; }
    QAction* DisconnectAction() const { return m_disconnectAction; }
    QAction* LoadingAction() const { return m_loadingAction; }
    bool IsPreferredServerFound() const { return m_preferredServerFound; }
    // Known servers: lower-case name -> port.
    const QMap<QString, quint16>& Servers() const { return m_servers; }

signals:
    void preferredServerFound(bool found, QString connectionString);

private slots:
    void AddServer(QString serverName, quint16 portNumber);
    void HideLoadingAction();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    struct DiscoveryContext;

    void CreateActions();
    static void ServerFoundCallback(const char* hostName, const char* address, unsigned short port,
                                    int status, void* context);

    QAction* m_loadingAction = nullptr;
    QAction* m_customAction = nullptr;
    QAction* m_firstSeparator = nullptr;
    QAction* m_disconnectAction = nullptr;
    QAction* m_secondSeparator = nullptr;
    std::unique_ptr<ServerDiscovery> m_serverBrowser;
    QString m_preferredServer;
    bool m_preferredServerFound = false;
    quint16 m_discoveryPort;
    QMap<QString, quint16> m_servers;

    DiscoveryFactory m_discoveryFactory;
    std::shared_ptr<DiscoveryContext> m_context;
    QTimer* m_loadingTimer = nullptr;
    int m_loadingPeriodMs = kLoadingPeriodMs;
};

}  // namespace fhnr

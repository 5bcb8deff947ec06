// Connect menu: fixed entries, merging of discovered servers, probing, the "Loading..."
// period, the preferred server, connect and disconnect reports, recent servers saved and
// restored, mouse handling, and once the real discovery pair over 127.0.0.1.
#include <QAction>
#include <QMouseEvent>
#include <QSettings>
#include <QSignalSpy>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "FarmTestSupport/WidgetTestMain.h"
#include "NetWidgets/ConnectMenu.h"
#include "NetWidgets/ProgramIdentity.h"
#include "fhnr/ServerRegister.h"

using fhnr::ConnectMenu;

namespace {

// Discovery reports on demand, each from a thread of its own as the real browser does.
struct FakeDiscoveryState {
    // Held while the callback is set, cleared or run. It is not recursive, so a callback that
    // called Start or Stop on the same thread would deadlock.
    std::mutex mutex;
    fhnr::ServerDiscovery::Callback callback = nullptr;
    void* context = nullptr;
    unsigned short port = 0;
    int starts = 0;
    // Counted over the life of the state, not of one fake, so a case that restarts discovery
    // compares against an earlier reading.
    int stops = 0;
    QStringList removed;
};

// Hands what the menu asks for to a state object the test also holds, so the test can still read
// counts and removed hosts after the menu has destroyed its browser.
class FakeDiscovery : public fhnr::ServerDiscovery {
public:
    explicit FakeDiscovery(std::shared_ptr<FakeDiscoveryState> state) : m_state(std::move(state)) {}
    void SetDiscoveryPort(unsigned short port) override { m_state->port = port; }
    int Start(Callback callback, void* context) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->callback = callback;
        m_state->context = context;
        ++m_state->starts;
        return 0;
    }
    int Stop() override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // With the callback cleared, a later Report does nothing. The stale context stays behind
        // but is not read without a callback.
        m_state->callback = nullptr;
        ++m_state->stops;
        return 0;
    }
    void RemoveServer(const QString& host) override { m_state->removed << host; }

private:
    std::shared_ptr<FakeDiscoveryState> m_state;
};

}  // namespace

class ConnectMenuTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void fixedEntries();
    void discoveredServersMergeAndProbe();
    void preferredServerSignal();
    void loadingEntryAndTimeout();
    void connectAndDisconnectReports();
    void removeServerAndSelectFirst();
    void recentServersRestoredAndSaved();
    void lastServerReadWhenNoPreferredGiven_data();
    void lastServerReadWhenNoPreferredGiven();
    void mouseReleaseTriggersUncheckedEntries();
    void realDiscoveryPairOnLoopback();

private:
    std::unique_ptr<ConnectMenu> MakeMenu(const QString& preferred = QString());
    void Report(const char* host, unsigned short port, int status = 0);
    QStringList ServerTexts(const ConnectMenu& menu) const;

    std::shared_ptr<FakeDiscoveryState> m_state;
    QSet<QString> m_answering;  // hosts whose probe succeeds (lower case)
    // Shared with the probe function rather than referenced, because a probe may still be running
    // when its menu or its case has ended.
    std::shared_ptr<std::atomic<int>> m_probes = std::make_shared<std::atomic<int>>(0);
};

// The application name is part of the settings location that init() clears, so it has to be set
// before the first case runs.
void ConnectMenuTest::initTestCase() {
    fhnr::detail::SetApplicationName(QStringLiteral("Connect Menu Test"));
}

// Qt Test calls this before each test function and each data row. The new state and counter keep a
// late probe from an earlier case from changing the numbers of the next one.
void ConnectMenuTest::init() {
    m_state = std::make_shared<FakeDiscoveryState>();
    m_answering = {"render01", "render02", "beta", "alpha"};
    m_probes = std::make_shared<std::atomic<int>>(0);
    // A menu without a preferred server reads the last one from the settings, so values left by
    // one case would otherwise become the preferred server of the next.
    QSettings(fhnr::OrganisationName(), fhnr::ApplicationName()).clear();
}

// Builds a menu with a fake browser and a fake probe in place of the network. The answering hosts
// are copied here, so a change to m_answering after this call does not reach the menu.
std::unique_ptr<ConnectMenu> ConnectMenuTest::MakeMenu(const QString& preferred) {
    auto menu = std::make_unique<ConnectMenu>(preferred, QStringLiteral("&Connect"), nullptr);
    // The lambdas capture local copies instead of this, which keeps the state and the counter
    // alive for as long as the menu or a probe uses them.
    auto state = m_state;
    menu->SetDiscoveryFactory([state] { return std::make_unique<FakeDiscovery>(state); });
    const QSet<QString> answering = m_answering;
    auto probes = m_probes;
    menu->SetProbe([answering, probes](const QString& host, quint16) {
        // Counted before the answer is worked out, so probes of hosts that do not answer are
        // included.
        ++*probes;
        // m_answering holds lower case names, so "RENDER01" is looked up as "render01" and
        // succeeds.
        return answering.contains(host.toLower());
    });
    // Long enough that "Loading..." stays while a case runs; the loading case shortens it.
    menu->SetLoadingPeriod(60000);
    return menu;
}

// Joins the thread, so the callback has returned when this does. The menu still has to probe the
// host and take up the result, which is why callers wait with QTRY macros before they look at the
// entries.
void ConnectMenuTest::Report(const char* host, unsigned short port, int status) {
    std::thread([this, host, port, status] {
        // Held during the callback as well, so Stop cannot clear the callback or return while a
        // report is being delivered.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Reports before Start or after Stop are dropped. The address is the same for all hosts,
        // so entries can differ only by name and port.
        if (m_state->callback) m_state->callback(host, "127.0.0.1", port, status, m_state->context);
    }).join();
}

// Gives one string per server entry: the text, a "*" if it is checked, then "=" and the action's
// data. A connected render02 reads "render02*=render02:5126".
QStringList ConnectMenuTest::ServerTexts(const ConnectMenu& menu) const {
    QStringList texts;
    for (QAction* action : menu.actions()) {
        // Being checkable is what tells server entries from the separators, "Loading...",
        // "C&ustom..." and "&Disconnect". Making one of those checkable would upset the
        // comparisons in this class.
        if (action->isCheckable())
            texts << action->text() + (action->isChecked() ? "*" : "") + "=" +
                         action->data().toString();
    }
    return texts;
}

void ConnectMenuTest::fixedEntries() {
    auto menu = MakeMenu();
    const QList<QAction*> actions = menu->actions();
    // Discovery has not been started, so there is no "Loading..." entry and the count is that of
    // the fixed entries alone.
    QCOMPARE(actions.size(), 4);
    QVERIFY(actions[0]->isSeparator());
    QCOMPARE(actions[1], menu->CustomAction());
    QCOMPARE(actions[1]->text(), QString("C&ustom..."));
    QCOMPARE(actions[1]->data().toString(), QString("FHNR Custom"));
    QVERIFY(actions[2]->isSeparator());
    QCOMPARE(actions[3]->text(), QString("&Disconnect"));
    QCOMPARE(actions[3]->data().toString(), QString("Disconnect"));
    QVERIFY(!actions[3]->isEnabled());
    QCOMPARE(menu->title(), QString("&Connect"));
    QCOMPARE(menu->DiscoveryPort(), quint16(5125));
    QCOMPARE(menu->StopDiscovery(), 0);  // no browser yet
}

void ConnectMenuTest::discoveredServersMergeAndProbe() {
    auto menu = MakeMenu();
    menu->SetDiscoveryPort(6200);
    QCOMPARE(menu->StartDiscovery(), 0);
    // The port was set before the browser existed, so this shows that the menu keeps it and passes
    // it on when discovery starts.
    QCOMPARE(m_state->port, quint16(6200));

    Report("Render01", 5125);
    Report("render01", 6000);  // same server, other case: one entry, first text and port
    Report("RENDER01", 5125);
    Report("render02", 5126);
    Report("silent", 5125);       // does not answer the probe
    Report("render02", 5126, 1);  // lost reports are ignored
    QTRY_COMPARE_WITH_TIMEOUT(ServerTexts(*menu),
                              (QStringList{"Render01=Render01:5125", "render02=render02:5126"}),
                              30000);
    // Six reports were sent and the lost one is not probed, which leaves five: three for the
    // spellings of Render01, one for render02 and one for silent. A repeated report is therefore
    // probed again.
    QTRY_COMPARE_WITH_TIMEOUT(m_probes->load(), 5, 30000);
    // The list already looked right before the last probes had run. Handling pending events and
    // comparing again shows that neither the repeats nor the silent host added anything later.
    QCoreApplication::processEvents();
    QCOMPARE(ServerTexts(*menu), (QStringList{"Render01=Render01:5125", "render02=render02:5126"}));
    // The map is keyed by the lower case name although the entry shows "Render01". A missing key
    // would give 0 here, not an error.
    QCOMPARE(menu->Servers().value("render01"), quint16(5125));
    QVERIFY(!menu->Servers().contains("silent"));

    // Server entries sit above the first separator, below a young discovery's "Loading...".
    const QList<QAction*> actions = menu->actions();
    // Four fixed entries plus "Loading..." and two servers. "Loading..." is at 0 and the servers
    // at 1 and 2, so the first separator moves to 3.
    QCOMPARE(actions.size(), 4 + 3);
    QCOMPARE(actions[0], menu->LoadingAction());
    QVERIFY(actions[3]->isSeparator());
}

void ConnectMenuTest::preferredServerSignal() {
    auto menu = MakeMenu("render01:5125");
    QSignalSpy found(menu.get(), &ConnectMenu::preferredServerFound);
    menu->StartDiscovery();
    // A server other than the preferred one must not raise the signal, so the single signal
    // awaited below comes from Render01.
    Report("Render02", 5126);
    Report("Render01", 5125);
    QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, 30000);
    QCOMPARE(found.at(0).at(0).toBool(), true);
    // The signal carries the preferred server as it was given to the menu, "render01:5125",
    // although the report said "Render01". The match ignores case.
    QCOMPARE(found.at(0).at(1).toString(), QString("render01:5125"));

    Report("Render01", 5125);  // repeated until the owner connects
    QTRY_COMPARE_WITH_TIMEOUT(found.size(), 2, 30000);

    menu->SetConnectedServer("Render01", 5125);
    QVERIFY(menu->IsPreferredServerFound());
    // Waiting for one more probe proves that the next report got that far. Without the wait, the
    // unchanged signal count would be checked before the menu had done anything with the report.
    const int probesBefore = m_probes->load();
    Report("Render01", 5125);
    QTRY_COMPARE_WITH_TIMEOUT(m_probes->load(), probesBefore + 1, 30000);
    QCoreApplication::processEvents();
    QCOMPARE(found.size(), 2);
}

void ConnectMenuTest::loadingEntryAndTimeout() {
    // Whether the owner connects before the loading period ends, and how many signals are expected
    // once it has ended.
    struct Case {
        bool connectFirst;
        int emitted;
    };
    // render09 is never reported in either case, so the period always runs out. Only an owner that
    // has not connected by then is told that its preferred server was not found.
    for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
        auto menu = MakeMenu("render09:5125");
        menu->SetLoadingPeriod(200);
        QSignalSpy found(menu.get(), &ConnectMenu::preferredServerFound);
        // Both passes share one state and the first pass has already counted a stop, so the check
        // needs the difference.
        const int stopsBefore = m_state->stops;
        menu->StartDiscovery();
        QVERIFY(menu->LoadingAction());
        QCOMPARE(menu->LoadingAction()->text(), QString("Loading..."));
        QVERIFY(!menu->LoadingAction()->isEnabled());
        menu->StartDiscovery();  // a restart keeps one entry
        QCOMPARE(menu->actions().size(), 5);
        // The first start has no browser to stop. The restart stops the one that is running, which
        // gives exactly one more stop.
        QCOMPARE(m_state->stops, stopsBefore + 1);
        if (c.connectFirst) menu->SetConnectedServer("render09", 5125);
        QTRY_VERIFY_WITH_TIMEOUT(!menu->LoadingAction(), 30000);
        QCOMPARE(found.size(), c.emitted);
        if (c.emitted) {
            // A timeout is reported by the same signal as a find, with false and an empty server
            // name.
            QCOMPARE(found.at(0).at(0).toBool(), false);
            QCOMPARE(found.at(0).at(1).toString(), QString());
        }
        // Once "Loading..." has gone, four fixed entries remain. Connecting to the unlisted
        // render09 added an entry for it, which makes five.
        QCOMPARE(menu->actions().size(), c.connectFirst ? 5 : 4);
    }
}

void ConnectMenuTest::connectAndDisconnectReports() {
    auto menu = MakeMenu("render01:5125");
    menu->StartDiscovery();
    Report("Render01", 5125);
    Report("render02", 5126);
    QTRY_COMPARE_WITH_TIMEOUT(ServerTexts(*menu).size(), 2, 30000);

    // Matches the listed render02 in spite of the case, so no second entry appears and the entry
    // keeps its text. The preferred server does take the caller's spelling.
    menu->SetConnectedServer("RENDER02", 5126);
    QCOMPARE(ServerTexts(*menu),
             (QStringList{"Render01=Render01:5125", "render02*=render02:5126"}));
    QVERIFY(menu->DisconnectAction()->isEnabled());
    QCOMPARE(menu->PreferredServer(), QString("RENDER02:5126"));

    menu->SetConnectedServer("newhost", 6000);  // not listed yet: a checked entry is added
    // The check mark moves from render02 to the new entry, so one server at most is shown as
    // connected.
    QCOMPARE(ServerTexts(*menu), (QStringList{"Render01=Render01:5125", "render02=render02:5126",
                                              "newhost*=newhost:6000"}));
    QCOMPARE(menu->Servers().value("newhost"), quint16(6000));
    QCOMPARE(menu->PreferredServer(), QString("newhost:6000"));

    // An empty host with port 0 is how the owner reports a disconnect. The entry stays but is
    // unchecked, and the preferred server is kept although it no longer counts as found.
    menu->SetConnectedServer(QString(), 0);
    QCOMPARE(ServerTexts(*menu), (QStringList{"Render01=Render01:5125", "render02=render02:5126",
                                              "newhost=newhost:6000"}));
    QVERIFY(!menu->DisconnectAction()->isEnabled());
    QVERIFY(!menu->IsPreferredServerFound());
    QCOMPARE(menu->PreferredServer(), QString("newhost:6000"));
    // The browser is told to forget just the server that was disconnected. Moving from render02 to
    // newhost earlier did not remove render02.
    QCOMPARE(m_state->removed, QStringList{"newhost"});
}

void ConnectMenuTest::removeServerAndSelectFirst() {
    auto menu = MakeMenu();
    QSignalSpy found(menu.get(), &ConnectMenu::preferredServerFound);
    // With no servers in the menu this must do nothing, rather than take a separator or
    // "C&ustom..." for a server.
    menu->SelectFirstServer();
    QCOMPARE(found.size(), 0);

    menu->StartDiscovery();
    menu->SelectFirstServer();  // only "Loading..." above the fixed entries: no server
    QCOMPARE(found.size(), 0);
    Report("alpha", 5200);
    Report("beta", 5201);
    QTRY_COMPARE_WITH_TIMEOUT(ServerTexts(*menu).size(), 2, 30000);
    // Selecting raises the same signal as a discovered preferred server and also makes the
    // selected one preferred. No preferred server was given here, so the reports alone raised
    // nothing.
    menu->SelectFirstServer();
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.at(0).at(1).toString(), QString("alpha:5200"));
    QCOMPARE(menu->PreferredServer(), QString("alpha:5200"));

    menu->SetConnectedServer("alpha", 5200);
    // Removing the connected server, named in another case, takes away its entry and its place in
    // the map and also resets the found flag.
    menu->RemoveServer("ALPHA");
    QVERIFY(!menu->IsPreferredServerFound());
    QCOMPARE(ServerTexts(*menu), QStringList{"beta=beta:5201"});
    QVERIFY(!menu->Servers().contains("alpha"));
    menu->RemoveServer("unknown");
    QCOMPARE(ServerTexts(*menu).size(), 1);
}

void ConnectMenuTest::recentServersRestoredAndSaved() {
    {
        QSettings settings(fhnr::OrganisationName(), fhnr::ApplicationName());
        // Just "a:1" and "b:2" are usable. "c" has no port, "d:4:5" has one colon too many,
        // "notaport" is not a number and 70000 is above 65535. The bad items are skipped without
        // losing the good ones.
        settings.setValue("RecentServersUsed", "a:1,b:2,c,d:4:5,e:notaport,f:70000");
    }
    {
        auto menu = MakeMenu();
        menu->RestoreRecentServers();
        // Neither a nor b is in m_answering and discovery has not started, so restored servers are
        // listed without a probe.
        QCOMPARE(ServerTexts(*menu), (QStringList{"a=a:1", "b=b:2"}));
        // The restored entries are removed so that the saved list checked below holds nothing but
        // the discovered servers.
        menu->RemoveServer("a");
        menu->RemoveServer("b");
        menu->StartDiscovery();
        Report("Beta", 5201);
        Report("alpha", 5200);
        QTRY_COMPARE_WITH_TIMEOUT(ServerTexts(*menu).size(), 2, 30000);
        // The menu is destroyed at the end of this block, so the settings read afterwards are what
        // it left for the next run.
        menu->SetPreferredServer("Beta:5201");
    }
    QSettings settings(fhnr::OrganisationName(), fhnr::ApplicationName());
    // The recent list is written with lower case names, so the reported "Beta" becomes "beta". The
    // last server keeps the spelling it was set with.
    QCOMPARE(settings.value("RecentServersUsed").toString(), QString("alpha:5200,beta:5201"));
    QCOMPARE(settings.value("LastServerConnected").toString(), QString("Beta:5201"));

    // A second menu reads back what the first one wrote. Its entry says "beta" because the
    // original spelling is not in the recent list.
    auto restored = MakeMenu();
    restored->RestoreRecentServers();
    QCOMPARE(ServerTexts(*restored), (QStringList{"alpha=alpha:5200", "beta=beta:5201"}));
    QCOMPARE(restored->PreferredServer(), QString("Beta:5201"));
}

void ConnectMenuTest::lastServerReadWhenNoPreferredGiven_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << ""
                           << "stored:5125";
    // ":0" is what an empty host and a zero port look like when joined, and it counts as no
    // preferred server.
    QTest::newRow(":0") << ":0"
                        << "stored:5125";
    QTest::newRow("given wins") << "given:6000"
                                << "given:6000";
}

void ConnectMenuTest::lastServerReadWhenNoPreferredGiven() {
    QFETCH(QString, given);
    QFETCH(QString, expected);
    // Must be stored before the menu is built, since the value is expected without a call to
    // RestoreRecentServers.
    QSettings(fhnr::OrganisationName(), fhnr::ApplicationName())
        .setValue("LastServerConnected", "stored:5125");
    auto menu = MakeMenu(given);
    QCOMPARE(menu->PreferredServer(), expected);
}

void ConnectMenuTest::mouseReleaseTriggersUncheckedEntries() {
    auto menu = MakeMenu("render02:5126");
    menu->StartDiscovery();
    Report("render01", 5125);
    Report("render02", 5126);
    QTRY_COMPARE_WITH_TIMEOUT(ServerTexts(*menu).size(), 2, 30000);
    menu->SetConnectedServer("render02", 5126);
    QSignalSpy triggered(menu.get(), &QMenu::triggered);

    // Opens the menu anew for each release, because a left release closes it. The wait for
    // visibility comes first so that the entry has a position to aim at.
    auto release = [&](QAction* action, Qt::MouseButton button) {
        menu->popup(QPoint(0, 0));
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 30000);
        QTest::mouseRelease(menu.get(), button, Qt::NoModifier,
                            menu->actionGeometry(action).center());
    };
    // "Loading..." is at 0 while discovery is young, so the servers start at 1. The text check
    // below guards this order.
    QAction* render01 = menu->actions().at(1);
    QAction* render02 = menu->actions().at(2);
    QCOMPARE(render01->text(), QString("render01"));

    // A disabled entry closes the menu without triggering anything.
    release(menu->LoadingAction(), Qt::LeftButton);
    QCOMPARE(triggered.size(), 0);
    QVERIFY(!menu->isVisible());
    // Choosing the server that is already connected must not start a new connection, so the menu
    // just closes and the preferred server stays.
    release(render02, Qt::LeftButton);  // the connected server
    QCOMPARE(triggered.size(), 0);
    QCOMPARE(menu->PreferredServer(), QString("render02:5126"));
    // A right release neither triggers nor closes, so the menu has to be closed by hand before the
    // next popup.
    release(render01, Qt::RightButton);
    QCOMPARE(triggered.size(), 0);
    QVERIFY(menu->isVisible());
    menu->close();

    release(render01, Qt::LeftButton);
    QCOMPARE(triggered.size(), 1);
    QCOMPARE(triggered.at(0).at(0).value<QAction*>(), render01);
    // Picking another server by hand clears the preferred one. The menu does not put render01 in
    // its place; that happens when the owner reports the connection.
    QCOMPARE(menu->PreferredServer(), QString());
    QVERIFY(!menu->isVisible());

    release(menu->CustomAction(), Qt::LeftButton);
    QCOMPARE(triggered.size(), 2);
    QCOMPARE(triggered.at(1).at(0).value<QAction*>()->data().toString(), QString("FHNR Custom"));
}

void ConnectMenuTest::realDiscoveryPairOnLoopback() {
    std::unique_ptr<fhnr::ServerRegister> registrar(fhnr::ServerRegister::Create());
    // Port 0 lets the system pick a free port, so the test cannot clash with a server already
    // running on the machine. BoundPort gives the real number after Register.
    registrar->SetDiscoveryPort(0);
    registrar->SetHostName(QStringLiteral("farm-loopback-test"));
    QCOMPARE(registrar->Register(17777), 0);
    QVERIFY(registrar->BoundPort() != 0);

    // Built without MakeMenu so that the menu keeps its own discovery factory and uses the real
    // browser.
    auto menu = std::make_unique<ConnectMenu>(QStringLiteral("127.0.0.1:17777"),
                                              QStringLiteral("&Connect"), nullptr);
    // Probes run on detached threads that may outlive this function: shared state only.
    struct Probed {
        std::mutex mutex;
        QStringList hosts;
    };
    auto probed = std::make_shared<Probed>();
    menu->SetProbe([probed](const QString& host, quint16 port) {
        std::lock_guard<std::mutex> lock(probed->mutex);
        probed->hosts << host + ":" + QString::number(port);
        // No server listens for connections in this case, so the probe accepts any host and the
        // result depends on discovery alone.
        return true;
    });
    QSignalSpy found(menu.get(), &ConnectMenu::preferredServerFound);
    // The bound port is known only after Register, so the menu has to be given it here, before it
    // starts looking.
    menu->SetDiscoveryPort(registrar->BoundPort());
    QCOMPARE(menu->StartDiscovery(), 0);
    // A name that does not resolve here is reported by its address.
    QTRY_VERIFY_WITH_TIMEOUT(ServerTexts(*menu).contains("127.0.0.1=127.0.0.1:17777"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!found.isEmpty(), 30000);
    QCOMPARE(found.at(0).at(0).toBool(), true);
    QCOMPARE(found.at(0).at(1).toString(), QString("127.0.0.1:17777"));
    {
        std::lock_guard<std::mutex> lock(probed->mutex);
        QVERIFY(probed->hosts.contains("127.0.0.1:17777"));
    }
    QCOMPARE(menu->StopDiscovery(), 0);
    menu.reset();  // stopping and destroying never waits on a probe
}

FARM_WIDGET_TEST_MAIN(ConnectMenuTest)
#include "ConnectMenuTest.moc"

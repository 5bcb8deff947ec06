// Shared pieces of the console tests: main() with private folders, a fake service layer, a
// main window that answers its own questions, and a scripted server on 127.0.0.1 that
// accepts the console's connection and records what it sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "JobHubAdmin/MainWindow.h"
#include "JobHubAdmin/ServiceControl.h"
#include "NetUtils/Folders.h"
#include "NetWidgets/ProgramIdentity.h"
#include "Platform/ServiceManager.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"

// Private HOME, XDG folders, server working folder and guard name; the server's settings
// scope; an offscreen platform unless one is given; discovery that never reports and a
// process probe that finds nothing, so no test reaches a server it did not start.
#define FARM_ADMIN_TEST_MAIN(TestClass)                                          \
    int main(int argc, char** argv) {                                            \
        QTemporaryDir home;                                                      \
        if (!home.isValid()) return 2;                                           \
        qputenv("HOME", home.path().toUtf8());                                   \
        qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());          \
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());              \
        qputenv("JOBHUB_WORKDIR", (home.path() + "/work").toUtf8());             \
        qputenv("JOBHUB_GUARD_NAME", ("admin-test-" + home.path()).toUtf8());    \
        QDir().mkpath(home.path() + "/work");                                    \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                      \
            qputenv("QT_QPA_PLATFORM", "offscreen");                             \
        QApplication app(argc, argv);                                            \
        QApplication::setOrganizationName(QLatin1String(kOrganisationName));     \
        QApplication::setApplicationName(QLatin1String(kServerApplicationName)); \
        fhnr::detail::SetApplicationName(QLatin1String(kServerApplicationName)); \
        admintest::InstallQuietMachine();                                        \
        TestClass test;                                                          \
        return QTest::qExec(&test, argc, argv);                                  \
    }

namespace admintest {

// Discovery that never reports a server.
class SilentDiscovery : public fhnr::ServerDiscovery {
public:
    void SetDiscoveryPort(unsigned short) override {}
    int Start(Callback, void*) override { return 0; }
    int Stop() override { return 0; }
    void RemoveServer(const QString&) override {}
};

// A service layer in memory. Each operation changes the state only when its configured code
// is 0, and records its name.
class FakeServiceManager : public platform::IServiceManager {
public:
    bool canManage = true;
    bool exists = false;
    bool running = false;
    uint32_t installCode = 0;
    uint32_t startCode = 0;
    uint32_t stopCode = 0;
    uint32_t removeCode = 0;
    QStringList calls;
    QString installedProgram;

    bool CanManageServices() override { return canManage; }
    bool ServiceExists(const QString&) override { return exists; }
    bool ServiceIsRunning(const QString&) override { return running; }
    uint32_t InstallLocalService(const QString&, const QString& programPath,
                                 const QString&) override {
        calls << QStringLiteral("install");
        installedProgram = programPath;
        if (installCode == 0) exists = true;
        return installCode;
    }
    uint32_t StartLocalService(const QString&) override {
        calls << QStringLiteral("start");
        if (startCode == 0) running = true;
        return startCode;
    }
    uint32_t StopLocalService(const QString&) override {
        calls << QStringLiteral("stop");
        if (stopCode == 0) running = false;
        return stopCode;
    }
    uint32_t RemoveLocalService(const QString&) override {
        calls << QStringLiteral("remove");
        if (removeCode == 0) exists = false;
        return removeCode;
    }
    uint32_t QueryServiceStatus(const QString&, platform::ServiceStatus* status) override {
        status->currentState = running ? platform::SERVICE_RUNNING : platform::SERVICE_STOPPED;
        return 0;
    }
};

// Programs the fake process probe reports as running.
inline QStringList& RunningPrograms() {
    static QStringList programs;
    return programs;
}

// Installs a fresh fake service layer (returned, owned by the console) and a probe that
// finds only RunningPrograms().
inline FakeServiceManager* InstallQuietMachine() {
    MainWindow::SetDiscoveryFactory(
        [] { return std::unique_ptr<fhnr::ServerDiscovery>(new SilentDiscovery); });
    SetConsoleProcessProbe([](const QString& name) { return RunningPrograms().contains(name); });
    auto manager = std::make_unique<FakeServiceManager>();
    FakeServiceManager* raw = manager.get();
    SetConsoleServiceManager(std::move(manager));
    return raw;
}

// A main window that answers its own questions and records what it would have shown.
class TestMainWindow : public MainWindow {
public:
    // The window looks for the server programs in an empty folder of its own (the test's
    // folder holds the real ones); tests put stand-ins there when they need them.
    TestMainWindow() {
        m_lostConnectionPauseMs = 0;
        m_stopServerPauseMs = 0;
        SetLocalHostName(QStringLiteral("127.0.0.1"));
        SetProgramFolder(m_programs.path());
        UpdateConnectionUI();
    }
    // Creates an executable stand-in named program in the window's program folder.
    void AddProgram(const QString& program) {
        QFile file(m_programs.path() + QLatin1Char('/') + program);
        file.open(QIODevice::WriteOnly);
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }

    bool answerYes = false;
    QStringList questions;
    QStringList criticals;
    QStringList startedPrograms;  // program followed by its arguments, joined by ' '
    QString exportFileName;
    QList<QUrl> openedFolders;
    // Runs on the preferences dialog instead of exec(); returns the dialog's result.
    std::function<int(fhnr::PreferencesDialog&)> preferences;
    QString customHost;
    int customPort = 0;
    bool customAccepted = false;

protected:
    bool AskYesNo(const QString&, const QString& text) override {
        questions << text;
        return answerYes;
    }
    void ShowCritical(const QString&, const QString& text) override { criticals << text; }
    int RunPreferencesDialog(fhnr::PreferencesDialog& dialog) override {
        return preferences ? preferences(dialog) : 0;
    }
    bool AskCustomServer(QString* host, int* port) override {
        *host = customHost;
        *port = customPort;
        return customAccepted;
    }
    QString AskExportFileName() override { return exportFileName; }
    bool StartDetachedProgram(const QString& program, const QStringList& arguments) override {
        startedPrograms << (QStringList{program} + arguments).join(QLatin1Char(' '));
        return true;
    }
    void OpenFolder(const QUrl& url) override { openedFolders << url; }
    void Pause(int) override {}

private:
    QTemporaryDir m_programs;
};

// Accepts one client on 127.0.0.1, answers CLIENT_CONNECT (or refuses it), records every
// later packet, and can drop the client to play a server that went away.
class ScriptedServer {
public:
    explicit ScriptedServer(bool refuse = false) : m_refuse(refuse) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 4);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        ::shutdown(m_listen, SHUT_RDWR);
        DropClient();
        m_thread.join();
        ::close(m_listen);
    }
    quint16 Port() const { return m_port; }

    std::vector<fhnr::Packet> Packets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    // The texts of the CLIENT_CMD_STRING packets received so far.
    QStringList Commands() {
        QStringList texts;
        for (const fhnr::Packet& packet : Packets()) {
            if (packet.header.messageID != fhnr::CLIENT_CMD_STRING) continue;
            QString text;
            if (fhnr::DecodeText(packet.payload, &text)) texts << text;
        }
        return texts;
    }
    bool Received(std::uint32_t code) {
        for (const fhnr::Packet& packet : Packets())
            if (packet.header.messageID == code) return true;
        return false;
    }
    // Closes the client's socket: the console sees the server go away.
    void DropClient() {
        const int client = m_client.exchange(-1);
        if (client >= 0) ::shutdown(client, SHUT_RDWR);
    }

private:
    void Serve() {
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        m_client = client;
        fhnr::PacketFramer framer;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            std::vector<fhnr::Packet> packets;
            if (!framer.Feed(buffer, std::size_t(n), &packets)) break;
            for (const fhnr::Packet& packet : packets) {
                if (packet.header.messageID == fhnr::CLIENT_CONNECT) {
                    const QByteArray reply =
                        fhnr::MakePacket(m_refuse ? fhnr::CLIENT_CONNECT_REFUSED
                                                  : fhnr::CLIENT_CONNECT_ACCEPTED)
                            .ToBytes();
                    (void)::send(client, reply.constData(), std::size_t(reply.size()),
                                 MSG_NOSIGNAL);
                    continue;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                m_packets.push_back(packet);
            }
        }
        m_client.exchange(-1);
        ::close(client);
    }

    bool m_refuse;
    int m_listen = -1;
    std::atomic<int> m_client{-1};
    quint16 m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<fhnr::Packet> m_packets;
};

}  // namespace admintest

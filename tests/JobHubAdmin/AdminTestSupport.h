// Shared pieces of the console tests: main() with private folders, a fake service layer, a
// main window that answers its own questions, and a scripted server on 127.0.0.1 that
// accepts the console's connection and records what it sends.
#pragma once

#include <unistd.h>

#include <QApplication>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>
#include <QtTest>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "FarmTestSupport/ScriptedServer.h"
#include "FarmTestSupport/TestSupport.h"
#include "FarmTestSupport/WidgetTestMain.h"
#include "JobHubAdmin/MainWindow.h"
#include "JobHubAdmin/PreferencesDialog.h"
#include "JobHubAdmin/ServiceControl.h"
#include "NetMonitor/NetMonitor.h"
#include "NetServer/ServerSettings.h"
#include "NetUtils/Folders.h"
#include "NetWidgets/LogTextEdit.h"
#include "NetWidgets/ProgramIdentity.h"
#include "Platform/ProcessProbe.h"
#include "Platform/ServiceManager.h"
#include "Platform/StartedProgram.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"
#include "ui_PreferencesDialog.h"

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

// How the fake process layer finds each running program started, by program: a running
// program without an entry was started as the console was (no options, the console's working
// directory and environment); the empty parts of an entry cannot be read.
inline std::map<QString, platform::ProcessStart>& RunningStarts() {
    static std::map<QString, platform::ProcessStart> starts;
    return starts;
}

// Installs a fresh fake service layer (returned, owned by the console) and probes that find
// only RunningPrograms() and RunningStarts().
inline FakeServiceManager* InstallQuietMachine() {
    MainWindow::SetDiscoveryFactory(
        [] { return std::unique_ptr<fhnr::ServerDiscovery>(new SilentDiscovery); });
    SetConsoleProcessProbe([](const QString& name) { return RunningPrograms().contains(name); });
    SetConsoleProcessStartProbe([](const QString& name, platform::ProcessStart* start) {
        if (!RunningPrograms().contains(name)) return false;
        const auto found = RunningStarts().find(name);
        if (found != RunningStarts().end()) {
            *start = found->second;
            return true;
        }
        *start = platform::ProcessStart();
        start->commandLine = QStringList{name};
        start->workingDirectory = QDir::currentPath();
        start->environment = QProcessEnvironment::systemEnvironment();
        start->environmentRead = true;
        return true;
    });
    auto manager = std::make_unique<FakeServiceManager>();
    FakeServiceManager* raw = manager.get();
    SetConsoleServiceManager(std::move(manager));
    return raw;
}

// A started program that runs until the test says how it ended.
class FakeStartedProgram : public platform::StartedProgram {
public:
    pid_t Pid() const override { return ::getpid(); }
    bool Ended(platform::ProgramEnd* end) const override {
        if (!ended) return false;
        if (end) *end = how;
        return true;
    }
    bool ended = false;
    platform::ProgramEnd how;
};

// A main window that answers its own questions and records what it would have shown.
class TestMainWindow : public MainWindow {
public:
    // The window looks for the server programs in an empty folder of its own (the test's
    // folder holds the real ones); tests put stand-ins there when they need them.
    TestMainWindow() {
        m_lostConnectionPauseMs = 0;
        m_stopServerPauseMs = 0;
        m_localServerStartWaitMs = 0;  // the stand-ins start nothing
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
    QStringList startedPrograms;              // program followed by its arguments, joined by ' '
    QList<QStringList> startedArguments;      // the arguments of each, as a list
    QList<platform::ProgramLaunch> launches;  // each start as asked for
    // What the next started programs do: run (by default), end at once as `how` says, or not
    // start at all (startError not empty).
    bool startedEndAtOnce = false;
    platform::ProgramEnd startedEnd;
    QString startError;
    QString exportFileName;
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
    std::shared_ptr<platform::StartedProgram> StartProgram(const platform::ProgramLaunch& launch,
                                                           QString* error) override {
        startedPrograms << (QStringList{launch.program} + launch.arguments).join(QLatin1Char(' '));
        startedArguments << launch.arguments;
        launches << launch;
        if (!startError.isEmpty()) {
            *error = startError;
            return nullptr;
        }
        auto started = std::make_shared<FakeStartedProgram>();
        started->ended = startedEndAtOnce;
        started->how = startedEnd;
        return started;
    }
    void Pause(int) override {}

private:
    QTemporaryDir m_programs;
};

// A main window whose pause after a stop request stands for the old desktop server's end.
class RestartingWindow : public TestMainWindow {
protected:
    void Pause(int) override { RunningPrograms().removeAll(kServerProgram); }
};

// Writes a settings document whose port nobody listens on, so connection attempts fail fast.
inline quint16 WriteUnusedServerPort() {
    const quint16 port = farmtest::FreePort();
    ServerSettings settings;
    settings.Load(ServerWorkingFolder());
    settings.SetPort(port);
    settings.Save();
    return port;
}

// Before each test of the console's machine control: no console settings, a fresh fake
// service layer (returned) and a settings document whose port nobody listens on (*serverPort).
inline FakeServiceManager* FreshMachine(quint16* serverPort) {
    QSettings(QLatin1String(kOrganisationName), QLatin1String(kServerApplicationName)).clear();
    FakeServiceManager* services = InstallQuietMachine();
    *serverPort = WriteUnusedServerPort();
    return services;
}

// After each such test: no program runs any more and the console is disconnected.
inline void ClearMachine() {
    RunningPrograms().clear();
    RunningStarts().clear();
    fhnr::NetMonitor::Instance()->Disconnect(true);
}

// Preferences answered as a user who picks the custom server port and presses OK. The
// restart messages are appended to *messages when given.
inline std::function<int(fhnr::PreferencesDialog&)> ChooseServerPort(
    quint16 port, QStringList* messages = nullptr) {
    return [port, messages](fhnr::PreferencesDialog& dialog) {
        dialog.SetInformationHandler([messages](const QString& text) {
            if (messages) *messages << text;
        });
        dialog.Form()->customPortRadioBtn->setChecked(true);
        dialog.Form()->serverPortLineEdit->setText(QString::number(port));
        dialog.accept();
        return dialog.result();
    };
}

// The History lines without their time stamps.
inline QStringList LogLines(const MainWindow& window) {
    QStringList lines;
    for (QTextBlock block = window.LogView()->document()->begin(); block.isValid();
         block = block.next()) {
        const QString text = block.text();
        const int dash = text.indexOf(" - ");
        if (!text.isEmpty()) lines << (dash < 0 ? text : text.mid(dash + 3));
    }
    return lines;
}

// The colour of the History line that ends with line; invalid when there is none.
inline QColor LineColour(const MainWindow& window, const QString& line) {
    for (QTextBlock block = window.LogView()->document()->begin(); block.isValid();
         block = block.next())
        if (block.text().endsWith(line))
            return block.begin().fragment().charFormat().foreground().color();
    return QColor();
}

// The scripted server the console connects to.
using farmtest::ScriptedServer;

// Before the application exists: the server's working folder and a guard name of this
// program's own, below its private home.
inline void PrepareFolders(const QString& home) {
    qputenv("JOBHUB_WORKDIR", (home + "/work").toUtf8());
    qputenv("JOBHUB_GUARD_NAME", ("admin-test-" + home).toUtf8());
    QDir().mkpath(home + "/work");
}

// Once the application exists: the server's settings scope and a quiet machine.
inline void PrepareApplication() {
    QApplication::setOrganizationName(QLatin1String(kOrganisationName));
    QApplication::setApplicationName(QLatin1String(kServerApplicationName));
    fhnr::detail::SetApplicationName(QLatin1String(kServerApplicationName));
    InstallQuietMachine();
}

}  // namespace admintest

// Private HOME, XDG folders, server working folder and guard name; the server's settings
// scope; an offscreen platform unless one is given; discovery that never reports and a
// process probe that finds nothing, so no test reaches a server it did not start.
#define FARM_ADMIN_TEST_MAIN(TestClass)                                                   \
    int main(int argc, char** argv) {                                                     \
        return farmtest::RunWidgetTests<TestClass>(argc, argv, admintest::PrepareFolders, \
                                                   admintest::PrepareApplication);        \
    }

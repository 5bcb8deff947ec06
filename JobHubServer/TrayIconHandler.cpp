#include "JobHubServer/TrayIconHandler.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>

#include "NetUtils/Folders.h"
#include "Platform/ActivationChannel.h"
#include "Platform/ProcessProbe.h"

namespace fhnr {

namespace {
const char kAdminProgramName[] = "JobHubAdmin";
// A running console answers at once; the wait only bounds a console that hangs.
constexpr int kActivationTimeoutMs = 1000;

// True when this user runs the console program at path (the same file, not just the name).
bool IsConsoleRunning(const QString& path) {
    const QString wanted = QFileInfo(path).canonicalFilePath();
    if (wanted.isEmpty()) return false;
    const QList<pid_t> candidates = platform::FindProcesses(QFileInfo(path).fileName());
    for (pid_t pid : candidates) {
        if (QFileInfo(platform::ProcessExecutablePath(pid)).canonicalFilePath() == wanted)
            return true;
    }
    return false;
}
}  // namespace

TrayIconHandler::TrayIconHandler(QObject* parent)
    : QObject(parent),
      m_adminProgram(ExecutableFolder() + QDir::separator() + QLatin1String(kAdminProgramName)) {}

void TrayIconHandler::LaunchServerAdmin() {
    // This user's console already runs: bring it forward rather than start a second one.
    if (platform::ActivationChannel::RequestActivation(QLatin1String(kAdminProgramName),
                                                       kActivationTimeoutMs))
        return;
    // A console that does not answer (still starting, or busy) is left alone.
    if (IsConsoleRunning(m_adminProgram)) return;
    QProcess::startDetached(m_adminProgram, QStringList(),
                            QFileInfo(m_adminProgram).absolutePath());
}

QSystemTrayIcon* CreateServerTrayIcon(QObject* parent) {
    auto* tray =
        new QSystemTrayIcon(QIcon(QStringLiteral(":/icons/images/ServerON_16.png")), parent);
    tray->setToolTip(QCoreApplication::applicationName());
    auto* handler = new TrayIconHandler(tray);
    // The menu has no QWidget parent; the tray deletes it with itself.
    auto* menu = new QMenu();
    QObject::connect(tray, &QObject::destroyed, menu, [menu] { delete menu; });
    menu->addAction(QObject::tr("&Show Administrator"), handler,
                    &TrayIconHandler::LaunchServerAdmin);
    menu->addSeparator();
    menu->addAction(QObject::tr("&Quit"), qApp, &QCoreApplication::quit);
    tray->setContextMenu(menu);
    return tray;
}

}  // namespace fhnr

#include "JobHubServer/TrayIconHandler.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>

#include "NetUtils/Folders.h"

namespace fhnr {

namespace {
const char kAdminProgramName[] = "JobHubAdmin";
}

TrayIconHandler::TrayIconHandler(QObject* parent)
    : QObject(parent),
      m_adminProgram(ExecutableFolder() + QDir::separator() + QLatin1String(kAdminProgramName)) {}

void TrayIconHandler::LaunchServerAdmin() {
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

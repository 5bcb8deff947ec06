// The desktop server's tray icon: the icon with the application name as tool tip and a menu
// with "&Show Administrator" (brings this user's running console forward, or starts the
// console from the server's own folder when none runs) and "&Quit".
// GUI thread only. The handler is parented to the tray icon.
#pragma once

#include <QObject>
#include <QString>

class QSystemTrayIcon;

namespace fhnr {

class TrayIconHandler : public QObject {
    Q_OBJECT

public:
    explicit TrayIconHandler(QObject* parent = nullptr);

    // The console program started by LaunchServerAdmin (test seam; default: JobHubAdmin in the
    // folder of the running program).
    void SetAdminProgram(const QString& path) { m_adminProgram = path; }
    QString AdminProgram() const { return m_adminProgram; }

public slots:
    // Asks this user's running console to come forward (its activation channel); when none
    // answers and none of this user runs the console program, starts the console detached with
    // its own folder as working folder. A failed start is not reported.
    void LaunchServerAdmin();

private:
    QString m_adminProgram;
};

// Builds the tray icon, its menu and handler; "&Quit" quits the application. The caller owns
// the icon and shows it.
QSystemTrayIcon* CreateServerTrayIcon(QObject* parent = nullptr);

}  // namespace fhnr

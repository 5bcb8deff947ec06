// The tray icon's menu: its entries in order, "&Show Administrator" bringing this user's
// running console forward or, when none runs, starting the console from its own folder, and
// "&Quit" ending the event loop.
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

#include <QUuid>

#include "JobHubServer/TrayIconHandler.h"
#include "Platform/ActivationChannel.h"

class TrayMenuTest : public QObject {
    Q_OBJECT

private slots:
    void menuHoldsShowAdministratorSeparatorAndQuit() {
        std::unique_ptr<QSystemTrayIcon> tray(fhnr::CreateServerTrayIcon());
        QCOMPARE(tray->toolTip(), QCoreApplication::applicationName());
        QVERIFY(!tray->icon().isNull());
        const QList<QAction*> actions = tray->contextMenu()->actions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions[0]->text(), QStringLiteral("&Show Administrator"));
        QVERIFY(actions[1]->isSeparator());
        QCOMPARE(actions[2]->text(), QStringLiteral("&Quit"));
    }

    // No console of this user runs: each choice starts one (the stand-in ends at once).
    void showAdministratorStartsTheConsoleWhenNoneRuns() {
        QTemporaryDir dir;
        const QString admin = WriteFakeConsole(dir);
        std::unique_ptr<QSystemTrayIcon> tray(fhnr::CreateServerTrayIcon());
        auto* handler = tray->findChild<fhnr::TrayIconHandler*>();
        QVERIFY(handler);
        handler->SetAdminProgram(admin);
        QAction* show = tray->contextMenu()->actions().at(0);
        show->trigger();
        show->trigger();
        const QString started = dir.filePath(QStringLiteral("started"));
        QTRY_COMPARE_WITH_TIMEOUT(ReadLines(started).size(), 2, 30000);
        QCOMPARE(ReadLines(started).at(0), QDir(dir.path()).canonicalPath());
    }

    // This user's console listens on its activation channel: it is asked to come forward and
    // no second console is started.
    void showAdministratorBringsTheRunningConsoleForward() {
        QTemporaryDir dir;
        const QString admin = WriteFakeConsole(dir);
        platform::ActivationChannel console(QStringLiteral("JobHubAdmin"));
        int activations = 0;
        connect(&console, &platform::ActivationChannel::activationRequested,
                [&] { ++activations; });
        QVERIFY(console.Listen());

        std::unique_ptr<QSystemTrayIcon> tray(fhnr::CreateServerTrayIcon());
        tray->findChild<fhnr::TrayIconHandler*>()->SetAdminProgram(admin);
        tray->contextMenu()->actions().at(0)->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(activations, 1, 30000);
        tray->contextMenu()->actions().at(0)->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(activations, 2, 30000);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("started"))));
    }

    void quitEndsTheEventLoop() {
        std::unique_ptr<QSystemTrayIcon> tray(fhnr::CreateServerTrayIcon());
        QAction* quit = tray->contextMenu()->actions().at(2);
        QTimer::singleShot(0, quit, &QAction::trigger);
        QTimer failsafe;
        bool timedOut = false;
        failsafe.setSingleShot(true);
        connect(&failsafe, &QTimer::timeout, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        failsafe.start(10000);
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!timedOut);
    }

private:
    // A stand-in console that records the folder it was started in, one line per start.
    static QString WriteFakeConsole(const QTemporaryDir& dir) {
        const QString admin = dir.filePath(QStringLiteral("JobHubAdmin"));
        QFile script(admin);
        if (!script.open(QIODevice::WriteOnly)) return admin;
        script.write("#!/bin/sh\npwd >> \"$(dirname \"$0\")/started\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return admin;
    }

    static QStringList ReadLines(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // The console's activation channel of this test alone, apart from consoles other tests run.
    qputenv("JOBHUB_GUARD_NAME", QUuid::createUuid().toByteArray(QUuid::WithoutBraces));
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tessaril Network Rendering Server"));
    TrayMenuTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TrayMenuTest.moc"

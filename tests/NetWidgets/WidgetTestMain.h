// main() for the widget test programs: a private HOME and XDG folders (settings, autostart
// entries) so that test programs never share state and run in parallel, then an offscreen
// QApplication unless a platform is given.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#define FARM_WIDGET_TEST_MAIN(TestClass)                                \
    int main(int argc, char** argv) {                                   \
        QTemporaryDir home;                                             \
        if (!home.isValid()) return 2;                                  \
        qputenv("HOME", home.path().toUtf8());                          \
        qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8()); \
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());     \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))             \
            qputenv("QT_QPA_PLATFORM", "offscreen");                    \
        QApplication app(argc, argv);                                   \
        TestClass test;                                                 \
        return QTest::qExec(&test, argc, argv);                         \
    }

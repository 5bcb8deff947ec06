// main() for the widget tests: a private HOME and XDG folders so test programs never share
// state, and the offscreen platform unless one is given.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#define FARM_NETMONITOR_WIDGET_TEST_MAIN(TestClass)                     \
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

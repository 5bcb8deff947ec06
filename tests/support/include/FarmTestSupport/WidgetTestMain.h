// main() for the widget test programs: a private HOME and XDG folders (settings, autostart
// entries) so that test programs never share state and run in parallel, then an offscreen
// QApplication unless a platform is given. Header only: the program links Qt6::Widgets and
// Qt6::Test itself.
#pragma once

#include <QApplication>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

namespace farmtest {

// Runs TestClass's slots inside a fresh temporary home. prepareFolders (may be null) runs
// before the application exists, with the home folder, to set more of the environment;
// prepareApplication (may be null) runs once the application exists, before the test object
// is made. Returns QTest's result, or 2 when no temporary home could be made.
template <typename TestClass>
int RunWidgetTests(int argc, char** argv, void (*prepareFolders)(const QString& home) = nullptr,
                   void (*prepareApplication)() = nullptr) {
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    if (prepareFolders) prepareFolders(home.path());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (prepareApplication) prepareApplication();
    TestClass test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace farmtest

#define FARM_WIDGET_TEST_MAIN(TestClass)                        \
    int main(int argc, char** argv) {                           \
        return farmtest::RunWidgetTests<TestClass>(argc, argv); \
    }

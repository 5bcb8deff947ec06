// The console's command line: which arguments are options, how the value of
// launchserveratstartup is consumed, and when the discovery-port choice is offered.
#include "AdminTestSupport.h"
#include "JobHubAdmin/ConsoleOptions.h"

// Qt Test calls a _data slot first to fill a table, then runs the slot of the same name once per
// row, with QFETCH reading that row's columns by name. Both checks pass a complete argument list
// to ParseConsoleOptions and compare one field of its result, so neither needs a window or a
// server.
class ConsoleOptionsTest : public QObject {
    Q_OBJECT
private slots:
    void discoveryPortFlag_data();
    void discoveryPortFlag();
    void ignoredOptions_data();
    void ignoredOptions();
};

void ConsoleOptionsTest::discoveryPortFlag_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("discoveryPort");

    QTest::newRow("no arguments") << QStringList{} << false;
    QTest::newRow("two dashes, mixed case") << QStringList{"--DiscoveryPort"} << true;
    QTest::newRow("one dash") << QStringList{"-discoveryport"} << true;
    QTest::newRow("three dashes") << QStringList{"---DISCOVERYPORT"} << true;
    QTest::newRow("without a dash") << QStringList{"discoveryport"} << false;
    QTest::newRow("empty argument") << QStringList{""} << false;
    QTest::newRow("dashes only") << QStringList{"--"} << false;
    QTest::newRow("longer name") << QStringList{"--discoveryports"} << false;
    // The word after the launch option is skipped as its value: "yes" is consumed and reading
    // resumes at the third argument.
    QTest::newRow("value consumed, then the flag")
        << QStringList{"--launchserveratstartup", "yes", "--discoveryport"} << true;
    // The value is consumed whatever it looks like, so no discovery flag is left to find.
    QTest::newRow("the flag consumed as the value")
        << QStringList{"--launchserveratstartup", "--discoveryport"} << false;
    // No value follows here, so parsing has to end normally instead of reading past the last
    // argument.
    QTest::newRow("launch option last") << QStringList{"--LaunchServerAtStartup"} << false;
    QTest::newRow("flag before the launch option")
        << QStringList{"-discoveryport", "-launchserveratstartup"} << true;
    QTest::newRow("unknown options ignored")
        << QStringList{"--port", "7000", "--discoveryport"} << true;
}

void ConsoleOptionsTest::discoveryPortFlag() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, discoveryPort);
    // The program name comes first and is never examined, even when it looks like an option.
    const QStringList commandLine = QStringList{"--discoveryport"} + arguments;
    QCOMPARE(ParseConsoleOptions(commandLine).discoveryPort, discoveryPort);
}

// Unknown options are still ignored, but listed as typed so that the console names each one.
void ConsoleOptionsTest::ignoredOptions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("ignored");

    QTest::newRow("known options") << QStringList{"--discoveryport", "--help"} << QStringList{};
    QTest::newRow("unknown option, case kept") << QStringList{"--Bogus"} << QStringList{"--Bogus"};
    // The number has no dash, so it is not listed beside the mistyped option.
    QTest::newRow("typo with a value") << QStringList{"--prot", "25140"} << QStringList{"--prot"};
    QTest::newRow("dashes only") << QStringList{"--"} << QStringList{"--"};
    QTest::newRow("plain words") << QStringList{"discoveryport", ""} << QStringList{};
    // Elsewhere "--on" would be listed as unknown; as the launch option's value it is not
    // examined.
    QTest::newRow("the launch option's value")
        << QStringList{"--launchserveratstartup", "--on"} << QStringList{};
}

void ConsoleOptionsTest::ignoredOptions() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, ignored);
    QCOMPARE(ParseConsoleOptions(QStringList{"JobHubAdmin"} + arguments).ignored, ignored);
}

FARM_ADMIN_TEST_MAIN(ConsoleOptionsTest)
#include "ConsoleOptionsTest.moc"

// Reading a stored port: only 1-65535 is taken; anything else leaves the caller's default.
#include <QSettings>
#include <QTemporaryDir>

#include "FarmTestSupport/WidgetTestMain.h"
#include "NetWidgets/StoredPort.h"

// Checks that a port read from settings reaches the caller's variable only when the stored value
// is a number from 1 to 65535. Each data row is written to an INI file in its own temporary
// directory and read back through the same settings object, so rows can't influence each other.
// The result flag and the variable are both compared, since a refused value must leave 4321 in
// place.
class StoredPortTest : public QObject {
    Q_OBJECT
private slots:
    void readsOnlyPortNumbers_data();
    void readsOnlyPortNumbers();
    void absentKeyKeepsTheDefault();
};

void StoredPortTest::readsOnlyPortNumbers_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("port");  // the port afterwards; 4321 is the caller's default

    QTest::newRow("lowest") << QVariant(1) << true << 1;
    QTest::newRow("highest") << QVariant(65535) << true << 65535;
    QTest::newRow("text number") << QVariant(QStringLiteral("6200")) << true << 6200;
    QTest::newRow("zero") << QVariant(0) << false << 4321;
    QTest::newRow("above the range") << QVariant(65536) << false << 4321;
    QTest::newRow("negative") << QVariant(QStringLiteral("-5")) << false << 4321;
    QTest::newRow("no number") << QVariant(QStringLiteral("port")) << false << 4321;
    QTest::newRow("empty") << QVariant(QString()) << false << 4321;
}

void StoredPortTest::readsOnlyPortNumbers() {
    QFETCH(QVariant, stored);
    QFETCH(bool, taken);
    QFETCH(int, port);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("DiscoveryPort"), stored);

    quint16 value = 4321;
    // Must be registered before the read. QtTest fails a row whose expected message never arrives,
    // so each refused value has to produce this warning.
    if (!taken) QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not a port number"));
    QCOMPARE(fhnr::ReadStoredPort(settings, QStringLiteral("DiscoveryPort"), &value), taken);
    QCOMPARE(int(value), port);
}

void StoredPortTest::absentKeyKeepsTheDefault() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    quint16 value = 4321;
    // A missing key also returns false and leaves 4321 untouched.
    QVERIFY(!fhnr::ReadStoredPort(settings, QStringLiteral("DiscoveryPort"), &value));
    QCOMPARE(int(value), 4321);
}

FARM_WIDGET_TEST_MAIN(StoredPortTest)
#include "StoredPortTest.moc"

// The preferences dialog: port validation of both fields, the stored port and language it
// opens with, what OK writes (settings document, Qt "Language", start-at-logon entry), which
// restart messages it shows, and that Cancel writes nothing.
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDomDocument>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>

#include "AdminTestSupport.h"
#include "FarmTestSupport/NextMessageBox.h"
#include "FarmTestSupport/OtherUser.h"
#include "JobHubAdmin/PreferencesDialog.h"
#include "NetServer/ServerSettings.h"
#include "Platform/StartAtLogon.h"
#include "ui_PreferencesDialog.h"

using fhnr::PreferencesDialog;

namespace {

// Records the information boxes instead of showing them.
class TestPreferencesDialog : public PreferencesDialog {
public:
    explicit TestPreferencesDialog(const QString& languageRoot,
                                   const QString& workingFolder = QString())
        : PreferencesDialog(nullptr, languageRoot, workingFolder) {}
    QStringList messages;

protected:
    void ShowInformation(const QString& text) override { messages << text; }
};

const QString kLanguageMessage =
    "The language change will not take effect until you restart the application.";
const QString kServerMessage =
    "The server settings change will not take effect until you restart the application.";

QString SettingsPath() {
    return ServerWorkingFolder() + "/" + ServerSettings::kFileName;
}

void WriteServerSettings(quint16 port, const QString& language) {
    QFile file(SettingsPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(
        QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<ServerSettingsDocument type=\"settings\" name=\"server settings\">\n"
                       "  <ServerSettings>\n"
                       "    <Port value=\"%1\"/>\n"
                       "    <RenderBinFolder value=\"\"/>\n"
                       "    <Language value=\"%2\"/>\n"
                       "  </ServerSettings>\n"
                       "</ServerSettingsDocument>\n")
            .arg(port)
            .arg(language)
            .toUtf8());
}

// The value attribute of an element of the saved document; empty when absent.
QString SavedValue(const QString& element) {
    QFile file(SettingsPath());
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QDomDocument document;
    if (!document.setContent(&file)) return QString();
    return document.documentElement()
        .firstChildElement("ServerSettings")
        .firstChildElement(element)
        .attribute("value");
}

}  // namespace

class PreferencesDialogTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void form();
    void portValidation_data();
    void portValidation();
    void defaultPortChoiceValidatesTheDefault();
    void storedPortChoosesRadio_data();
    void storedPortChoosesRadio();
    void storedLanguageSelection_data();
    void storedLanguageSelection();
    void okWithoutChangesSavesQuietly();
    void languageChangeShowsMessageAndSaves();
    void serverPortChangeIsSavedAndAnnounced();
    void startAtLogonEntryFollowsCheckBox();
    void discoveryPortHandedBack();
    void cancelStoresNothing();
    void missingWorkingFolderIsMadeAndTheSettingsWritten();
    void whatItMakesAndSavesIsForItsUserOnly_data();
    void whatItMakesAndSavesIsForItsUserOnly();
    void failedSaveIsShownAndKept();
    void failedSaveStoresNothingElse();

private:
    QTemporaryDir m_languages;
};

void PreferencesDialogTest::init() {
    QVERIFY(m_languages.isValid());
    for (const char* code : {"de", "en_UK", "xx"}) QDir(m_languages.path()).mkpath(code);
    QFile::remove(SettingsPath());
    WriteServerSettings(5125, "system");
    QSettings(kOrganisationName, kServerApplicationName).remove("Language");
    platform::SetStartAtLogon(false, PreferencesDialog::kRunValueName, QString());
}

void PreferencesDialogTest::form() {
    TestPreferencesDialog dialog(m_languages.path());
    Ui_PreferencesDialog* ui = dialog.Form();
    QCOMPARE(dialog.windowTitle(), QString("Preferences"));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(ui->defaultPortLabel->text(), QString("5125"));
    QCOMPARE(ui->serverPortErrorLbl->text(), QString("* Port number out of range [1025 - 65535]."));
    QVERIFY(ui->discoveryGroupBox->isHidden());
    QVERIFY(ui->defaultPortRadioBtn->isChecked());
    QVERIFY(!ui->serverPortLineEdit->isEnabled());
    QVERIFY(dialog.OkButton()->isEnabled());
    QCOMPARE(ui->language->itemText(0), QString("Operating System"));
    QCOMPARE(ui->language->itemData(0).toString(), QString("system"));
    // Table order, only languages whose folder exists; "xx" is no language of the table.
    QCOMPARE(ui->language->count(), 3);
    QCOMPARE(ui->language->itemData(1).toString(), QString("english_uk"));
    QCOMPARE(ui->language->itemData(2).toString(), QString("german"));
    QCOMPARE(ui->language->itemText(2), QString("German (Deutsch)"));
    dialog.ShowDiscoveryPort(true);
    QVERIFY(!ui->discoveryGroupBox->isHidden());
}

void PreferencesDialogTest::portValidation_data() {
    QTest::addColumn<bool>("discoveryField");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    for (bool discovery : {false, true}) {
        const char* field = discovery ? "discovery" : "server";
        QTest::addRow("%s 1024", field) << discovery << "1024" << false;
        QTest::addRow("%s 1025", field) << discovery << "1025" << true;
        QTest::addRow("%s 65535", field) << discovery << "65535" << true;
        // Ports end at 65535: 65536 cannot be handed on and is refused like 65537.
        QTest::addRow("%s 65536", field) << discovery << "65536" << false;
        QTest::addRow("%s 65537", field) << discovery << "65537" << false;
        QTest::addRow("%s empty", field) << discovery << "" << false;
        QTest::addRow("%s not a number", field) << discovery << "12ab" << false;
    }
}

void PreferencesDialogTest::portValidation() {
    QFETCH(bool, discoveryField);
    QFETCH(QString, text);
    QFETCH(bool, valid);
    TestPreferencesDialog dialog(m_languages.path());
    Ui_PreferencesDialog* ui = dialog.Form();
    QLineEdit* field = ui->serverPortLineEdit;
    QLabel* error = ui->serverPortErrorLbl;
    if (discoveryField) {
        dialog.ShowDiscoveryPort(true);
        field = ui->discoveryPortLineEdit;
        error = ui->discoveryPortErrorLbl;
    } else {
        ui->customPortRadioBtn->setChecked(true);
        QVERIFY(field->isEnabled());
    }
    field->setText("2000");
    field->setText(text);
    QCOMPARE(dialog.OkButton()->isEnabled(), valid);
    QCOMPARE(error->isHidden(), valid);

    // accept() refuses what the field refuses: the dialog stays open and nothing is saved.
    QFile::remove(SettingsPath());
    dialog.accept();
    QCOMPARE(dialog.result() == QDialog::Accepted, valid);
    QCOMPARE(QFile::exists(SettingsPath()), valid);
}

void PreferencesDialogTest::defaultPortChoiceValidatesTheDefault() {
    TestPreferencesDialog dialog(m_languages.path());
    Ui_PreferencesDialog* ui = dialog.Form();
    ui->customPortRadioBtn->setChecked(true);
    ui->serverPortLineEdit->setText("80");
    QVERIFY(!dialog.OkButton()->isEnabled());
    ui->defaultPortRadioBtn->setChecked(true);
    QVERIFY(dialog.OkButton()->isEnabled());
    QVERIFY(ui->serverPortErrorLbl->isHidden());
    QVERIFY(!ui->serverPortLineEdit->isEnabled());
    dialog.accept();
    QCOMPARE(dialog.ServerPort(), quint16(5125));
    QCOMPARE(SavedValue("Port"), QString("5125"));
}

void PreferencesDialogTest::storedPortChoosesRadio_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<bool>("custom");
    QTest::newRow("default port") << 5125 << false;
    QTest::newRow("other port") << 7000 << true;
}

void PreferencesDialogTest::storedPortChoosesRadio() {
    QFETCH(int, stored);
    QFETCH(bool, custom);
    WriteServerSettings(quint16(stored), "system");
    TestPreferencesDialog dialog(m_languages.path());
    Ui_PreferencesDialog* ui = dialog.Form();
    QCOMPARE(dialog.ServerPort(), quint16(stored));
    QCOMPARE(ui->customPortRadioBtn->isChecked(), custom);
    QCOMPARE(ui->serverPortLineEdit->isEnabled(), custom);
    QCOMPARE(ui->serverPortLineEdit->text(), QString::number(stored));
    QVERIFY(dialog.OkButton()->isEnabled());
}

void PreferencesDialogTest::storedLanguageSelection_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("selected");
    QTest::newRow("system") << "system"
                            << "system";
    QTest::newRow("other letter case") << "GERMAN"
                                       << "german";
    QTest::newRow("folder missing") << "french"
                                    << "system";
    QTest::newRow("empty") << ""
                           << "system";
}

void PreferencesDialogTest::storedLanguageSelection() {
    QFETCH(QString, stored);
    QFETCH(QString, selected);
    WriteServerSettings(5125, stored);
    TestPreferencesDialog dialog(m_languages.path());
    QCOMPARE(dialog.Form()->language->currentData().toString(), selected);
}

void PreferencesDialogTest::okWithoutChangesSavesQuietly() {
    WriteServerSettings(6000, "german");
    QFile::remove(SettingsPath() + ".keep");
    TestPreferencesDialog dialog(m_languages.path());
    QFile::remove(SettingsPath());
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(dialog.messages.isEmpty());
    QCOMPARE(SavedValue("Port"), QString("6000"));
    QCOMPARE(SavedValue("Language"), QString("german"));
    QCOMPARE(QSettings(kOrganisationName, kServerApplicationName).value("Language").toString(),
             QString("german"));
    QVERIFY(!platform::IsStartAtLogonSet(PreferencesDialog::kRunValueName));
}

void PreferencesDialogTest::languageChangeShowsMessageAndSaves() {
    WriteServerSettings(5125, "english_uk");
    {
        TestPreferencesDialog dialog(m_languages.path());
        dialog.Form()->language->setCurrentIndex(2);
        dialog.accept();
        QCOMPARE(dialog.messages, QStringList{kLanguageMessage});
        QCOMPARE(SavedValue("Language"), QString("german"));
    }
    {
        // Away and back again: the stored language is saved, the message still shown.
        TestPreferencesDialog dialog(m_languages.path());
        dialog.Form()->language->setCurrentIndex(0);
        dialog.Form()->language->setCurrentIndex(2);
        dialog.accept();
        QCOMPARE(dialog.messages, QStringList{kLanguageMessage});
        QCOMPARE(SavedValue("Language"), QString("german"));
    }
    {
        TestPreferencesDialog dialog(m_languages.path());
        dialog.Form()->language->setCurrentIndex(0);
        dialog.accept();
        QCOMPARE(SavedValue("Language"), QString("system"));
        QCOMPARE(QSettings(kOrganisationName, kServerApplicationName).value("Language").toString(),
                 QString("system"));
    }
}

void PreferencesDialogTest::serverPortChangeIsSavedAndAnnounced() {
    TestPreferencesDialog dialog(m_languages.path());
    dialog.Form()->customPortRadioBtn->setChecked(true);
    dialog.Form()->serverPortLineEdit->setText("7123");
    dialog.accept();
    QCOMPARE(dialog.ServerPort(), quint16(7123));
    QCOMPARE(dialog.messages, QStringList{kServerMessage});
    QCOMPARE(SavedValue("Port"), QString("7123"));

    // The next dialog opens with the custom choice holding the port.
    TestPreferencesDialog next(m_languages.path());
    QVERIFY(next.Form()->customPortRadioBtn->isChecked());
    QCOMPARE(next.ServerPort(), quint16(7123));
}

void PreferencesDialogTest::startAtLogonEntryFollowsCheckBox() {
    {
        TestPreferencesDialog dialog(m_languages.path());
        QVERIFY(!dialog.Form()->launchCheckBox->isChecked());
        dialog.Form()->launchCheckBox->setChecked(true);
        dialog.accept();
        QVERIFY(dialog.messages.isEmpty());
    }
    const QString path = platform::StartAtLogonPath(PreferencesDialog::kRunValueName);
    QFile entry(path);
    QVERIFY2(entry.open(QIODevice::ReadOnly), qPrintable(path));
    QVERIFY(QString::fromUtf8(entry.readAll()).contains("/JobHubServer"));
    {
        TestPreferencesDialog dialog(m_languages.path());
        QVERIFY(dialog.Form()->launchCheckBox->isChecked());
        dialog.Form()->launchCheckBox->setChecked(false);
        dialog.accept();
    }
    QVERIFY(!platform::IsStartAtLogonSet(PreferencesDialog::kRunValueName));
}

void PreferencesDialogTest::discoveryPortHandedBack() {
    TestPreferencesDialog dialog(m_languages.path());
    dialog.ShowDiscoveryPort(true);
    dialog.SetDiscoveryPort(5125);
    QCOMPARE(dialog.Form()->discoveryPortLineEdit->text(), QString("5125"));
    dialog.Form()->discoveryPortLineEdit->setText("6200");
    dialog.accept();
    QCOMPARE(dialog.DiscoveryPort(), quint16(6200));
    QCOMPARE(dialog.ServerPort(), quint16(5125));
    QCOMPARE(dialog.messages, QStringList{kServerMessage});
}

void PreferencesDialogTest::cancelStoresNothing() {
    TestPreferencesDialog dialog(m_languages.path());
    dialog.Form()->customPortRadioBtn->setChecked(true);
    dialog.Form()->serverPortLineEdit->setText("7001");
    dialog.Form()->language->setCurrentIndex(2);
    dialog.Form()->launchCheckBox->setChecked(true);
    QFile::remove(SettingsPath());
    dialog.reject();
    QVERIFY(!QFile::exists(SettingsPath()));
    QVERIFY(!QSettings(kOrganisationName, kServerApplicationName).contains("Language"));
    QVERIFY(!platform::IsStartAtLogonSet(PreferencesDialog::kRunValueName));
    QVERIFY(dialog.messages.isEmpty());
}

// A console on a machine where no server has run: the shared working folder does not exist
// yet. The dialog makes it, as the server does, so that the choice is written and the next
// dialog opens with it (it used to be dropped without a word).
void PreferencesDialogTest::missingWorkingFolderIsMadeAndTheSettingsWritten() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.filePath("data/Fernhollows/Tessaril Network Rendering Server");
    {
        TestPreferencesDialog dialog(m_languages.path(), folder);
        QVERIFY(QFileInfo(folder).isDir());
        dialog.Form()->customPortRadioBtn->setChecked(true);
        dialog.Form()->serverPortLineEdit->setText("6100");
        dialog.Form()->language->setCurrentIndex(2);
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.SaveError().isEmpty());
    }
    QVERIFY(QFile::exists(folder + "/" + ServerSettings::kFileName));
    TestPreferencesDialog next(m_languages.path(), folder);
    QCOMPARE(next.ServerPort(), quint16(6100));
    QVERIFY(next.Form()->customPortRadioBtn->isChecked());
    QCOMPARE(next.Form()->language->currentIndex(), 2);
}

namespace {

mode_t ModeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return mode_t(-1);
    return info.st_mode & 07777;
}

}  // namespace

void PreferencesDialogTest::whatItMakesAndSavesIsForItsUserOnly_data() {
    QTest::addColumn<QString>("earlier");
    QTest::newRow("first start of the console") << QString();
    QTest::newRow("0644 settings that OK changes") << QString("other values");
    QTest::newRow("0644 settings that OK leaves as they are") << QString("same values");
}

// Measured before: started first on a fresh HOME, the console made the working folder (and its
// missing parents) 0755 and OK saved the settings 0644, which the server then kept.
void PreferencesDialogTest::whatItMakesAndSavesIsForItsUserOnly() {
    QFETCH(QString, earlier);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString data = root.filePath("data");
    const QString folder = data + "/Fernhollows/Tessaril Network Rendering Server";
    const QString settings = folder + "/" + ServerSettings::kFileName;
    const mode_t umask = ::umask(022);
    if (earlier == "other values") {
        QVERIFY(QDir().mkpath(folder));
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<ServerSettingsDocument><ServerSettings/></ServerSettingsDocument>\n");
    } else if (earlier == "same values") {
        TestPreferencesDialog(m_languages.path(), folder).accept();
    }
    if (!earlier.isEmpty()) QVERIFY(::chmod(QFile::encodeName(settings).constData(), 0644) == 0);
    {
        TestPreferencesDialog dialog(m_languages.path(), folder);
        dialog.accept();
        QVERIFY(dialog.SaveError().isEmpty());
    }
    ::umask(umask);
    QCOMPARE(ModeOf(settings), mode_t(0600));
    if (!earlier.isEmpty()) return;
    for (const QString& made : {data, data + "/Fernhollows", folder})
        QVERIFY2(ModeOf(made) == 0700, qPrintable(made));
}

namespace {

// The ways a save fails, below root: a working folder that cannot be made (a file stands in
// its path), a document that cannot be written (a folder is made in its place once the
// dialog has read the settings; a folder found at load is set aside like a damaged document),
// and working folders the server would refuse to start on: one others may write, and (as
// root, where another user can own one) another user's, and one below another user's link in
// root's sticky folder (measured before: the dialog made the missing working folder where the
// link led, in a folder of root's, before it looked at the way).
struct FailingSave {
    const char* name;
    QString folder;      // the working folder given to the dialog
    QString named;       // what the message names
    QString occupyPath;  // a folder made in the document's place after the load
    bool refused;        // the server would refuse the folder: no document may appear in it
    QString untouched;   // a folder of root's that must stay empty
};

std::vector<FailingSave> FailingSaves(const QTemporaryDir& root) {
    QFile file(root.filePath("file"));
    file.open(QIODevice::WriteOnly);
    const QString occupied = root.filePath("occupied");
    QDir().mkpath(occupied);
    const QString document = occupied + "/" + ServerSettings::kFileName;
    const QString open = root.filePath("open to all");
    farmtest::MakeFolderOf(::geteuid(), open, 0777);
    std::vector<FailingSave> saves{
        {"the folder cannot be made",
         root.filePath("file/work"),
         root.filePath("file/work"),
         {},
         false},
        {"the document cannot be written", occupied, document, document, false},
        {"others may write the folder", open, "chmod go-w '" + open + "'", {}, true},
    };
    const QString theirs = root.filePath("theirs");
    if (farmtest::RunningAsRoot() && farmtest::MakeFolderOf(farmtest::kOtherUid, theirs, 0755))
        saves.push_back({"another user's folder", theirs, theirs, {}, true});
    const QString sticky = root.filePath("sticky");
    const QString victim = root.filePath("victim");
    const QString link = sticky + "/p";
    // The other user passes through the test's folder to its sticky folder.
    if (farmtest::RunningAsRoot() &&
        ::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0 &&
        farmtest::MakeFolderOf(::geteuid(), sticky, 01777) &&
        farmtest::MakeFolderOf(::geteuid(), victim, 0755) &&
        farmtest::RunAs(farmtest::kOtherUid, farmtest::kOtherGid, [&] {
            return ::symlink(QFile::encodeName(victim).constData(),
                             QFile::encodeName(link).constData()) == 0;
        }))
        saves.push_back({"below another user's link", link + "/work", link, {}, true, victim});
    return saves;
}

}  // namespace

// A save that cannot be made says so in a warning box naming the place, and the dialog keeps
// the message for the console's History. Measured before: the settings were written into a
// working folder others may write, and into another user's, on which the server then refused
// to start.
void PreferencesDialogTest::failedSaveIsShownAndKept() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const FailingSave& c : FailingSaves(root)) {
        TestPreferencesDialog dialog(m_languages.path(), c.folder);
        if (!c.occupyPath.isEmpty()) QVERIFY(QDir().mkpath(c.occupyPath));
        farmtest::NextMessageBox box;
        dialog.accept();
        QVERIFY2(box.Seen(), c.name);
        QCOMPARE(box.Icon(), QMessageBox::Warning);
        QCOMPARE(box.Title(), QString("Preferences"));
        QVERIFY2(box.Text().startsWith("The preferences could not be saved"),
                 qPrintable(box.Text()));
        QVERIFY2(box.Text().contains(c.named), qPrintable(box.Text()));
        QCOMPARE(dialog.SaveError(), box.Text());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        if (c.refused) QVERIFY2(!QFile::exists(c.folder + "/" + ServerSettings::kFileName), c.name);
        if (!c.untouched.isEmpty()) QVERIFY2(QDir(c.untouched).isEmpty(), c.name);
    }
}

// After a failed save nothing acts as if it were stored: no restart message, the ports the
// dialog hands back are the ones it opened with, the language setting and the start-at-logon
// entry stay, and the next dialog opens with the stored values, not the unsaved ones.
void PreferencesDialogTest::failedSaveStoresNothingElse() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const FailingSave& c : FailingSaves(root)) {
        quint16 openedWith = 0;
        int openedLanguage = 0;
        {
            TestPreferencesDialog dialog(m_languages.path(), c.folder);
            openedWith = dialog.ServerPort();
            openedLanguage = dialog.Form()->language->currentIndex();
            dialog.ShowDiscoveryPort(true);
            dialog.SetDiscoveryPort(5125);
            if (!c.occupyPath.isEmpty()) QVERIFY(QDir().mkpath(c.occupyPath));
            dialog.Form()->customPortRadioBtn->setChecked(true);
            dialog.Form()->serverPortLineEdit->setText(QString::number(openedWith + 1));
            dialog.Form()->discoveryPortLineEdit->setText("6200");
            dialog.Form()->language->setCurrentIndex(openedLanguage == 2 ? 1 : 2);
            dialog.Form()->launchCheckBox->setChecked(true);
            farmtest::NextMessageBox box;
            dialog.accept();
            QVERIFY2(box.Seen(), c.name);
            QVERIFY2(!dialog.SaveError().isEmpty(), c.name);
            QVERIFY2(dialog.messages.isEmpty(), qPrintable(dialog.messages.join('\n')));
            QCOMPARE(dialog.ServerPort(), openedWith);
            QCOMPARE(dialog.DiscoveryPort(), quint16(5125));
        }
        QVERIFY(!QSettings(kOrganisationName, kServerApplicationName).contains("Language"));
        QVERIFY(!platform::IsStartAtLogonSet(PreferencesDialog::kRunValueName));
        TestPreferencesDialog next(m_languages.path(), c.folder);
        QCOMPARE(next.ServerPort(), openedWith);
        QCOMPARE(next.Form()->language->currentIndex(), openedLanguage);
    }
}

FARM_ADMIN_TEST_MAIN(PreferencesDialogTest)
#include "PreferencesDialogTest.moc"

// Program identity and translation loading: defaults before loading, the language setting
// picking a folder or falling back to en_UK, installation order of ".qm" and ".fhx" files,
// the shipped German widget texts, re-translation of an open dialog, and the help paths.
// Identity values are process-wide, so the order of the cases matters: defaults first.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include "FHTranslation/Translator.h"
#include "FarmTestSupport/WidgetTestMain.h"
#include "NetWidgets/NetworkSettingsDialog.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/RunAtLogon.h"
#include "NetWidgets/TableItems.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"
#include "NetWidgets/TranslationLoader.h"

using fhnr::TranslationLoader;

namespace {

// Serves both as the QSettings application name in SetLanguage and as the name given to Load, so
// the loader reads the setting a case has just written.
const QString kApp = QStringLiteral("Translation Loader Test");

// An invalid QVariant removes the key, which lets a data row tell an absent setting from a stored
// one. The QSettings object is local, so its destructor has written the change out before a loader
// reads it.
void SetLanguage(const QVariant& language) {
    QSettings settings(fhnr::OrganisationName(), kApp);
    if (language.isValid())
        settings.setValue("Language", language);
    else
        settings.remove("Language");
}

// Creates missing parent folders first, because QFile does not. QVERIFY returns only from this
// helper: a failed open marks the test as failed, but the calling case runs on. The file is
// closed, and so flushed, when the function returns.
void WriteFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Builds the smallest ".fhx" text with one message, the source "User" in the context
// fhnr::TaskListWidget. The translation is inserted unescaped, so it must not contain XML markup
// characters.
QByteArray Document(const char* translation) {
    return QByteArray(
               R"(<translation><context name="fhnr::TaskListWidget"><message><source>User</source><translation>)") +
           translation + "</translation></message></context></translation>";
}

}  // namespace

// Qt Test runs the private slots in the order they are declared here, so a new case that loads a
// language belongs after defaultsBeforeLoading. A slot ending in _data supplies the rows for the
// slot of the same name.
class TranslationLoaderTest : public QObject {
    Q_OBJECT
private slots:
    void defaultsBeforeLoading();
    void programFolderIsTheExecutablesFolder();
    void languageTableRows();
    void settingPicksLanguageOrFallsBack_data();
    void settingPicksLanguageOrFallsBack();
    void qmFilesFirstThenFhxInNameOrder();
    void germanWidgetTextsAreShipped();
    void openDialogIsRetranslated();
};

void TranslationLoaderTest::defaultsBeforeLoading() {
    QCOMPARE(fhnr::CurrentLanguageCode(), QString("en_UK"));
    QCOMPARE(fhnr::ApplicationName(), QString());
    QCOMPARE(fhnr::ExecutableName(), QString());
    QCOMPARE(fhnr::OrganisationName(), QString("Fernhollows"));
    // The name is not put back, so later cases in this process see "NodeAgent".
    fhnr::SetExecutableName("NodeAgent");
    QCOMPARE(fhnr::ExecutableName(), QString("NodeAgent"));
}

void TranslationLoaderTest::programFolderIsTheExecutablesFolder() {
    QCOMPARE(fhnr::ProgramFolder(),
             QDir::toNativeSeparators(QCoreApplication::applicationDirPath()));
    // LANGUAGE_FOLDER brings its own leading and trailing slash, so the paths joined below need a
    // program folder without one.
    QVERIFY(!fhnr::ProgramFolder().endsWith('/'));
    QCOMPARE(fhnr::LANGUAGE_FOLDER, QString("/NetData/language/"));
}

// The three lists are parallel: one index gives a language's setting name, its display text and
// its folder code. A language must be added at the same position in each, and the counts here
// raised.
void TranslationLoaderTest::languageTableRows() {
    QCOMPARE(fhnr::LANGUAGE_NAMES.size(), 13);
    QCOMPARE(fhnr::LANGUAGE_DISPLAY.size(), 13);
    QCOMPARE(fhnr::LANGUAGE_DIRS.size(), 13);
    QCOMPARE(fhnr::LANGUAGE_DIRS.first(), fhnr::DEFAULT_LANGUAGE_CODE);
    for (int i = 0; i < 13; ++i)
        QCOMPARE(fh::Translator::FindLanguageShortName(fhnr::LANGUAGE_NAMES.at(i)),
                 fhnr::LANGUAGE_DIRS.at(i));
    QCOMPARE(fhnr::LANGUAGE_DISPLAY.at(7).at(9), QChar('P'));  // Latin P in the Russian row
    // 0xFF09 is the full-width closing parenthesis, which is easily mistaken for the ASCII one in
    // an editor.
    QVERIFY(fhnr::LANGUAGE_DISPLAY.at(8).endsWith(QChar(0xFF09)));
    QVERIFY(fhnr::LANGUAGE_DISPLAY.at(9).endsWith(QChar(0xFF09)));
    QCOMPARE(fhnr::LANGUAGE_DISPLAY.at(12), QString::fromUtf8("Portuguese (Português )"));
    QCOMPARE(fhnr::LANGUAGE_DISPLAY.at(8), QString::fromUtf8("Simplied Chinese (简体中文）"));
}

void TranslationLoaderTest::settingPicksLanguageOrFallsBack_data() {
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("translators");
    // The expected system language is worked out at run time, so the rows hold whatever locale the
    // test machine uses.
    const QString systemCode =
        fh::Translator::FindLanguageShortName(fh::Translator::FindSystemLocale());
    const bool systemHasFolder =
        QDir(fhnr::ProgramFolder() + fhnr::LANGUAGE_FOLDER + systemCode + "/uidata").exists();
    const QString expectedSystem = systemHasFolder ? systemCode : QString("en_UK");
    // Every ".qm" and ".fhx" file of the language's folder is installed (German ships Qt's own
    // translation beside ours).
    auto filesOf = [](const QString& code) {
        return int(QDir(fhnr::ProgramFolder() + fhnr::LANGUAGE_FOLDER + code + "/uidata")
                       .entryList({"*.qm", "*.fhx"}, QDir::Files)
                       .size());
    };
    // A fallback to en_UK installs no translators, even if en_UK has files of its own. Only a
    // system language with a folder counts its files.
    const int systemFiles = systemHasFolder ? filesOf(systemCode) : 0;
    // Without this check, a build lacking the German files would still pass the first row by
    // comparing 0 with 0.
    QVERIFY(filesOf("de") >= 1);
    QTest::newRow("german with folder") << QVariant("german") << "de" << filesOf("de");
    QTest::newRow("english_uk") << QVariant("english_uk") << "en_UK" << filesOf("en_UK");
    QTest::newRow("french without folder") << QVariant("french") << "en_UK" << 0;
    QTest::newRow("unknown name") << QVariant("klingon") << "en_UK" << 0;
    QTest::newRow("system") << QVariant("system") << expectedSystem << systemFiles;
    // The invalid QVariant makes SetLanguage remove the key; a missing setting must act like
    // "system".
    QTest::newRow("absent") << QVariant() << expectedSystem << systemFiles;
    QTest::newRow("empty") << QVariant("") << expectedSystem << systemFiles;
}

void TranslationLoaderTest::settingPicksLanguageOrFallsBack() {
    QFETCH(QVariant, setting);
    QFETCH(QString, code);
    QFETCH(int, translators);
    SetLanguage(setting);
    // Local to each row, so its destructor takes the translators out before the next row loads.
    TranslationLoader loader;
    loader.Load(kApp);
    QCOMPARE(fhnr::ApplicationName(), kApp);
    QCOMPARE(fhnr::CurrentLanguageCode(), code);
    QCOMPARE(loader.Translators().size(), translators);
    // The help paths use native separators. For "de" on Linux the manual ends in
    // /NetData/language/de/help/jhb_help_manual_de.pdf.
    const QString sep = QDir::separator();
    QVERIFY2(fhnr::HelpManualPath().endsWith(sep + "NetData" + sep + "language" + sep + code + sep +
                                             "help" + sep + "jhb_help_manual_" + code + ".pdf"),
             qPrintable(fhnr::HelpManualPath()));
    QVERIFY(fhnr::QuickstartGuidePath().endsWith("jhb_quickstart_guide_" + code + ".pdf"));
    QVERIFY(fhnr::HelpManualPath().startsWith(fhnr::ProgramFolder()));
}

void TranslationLoaderTest::qmFilesFirstThenFhxInNameOrder() {
    // Declared before the loader, so the folder is deleted only after the loader is gone.
    QTemporaryDir root;
    const QString uidata = root.filePath("de/uidata/");
    WriteFile(uidata + "z.qm", "not a real qm file");
    WriteFile(uidata + "A.qm", "not a real qm file either");
    WriteFile(uidata + "b.fhx", Document("Benutzer-b"));
    WriteFile(uidata + "A.fhx", Document("Benutzer-A"));
    WriteFile(uidata + "broken.fhx", "<translation><context>");
    WriteFile(uidata + "notes.txt", "ignored");
    SetLanguage("german");

    // The temporary folder takes the place of the language folder, hence the trailing slash and
    // the "de/uidata/" below it.
    TranslationLoader loader(root.path() + "/");
    loader.Load(kApp);
    QStringList order;
    for (QTranslator* t : loader.Translators()) {
        // The cast gives null for a plain QTranslator, so both ".qm" files show up as "qm" and
        // their order between themselves is not checked.
        auto* fhx = qobject_cast<fh::Translator*>(t);
        order << (fhx ? "fhx:" + fhx->fileName() : "qm");
    }
    // Failed loads stay installed; the last ".fhx" answers first.
    QCOMPARE(order, (QStringList{"qm", "qm", "fhx:A.fhx", "fhx:b.fhx", "fhx:broken.fhx"}));
    // Qt asks the translator installed last first. broken.fhx has no text to offer, so b.fhx
    // answers before A.fhx.
    QCOMPARE(QCoreApplication::translate("fhnr::TaskListWidget", "User"), QString("Benutzer-b"));
}

void TranslationLoaderTest::germanWidgetTextsAreShipped() {
    SetLanguage("german");
    {
        TranslationLoader loader;
        loader.Load(kApp);
        QCOMPARE(fhnr::CurrentLanguageCode(), QString("de"));
        // Created after Load, so its texts are already German when they are first set.
        fhnr::TaskListWidget list(false);
        QCOMPARE(list.Table()->horizontalHeaderItem(0)->text(), QString("Benutzer"));
        QCOMPARE(list.Table()->horizontalHeaderItem(3)->text(),
                 QString("Task ID"));  // never translated
        QCOMPARE(list.ClearButton()->text(), QString("Erledigte entfernen"));
        QCOMPARE(fhnr::StatusTableWidgetItem::StatusText(fhnr::TaskListWidget::Finished),
                 QString("Fertig"));
        QCOMPARE(fhnr::TaskListWidget::UserFromOwner("nobody"), QString("<Benutzer unbekannt>"));
        QCOMPARE(QCoreApplication::translate("fhnr::ConnectMenu", "Loading..."),
                 QString("Wird geladen..."));
        fhnr::NetworkSettingsDialog dialog(nullptr, false);
        QCOMPARE(dialog.windowTitle(), QString("Servereinstellungen"));
    }
    // The loader's destructor removed its translators again.
    QCOMPARE(fhnr::StatusTableWidgetItem::StatusText(fhnr::TaskListWidget::Finished),
             QString("Finished"));
}

void TranslationLoaderTest::openDialogIsRetranslated() {
    SetLanguage("german");
    fhnr::NetworkSettingsDialog dialog(nullptr, false);
    QCOMPARE(dialog.windowTitle(), QString("Server Settings"));
    // Found by object name, so renaming the label in the dialog breaks this lookup.
    auto* error = dialog.findChild<QLabel*>("serverPortErrorLbl");
    QCOMPARE(error->text(), QString("* Port number out of range [1025 - 65535]."));
    {
        TranslationLoader loader;
        loader.Load(kApp);
        // QApplication posts the language change to top-level widgets, so the title changes only
        // once events are processed. The macro does that while it waits.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.windowTitle(), QString("Servereinstellungen"), 30000);
        QVERIFY(error->text().startsWith(QString::fromUtf8("* Portnummer außerhalb")));
    }
    // Removing the translators posts another language change, which brings the source texts back.
    QTRY_COMPARE_WITH_TIMEOUT(dialog.windowTitle(), QString("Server Settings"), 30000);
}

FARM_WIDGET_TEST_MAIN(TranslationLoaderTest)
#include "TranslationLoaderTest.moc"

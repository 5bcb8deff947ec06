// The console and the agent in German, offscreen: every text their windows, menus, tabs,
// status bars, dialogs and History show is German wherever German differs from the English
// source (the source texts come from the build's catalogue, the German from the shipped
// documents); the agent speaks the language its own Preferences chose also after its window
// was built; and the status words and agent states fit their columns uncut.
#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSet>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>

#include "AdminTestSupport.h"
#include "JobHubAdmin/PreferencesDialog.h"
#include "NetWidgets/AgentOptionsDialog.h"
#include "NetWidgets/AgentWindow.h"
#include "NetWidgets/NetworkSettingsDialog.h"
#include "NetWidgets/TableItems.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"
#include "NetWidgets/TranslationLoader.h"
#include "NodeAgent/AgentLog.h"
#include "NodeAgentApp/AgentHandler.h"
#include "SourceTextCatalogue.h"
#include "ui_MainWindow.h"

namespace {

const QString kConsoleScope = QLatin1String(kServerApplicationName);
const QString kAgentMainScope = QStringLiteral("Tessaril Node Agent");

// Texts the widgets keep in English on purpose: the task list's identifier columns.
const QSet<QString> kKeptEnglish{QStringLiteral("Task ID"), QStringLiteral("Session ID")};

void SetLanguage(const QString& scope, const QString& language) {
    QSettings settings(fhnr::OrganisationName(), scope);
    if (language.isEmpty())
        settings.remove(QStringLiteral("Language"));
    else
        settings.setValue(QStringLiteral("Language"), language);
}

// Every text a window shows, with where it was found.
QList<QPair<QString, QString>> ShownTexts(QWidget* root) {
    QList<QPair<QString, QString>> texts;
    auto add = [&texts](const QString& text, const QString& where) {
        if (!text.isEmpty()) texts.append({text, where});
    };
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        const QString name = w->objectName().isEmpty()
                                 ? QString::fromLatin1(w->metaObject()->className())
                                 : w->objectName();
        if (w->isWindow()) add(w->windowTitle(), name + " title");
        add(w->toolTip(), name + " tool tip");
        if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text(), name);
        if (auto* label = qobject_cast<QLabel*>(w)) add(label->text(), name);
        if (auto* group = qobject_cast<QGroupBox*>(w)) add(group->title(), name);
        if (auto* menu = qobject_cast<QMenu*>(w)) add(menu->title(), name);
        if (auto* tabs = qobject_cast<QTabWidget*>(w))
            for (int i = 0; i < tabs->count(); ++i) add(tabs->tabText(i), name + " tab");
        if (auto* combo = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < combo->count(); ++i) add(combo->itemText(i), name);
        if (auto* table = qobject_cast<QTableWidget*>(w))
            for (int i = 0; i < table->columnCount(); ++i)
                if (table->horizontalHeaderItem(i))
                    add(table->horizontalHeaderItem(i)->text(), name + " header");
        for (QAction* action : w->actions()) {
            add(action->text(), name + " action");
            add(action->toolTip(), name + " action tool tip");
        }
    }
    for (QAction* action : root->findChildren<QAction*>()) {
        add(action->text(), action->objectName() + " action");
        add(action->toolTip(), action->objectName() + " action tool tip");
    }
    return texts;
}

}  // namespace

class GermanWindowsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void consoleShowsGerman();
    void agentSpeaksTheLanguageOfItsPreferences();
    void statusWordsAndAgentStatesFitTheirColumns();

private:
    // The shown texts that are English source texts with a different German text.
    QStringList Untranslated(QWidget* root) const;

    QSet<QString> m_english;  // sources whose German differs from them
};

void GermanWindowsTest::initTestCase() {
    translationtest::SourceTextCatalogue catalogue;
    QString error;
    QVERIFY2(catalogue.Load(translationtest::SourceTextCataloguePath(), &error), qPrintable(error));
    QList<translationtest::TranslatedText> german;
    QVERIFY2(translationtest::ReadTranslationDocuments(translationtest::UiDataFolder("de"), &german,
                                                       &error),
             qPrintable(error));
    QSet<QString> sameInGerman;
    for (const auto& text : german)
        if (text.translation == text.source) sameInGerman.insert(text.source);
    for (const auto& text : catalogue.Texts())
        if (!sameInGerman.contains(text.source)) m_english.insert(text.source);
    QVERIFY(m_english.contains(QStringLiteral("E&xit")));
}

QStringList GermanWindowsTest::Untranslated(QWidget* root) const {
    QStringList found;
    for (const auto& [text, where] : ShownTexts(root))
        if (m_english.contains(text) && !kKeptEnglish.contains(text)) found << where + ": " + text;
    return found;
}

void GermanWindowsTest::consoleShowsGerman() {
    SetLanguage(kConsoleScope, QStringLiteral("german"));
    fhnr::TranslationLoader loader;
    loader.Load(kConsoleScope);
    QCOMPARE(fhnr::CurrentLanguageCode(), QStringLiteral("de"));

    admintest::TestMainWindow window;
    QStringList untranslated = Untranslated(&window);
    QCOMPARE(window.Form()->menu_File->title(), QStringLiteral("&Datei"));
    QCOMPARE(window.Form()->tabWidget->tabText(MainWindow::HistoryTab), QStringLiteral("Verlauf"));
    QCOMPARE(window.StatusLabel()->text(), QStringLiteral("Nicht verbunden"));
    window.DisconnectFromServer();  // writes its History line
    QVERIFY(admintest::LogLines(window).contains(QStringLiteral("Verbindung zum Server getrennt")));

    fhnr::PreferencesDialog preferences(&window);
    untranslated += Untranslated(&preferences);
    fhnr::NetworkSettingsDialog custom(&window, true);
    untranslated += Untranslated(&custom);
    QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join('\n')));
}

void GermanWindowsTest::agentSpeaksTheLanguageOfItsPreferences() {
    // As the agent starts: its main body loads under its program name, where no language is
    // stored; its window loads the one its Preferences stored under the window's name.
    QCoreApplication::setApplicationName(kAgentMainScope);
    SetLanguage(kAgentMainScope, QStringLiteral("english_uk"));
    SetLanguage(fhnr::AgentWindow::kAgentApplicationName, QStringLiteral("german"));
    fhnr::TranslationLoader mainLoader;
    mainLoader.Load(kAgentMainScope);

    auto* window = new fhnr::AgentWindow;
    QStringList untranslated = Untranslated(window);
    QCOMPARE(fhnr::CurrentLanguageCode(), QStringLiteral("de"));

    // Texts made after construction: the status bar, a History line of the agent's handler.
    window->SetServer(QStringLiteral("render01"), 5125);
    window->on_AgentStatusChanged(0);
    QCOMPARE(window->StatusText(), QStringLiteral("Verbunden  -  render01:5125"));
    AgentLog::Instance()->SetWindow(window);
    {
        AgentHandler handler(nullptr, window);
        handler.TaskCreated(fhnr::Uuid::createUuid(), fhnr::Uuid::createUuid(), "Szene A",
                            "out.png", "user1");
    }
    QVERIFY(window->LogView()->toPlainText().contains(
        QStringLiteral("Aufgabe 'user1/Szene A' ist angelegt")));
    AgentLog::Instance()->SetWindow(nullptr);

    {
        fhnr::AgentOptionsDialog options(window);
        untranslated += Untranslated(&options);
    }
    QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join('\n')));

    delete window;
    // The window's language goes with it.
    QCOMPARE(QCoreApplication::translate("fhnr::AgentWindow", "Not Connected"),
             QStringLiteral("Not Connected"));
    QCoreApplication::setApplicationName(kConsoleScope);
}

void GermanWindowsTest::statusWordsAndAgentStatesFitTheirColumns() {
    SetLanguage(kConsoleScope, QStringLiteral("german"));
    fhnr::TranslationLoader loader;
    loader.Load(kConsoleScope);
    admintest::TestMainWindow window;

    // What an item delegate needs to draw a text without eliding it.
    auto fits = [](QTableWidget* table, int column, const QString& text) {
        const int margin =
            table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
        return QFontMetrics(table->font()).horizontalAdvance(text) + 2 * margin <=
               table->columnWidth(column);
    };
    for (fhnr::TaskListWidget* list : window.findChildren<fhnr::TaskListWidget*>()) {
        for (int status = 0; status < fhnr::TaskListWidget::StatusCount; ++status) {
            const QString word = fhnr::StatusTableWidgetItem::StatusText(status);
            QVERIFY2(fits(list->Table(), fhnr::TaskListWidget::StatusColumn, word),
                     qPrintable(word));
        }
    }
    QTableWidget* agents = window.Form()->agentTableWidget;
    for (const QString& state :
         {QStringLiteral("Agent aktiviert"), QStringLiteral("Agent deaktiviert")})
        QVERIFY2(fits(agents, MainWindow::AgentInformationColumn, state), qPrintable(state));
}

FARM_ADMIN_TEST_MAIN(GermanWindowsTest)
#include "GermanWindowsTest.moc"

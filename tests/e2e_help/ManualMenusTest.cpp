// The manual names the menus as the programs show them: every entry the help manual of each
// language lists in bold in its menu tables exists, in that language, in the real console and
// agent windows (offscreen): in the menu of the menu bar the row names, else in the context
// menus of the tab the row names, else in the window's other menus (the agent's tray menu).
#include <QFile>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTabWidget>

#include "AdminTestSupport.h"
#include "NetWidgets/AgentWindow.h"
#include "NetWidgets/TranslationLoader.h"

namespace {

const QString kConsoleScope = QLatin1String(kServerApplicationName);

// One row of a menu table: the menu, tab or other menu it names and the entries in bold.
struct MenuRow {
    QString menu;
    QStringList entries;
};

QString WithoutMnemonic(QString text) {
    text = text.section(QLatin1Char('\t'), 0, 0);  // a shortcut shown beside the text
    return text.remove(QRegularExpression(QStringLiteral("&(?=[^&])")));
}

QStringList Cells(const QString& line) {
    QStringList cells = line.trimmed().split(QLatin1Char('|'));
    if (!cells.isEmpty()) cells.removeFirst();
    if (!cells.isEmpty()) cells.removeLast();
    for (QString& cell : cells) cell = cell.trimmed();
    return cells;
}

// The rows of the menu tables (second column "Entries" or "Einträge") in the section of the
// manual whose level-two heading names program.
QList<MenuRow> MenuRows(const QString& manual, const QString& program) {
    QList<MenuRow> rows;
    const QStringList sections = manual.split(QStringLiteral("\n## "));
    for (const QString& section : sections) {
        if (!section.section(QLatin1Char('\n'), 0, 0)
                 .contains(QLatin1Char('(') + program + QLatin1Char(')')))
            continue;
        bool inMenuTable = false;
        static const QRegularExpression kBold(QStringLiteral("\\*\\*([^*]+)\\*\\*"));
        for (const QString& line : section.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1Char('|'))) {
                inMenuTable = false;
                continue;
            }
            const QStringList cells = Cells(line);
            if (cells.value(1) == QLatin1String("Entries") ||
                cells.value(1) == QString::fromUtf8("Einträge")) {
                inMenuTable = true;
                continue;
            }
            if (!inMenuTable || cells.value(0).startsWith(QLatin1String("---"))) continue;
            MenuRow row{cells.value(0), {}};
            for (auto it = kBold.globalMatch(cells.value(1)); it.hasNext();)
                row.entries << it.next().captured(1);
            rows.append(row);
        }
    }
    return rows;
}

void AddTexts(const QList<QAction*>& actions, QStringList* texts) {
    for (QAction* action : actions) *texts << WithoutMnemonic(action->text());
}

// The entries shown for a row's menu in window, and whether the menu was found.
QStringList EntriesOf(QMainWindow* window, const QString& menu, bool* found) {
    QStringList texts;
    *found = true;
    for (QAction* action : window->menuBar()->actions()) {
        if (action->menu() && WithoutMnemonic(action->menu()->title()) == menu) {
            AddTexts(action->menu()->actions(), &texts);
            return texts;
        }
    }
    for (QTabWidget* tabs : window->findChildren<QTabWidget*>()) {
        for (int i = 0; i < tabs->count(); ++i) {
            if (WithoutMnemonic(tabs->tabText(i)) != menu) continue;
            QWidget* page = tabs->widget(i);
            AddTexts(page->actions(), &texts);
            for (QWidget* child : page->findChildren<QWidget*>())
                AddTexts(child->actions(), &texts);
            return texts;
        }
    }
    *found = false;
    const QList<QAction*> barMenus = window->menuBar()->actions();
    for (QMenu* other : window->findChildren<QMenu*>()) {
        if (barMenus.contains(other->menuAction())) continue;
        AddTexts(other->actions(), &texts);
        *found = true;
    }
    return texts;
}

QString ReadManual(const QString& code) {
    QFile file(QStringLiteral(FARM_HELP_SOURCE_DIR "/%1/jhb_help_manual_%1.md").arg(code));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void SetLanguage(const QString& scope, const QString& language) {
    QSettings(fhnr::OrganisationName(), scope).setValue(QStringLiteral("Language"), language);
}

// Checks every row of the program's menu tables against window; returns what is missing.
QStringList Missing(QMainWindow* window, const QString& manual, const QString& program,
                    int* entries) {
    QStringList missing;
    for (const MenuRow& row : MenuRows(manual, program)) {
        bool found = false;
        const QStringList shown = EntriesOf(window, row.menu, &found);
        if (!found) missing << QStringLiteral("no menu or tab \"%1\"").arg(row.menu);
        for (const QString& entry : row.entries) {
            ++*entries;
            if (!shown.contains(entry)) missing << row.menu + QStringLiteral(": ") + entry;
        }
    }
    return missing;
}

}  // namespace

class ManualMenusTest : public QObject {
    Q_OBJECT
private slots:
    void manualNamesTheConsolesMenus_data() { Languages(); }
    void manualNamesTheConsolesMenus();
    void manualNamesTheAgentsMenus_data() { Languages(); }
    void manualNamesTheAgentsMenus();

private:
    static void Languages() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("language");
        QTest::newRow("en_UK") << "en_UK"
                               << "english_uk";
        QTest::newRow("de") << "de"
                            << "german";
    }
};

void ManualMenusTest::manualNamesTheConsolesMenus() {
    QFETCH(QString, code);
    QFETCH(QString, language);
    const QString manual = ReadManual(code);
    QVERIFY(!manual.isEmpty());
    SetLanguage(kConsoleScope, language);
    fhnr::TranslationLoader loader;
    loader.Load(kConsoleScope);
    QCOMPARE(fhnr::CurrentLanguageCode(), code);

    admintest::TestMainWindow window;
    int entries = 0;
    const QStringList missing = Missing(&window, manual, QStringLiteral("JobHubAdmin"), &entries);
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));
    QVERIFY(entries >= 19);  // File, Edit, Connect, Server, Help and the context menus
}

void ManualMenusTest::manualNamesTheAgentsMenus() {
    QFETCH(QString, code);
    QFETCH(QString, language);
    const QString manual = ReadManual(code);
    QVERIFY(!manual.isEmpty());
    SetLanguage(fhnr::AgentWindow::kAgentApplicationName, language);
    {
        fhnr::AgentWindow window;
        QCOMPARE(fhnr::CurrentLanguageCode(), code);
        int entries = 0;
        const QStringList missing = Missing(&window, manual, QStringLiteral("NodeAgent"), &entries);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));
        QVERIFY(entries >= 12);  // File, Edit, Connect, Help, History and the tray
    }
    fhnr::detail::SetApplicationName(kConsoleScope);
}

FARM_ADMIN_TEST_MAIN(ManualMenusTest)
#include "ManualMenusTest.moc"

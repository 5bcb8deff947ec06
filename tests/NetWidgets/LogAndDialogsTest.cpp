// Log view (time stamps, colours, plain text, context menu, focus rule), the About dialog,
// the network settings dialog (object names, port validation, stored port) and the
// start-at-logon entry.
#include <QAction>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTextBlock>
#include <QTimer>

#include "FarmTestSupport/WidgetTestMain.h"
#include "NetWidgets/AboutDialog.h"
#include "NetWidgets/LogTextEdit.h"
#include "NetWidgets/NetworkSettingsDialog.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/RunAtLogon.h"
#include "NetWidgets/TranslationLoader.h"
#include "Platform/StartAtLogon.h"

using fhnr::LogTextEdit;
using fhnr::NetworkSettingsDialog;

namespace {

// Used both as the program's name and to open the settings directly, so the tests and the dialogs
// work on the same store.
const QString kApp = QStringLiteral("Log And Dialogs Test");

QString LastLine(const LogTextEdit& edit) {
    return edit.document()->lastBlock().text();
}

// Finds the box by its object name and uses it unchecked, so renaming "buttonBox" in the dialog
// would crash these tests rather than fail them.
QPushButton* OkButton(const NetworkSettingsDialog& dialog) {
    return dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
}

QLabel* ErrorLabel(const NetworkSettingsDialog& dialog) {
    return dialog.findChild<QLabel*>("serverPortErrorLbl");
}

}  // namespace

class LogAndDialogsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void appendWithTimeStampsEachLine();
    void appendedLinesKeepCallerColourAndStayPlainText();
    void contextMenuShowsOwnerActions();
    void popupFocusLossKeepsFocusedLook();
    void aboutDialogForm();
    void networkDialogForm();
    void portValidation_data();
    void portValidation();
    void validatorRefusesSixthDigit();
    void storedPort_data();
    void storedPort();
    void acceptStoresPortCancelDoesNot();
    void runAtLogonEntry();
    void rangeMessageLeavesTheFieldsTheirHeight_data();
    void rangeMessageLeavesTheFieldsTheirHeight();
};

// Runs before any dialog is built, because the network dialog takes its port from the settings
// kept under this name.
void LogAndDialogsTest::initTestCase() {
    fhnr::detail::SetApplicationName(kApp);
}

void LogAndDialogsTest::appendWithTimeStampsEachLine() {
    LogTextEdit edit;
    // The two clock readings enclose both appends, so the stamp can be checked without knowing the
    // exact second.
    const QTime before = QTime::currentTime();
    edit.AppendWithTime("Connected");
    // Empty text still gives a line of its own, with the stamp and the dash but nothing after
    // them.
    edit.AppendWithTime("");
    const QTime after = QTime::currentTime();
    QCOMPARE(edit.document()->blockCount(), 2);

    const QRegularExpression line("^(\\d\\d:\\d\\d:\\d\\d) - (.*)$");
    const QRegularExpressionMatch first = line.match(edit.document()->firstBlock().text());
    QVERIFY(first.hasMatch());
    QCOMPARE(first.captured(2), QString("Connected"));
    const QTime stamp = QTime::fromString(first.captured(1), "hh:mm:ss");
    QVERIFY(stamp.isValid());
    // The stamp has whole seconds, so the lower bound is cut to seconds too. With before at
    // 10:00:05.700 a stamp of 10:00:05 would otherwise look too early. The test after < before
    // lets a run across midnight pass.
    QVERIFY(stamp >= QTime(before.hour(), before.minute(), before.second()) || after < before);
    QVERIFY(stamp <= after || after < before);
    QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d - $").match(LastLine(edit)).hasMatch());
}

void LogAndDialogsTest::appendedLinesKeepCallerColourAndStayPlainText() {
    struct Case {
        QColor colour;
        QString text;
    };
    // Two of the texts hold markup, which must appear letter for letter and not be taken as
    // formatting.
    const Case cases[] = {
        {QColor(Qt::black), "progress"},
        {QColor(Qt::darkGreen), "success"},
        {QColor(Qt::darkYellow), "warning <b>not bold</b>"},
        {QColor(Qt::red), "failure <img src='/etc/passwd'> & more"},
    };
    LogTextEdit edit;
    edit.setReadOnly(true);
    for (const Case& c : cases) {
        // The colour is set by the caller before the append, and the view has to use it for the
        // new line without resetting it.
        edit.setTextColor(c.colour);
        edit.AppendWithTime(c.text);
        const QTextBlock block = edit.document()->lastBlock();
        QVERIFY(block.text().endsWith(" - " + c.text));
        // The first fragment starts at the time stamp, so this shows that the stamp has the
        // caller's colour as well as the message.
        QCOMPARE(block.begin().fragment().charFormat().foreground().color(), c.colour);
    }
    QCOMPARE(edit.document()->blockCount(), 4);
    // Text that was kept plain is escaped in the HTML as "&lt;img". A literal "<img" would mean
    // that an image had been inserted.
    QVERIFY(!edit.toHtml().contains("<img"));
}

void LogAndDialogsTest::contextMenuShowsOwnerActions() {
    QWidget owner;
    auto* copy = new QAction("Copy", &owner);
    auto* clear = new QAction("Clear", &owner);
    LogTextEdit withActions(QList<QAction*>{copy, clear}, &owner);
    QCOMPARE(withActions.ContextMenu()->actions(), (QList<QAction*>{copy, clear}));
    // A menu made from a list of actions belongs to the view, while the actions stay with their
    // owner.
    QCOMPARE(withActions.ContextMenu()->parent(), &withActions);

    LogTextEdit plain(&owner);
    QVERIFY(plain.ContextMenu()->actions().isEmpty());

    QMenu given;
    LogTextEdit withMenu(&given, &owner);
    QCOMPARE(withMenu.ContextMenu(), &given);
    // A menu passed in is used without being adopted. This one lives on the stack, so a view that
    // took it as a child would delete an object it must not delete.
    QVERIFY(given.parent() == nullptr);

    QList<QAction*> shown;
    // Has to be queued before the event is sent. Sending it opens the menu and does not return
    // until the menu closes, so the timer, which runs inside the menu's own event loop, is what
    // reads and closes it.
    QTimer::singleShot(0, &withActions, [&] {
        QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // With no popup open, the list stays empty and the comparison at the end fails, instead of
        // a null menu being used.
        if (menu) {
            shown = menu->actions();
            menu->close();
        }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
    // Sent to the viewport because that is the widget a scroll area receives its mouse and context
    // menu events through.
    QApplication::sendEvent(withActions.viewport(), &event);
    QCOMPARE(shown, (QList<QAction*>{copy, clear}));
}

void LogAndDialogsTest::popupFocusLossKeepsFocusedLook() {
    LogTextEdit edit;
    QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
    QApplication::sendEvent(&edit, &popup);
    // Events start out accepted, so this shows that the view deliberately ignored the loss of
    // focus to a popup. Any other reason, such as the mouse below, is handled as usual.
    QVERIFY(!popup.isAccepted());
    QFocusEvent other(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(&edit, &other);
    QVERIFY(other.isAccepted());
}

void LogAndDialogsTest::aboutDialogForm() {
    fhnr::AboutDialog dialog;
    QCOMPARE(dialog.objectName(), QString("AboutDialog"));
    QCOMPARE(dialog.windowTitle(), QString("AboutDialog"));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    // This constraint makes the layout hold the dialog at its preferred size, which the resize at
    // the end of the test relies on.
    QCOMPARE(dialog.layout()->sizeConstraint(), QLayout::SetFixedSize);
    QCOMPARE(dialog.layout()->objectName(), QString("verticalLayout_3"));
    // The labels have no text of their own. The program that shows the dialog supplies it through
    // the setters used below.
    for (const char* name : {"logoLbl", "HeaderLbl", "TextLbl", "InformativeTextLbl"}) {
        auto* label = dialog.findChild<QLabel*>(name);
        QVERIFY2(label, name);
        QVERIFY(label->text().isEmpty());
    }
    QCOMPARE(dialog.findChild<QLabel*>("logoLbl")->styleSheet(), QString("margin-right: 5px;"));
    QCOMPARE(dialog.findChild<QLabel*>("HeaderLbl")->styleSheet(),
             QString("font: bold 14px;\nmargin-top: 5px;\nmargin-bottom: 5px;"));

    dialog.SetHeaderText("Tessaril Network Rendering Agent");
    dialog.SetText("Visit <a href=\"https://example.com\">us</a>");
    dialog.SetInformativeText("Agent Version : 2.0");
    QPixmap logo(16, 16);
    logo.fill(Qt::blue);
    dialog.SetLogo(logo);
    auto* text = dialog.findChild<QLabel*>("TextLbl");
    QCOMPARE(text->textFormat(), Qt::RichText);
    // A link opens in the browser without code in the dialog, and it can also be reached with the
    // keyboard.
    QVERIFY(text->openExternalLinks());
    QVERIFY(text->textInteractionFlags() & Qt::LinksAccessibleByKeyboard);
    QVERIFY(dialog.findChild<QLabel*>("InformativeTextLbl")->textInteractionFlags() &
            Qt::TextSelectableByMouse);
    QCOMPARE(dialog.findChild<QLabel*>("HeaderLbl")->text(),
             QString("Tessaril Network Rendering Agent"));
    QVERIFY(!dialog.findChild<QLabel*>("logoLbl")->pixmap().isNull());
    // The dialog is shown first so that the layout has fixed its size. Asking for 200 pixels more
    // each way must then change nothing.
    dialog.show();
    const QSize shown = dialog.size();
    dialog.resize(shown + QSize(200, 200));
    QCOMPARE(dialog.size(), shown);
}

void LogAndDialogsTest::networkDialogForm() {
    NetworkSettingsDialog dialog(nullptr, true);
    QCOMPARE(dialog.objectName(), QString("NetworkSettingsDialog"));
    QCOMPARE(dialog.windowTitle(), QString("Server Settings"));
    QCOMPARE(dialog.windowModality(), Qt::WindowModal);
    // Equal minimum and maximum sizes keep the user from resizing the dialog.
    QCOMPARE(dialog.minimumSize(), QSize(280, 110));
    QCOMPARE(dialog.maximumSize(), QSize(280, 110));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QVERIFY(dialog.findChild<QGridLayout*>("gridLayout"));
    QCOMPARE(dialog.findChild<QLabel*>("hostLabel")->text(), QString("&Host:"));
    // The buddy is what makes the "&" in the label's text move the focus to the field.
    QCOMPARE(dialog.findChild<QLabel*>("hostLabel")->buddy(),
             dialog.findChild<QLineEdit*>("hostLineEdit"));
    QCOMPARE(dialog.findChild<QLabel*>("portLabel")->buddy(),
             dialog.findChild<QLineEdit*>("portLineEdit"));
    QCOMPARE(ErrorLabel(dialog)->text(), QString("* Port number out of range [1025 - 65535]."));
    QCOMPARE(ErrorLabel(dialog)->styleSheet(), QString("color: #FF0000;"));
    QVERIFY(ErrorLabel(dialog)->wordWrap());
    QVERIFY(dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel));

    dialog.SetHost("render01");
    QCOMPARE(dialog.Host(), QString("render01"));
    dialog.SetPort(6000);
    QCOMPARE(dialog.Port(), 6000);
    // An empty field reads as port 0, which lies outside the accepted range and so cannot be
    // mistaken for a usable port.
    dialog.findChild<QLineEdit*>("portLineEdit")->setText("");
    QCOMPARE(dialog.Port(), 0);
}

// Covers both ends of the range 1025 to 65535 and the values just outside. 65537 would become 1 if
// it were cut to 16 bits, so it has to be refused before any such conversion.
void LogAndDialogsTest::portValidation_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("1024") << "1024" << false;
    QTest::newRow("1025") << "1025" << true;
    QTest::newRow("5125") << "5125" << true;
    QTest::newRow("65535") << "65535" << true;
    QTest::newRow("65536") << "65536" << false;  // not a port: refused
    QTest::newRow("65537") << "65537" << false;
    QTest::newRow("99999") << "99999" << false;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("not a number") << "abc" << false;
}

void LogAndDialogsTest::portValidation() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    NetworkSettingsDialog dialog(nullptr, true);
    // setText does not go through the field's validator, so texts that cannot be typed, such as
    // "abc", still reach the dialog's own check.
    dialog.findChild<QLineEdit*>("portLineEdit")->setText(text);
    QCOMPARE(OkButton(dialog)->isEnabled(), valid);
    // The dialog is never shown here, so isVisible would be false for the label in every row.
    // isHidden tells whether the label itself was hidden.
    QCOMPARE(ErrorLabel(dialog)->isHidden(), valid);
}

void LogAndDialogsTest::validatorRefusesSixthDigit() {
    // With false as the second argument the port field starts empty, so the OK button is disabled
    // until a port has been typed.
    NetworkSettingsDialog dialog(nullptr, false);
    auto* port = dialog.findChild<QLineEdit*>("portLineEdit");
    QVERIFY(!OkButton(dialog)->isEnabled());
    // Key presses do pass the validator. The sixth digit is dropped and the first five stay.
    QTest::keyClicks(port, "123456");
    QCOMPARE(port->text(), QString("12345"));
    port->clear();
    // The letter and the dash are refused one by one while the digits around them are taken, which
    // leaves 6000.
    QTest::keyClicks(port, "6x0-00");
    QCOMPARE(port->text(), QString("6000"));
    QVERIFY(OkButton(dialog)->isEnabled());
}

// A stored value that is no usable port falls back to 5125, the same as when nothing is stored.
// The user never starts with an error.
void LogAndDialogsTest::storedPort_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("nothing stored") << QVariant() << "5125";
    QTest::newRow("stored port") << QVariant("6000") << "6000";
    QTest::newRow("stored out of range") << QVariant("70000") << "5125";
    QTest::newRow("stored garbage") << QVariant("abc") << "5125";
}

void LogAndDialogsTest::storedPort() {
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    QSettings settings(fhnr::OrganisationName(), kApp);
    // An invalid QVariant stands for a missing key. Removing the key matters because a value from
    // an earlier row or test would still be there.
    if (stored.isValid())
        settings.setValue("NetworkSettingsPortNumber", stored);
    else
        settings.remove("NetworkSettingsPortNumber");
    settings.sync();
    NetworkSettingsDialog dialog(nullptr, true);
    QCOMPARE(dialog.findChild<QLineEdit*>("portLineEdit")->text(), shown);
    // Whatever was stored, the port first shown has to be acceptable as it stands, with the OK
    // button enabled and no message.
    QVERIFY(OkButton(dialog)->isEnabled());
    QVERIFY(ErrorLabel(dialog)->isHidden());
}

void LogAndDialogsTest::acceptStoresPortCancelDoesNot() {
    {
        QSettings settings(fhnr::OrganisationName(), kApp);
        // Other tests leave a port in the settings, and the check after Cancel needs the key to be
        // absent.
        settings.remove("NetworkSettingsPortNumber");
    }
    // Opens the settings anew on each call, so it returns what is stored at that moment and not an
    // earlier reading.
    auto stored = [] {
        return QSettings(fhnr::OrganisationName(), kApp).value("NetworkSettingsPortNumber");
    };
    {
        NetworkSettingsDialog dialog(nullptr, true);
        dialog.SetPort(7000);
        dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!stored().isValid());
    }
    {
        NetworkSettingsDialog dialog(nullptr, true);
        dialog.SetHost("render05");
        dialog.SetPort(7000);
        OkButton(dialog)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(stored().toString(), QString("7000"));
        // The port is the only field remembered. The host name goes to the caller and is not
        // written.
        QVERIFY(!QSettings(fhnr::OrganisationName(), kApp).contains("Host"));
    }
    {
        NetworkSettingsDialog dialog(nullptr, true);
        // The next dialog starts from the port that was accepted in the previous block.
        QCOMPARE(dialog.Port(), 7000);
        dialog.SetPort(80);
        // Called directly because the OK button is disabled for port 80. The dialog has to check
        // again in accept, or the Enter key or other code could store a bad port.
        dialog.accept();  // refused: out of range
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(stored().toString(), QString("7000"));
    }
}

void LogAndDialogsTest::runAtLogonEntry() {
    const QString name = "Tessaril Network Rendering Agent";
    const QString file = platform::StartAtLogonPath(name);
    // The entry is a file in the user's configuration folder, and its path follows from the
    // entry's name.
    QVERIFY(file.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
    QVERIFY(!fhnr::IsRunAtLogon(name));

    QVERIFY(fhnr::SetRunAtLogon(true, name, "NodeAgent.exe"));
    QVERIFY(fhnr::IsRunAtLogon(name));
    QFile entry(file);
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(entry.readAll());
    // The caller passes "NodeAgent.exe", but the command written names the program without ".exe"
    // and with the full path of the application's folder.
    const QString exec =
        "Exec=" + platform::DesktopExecLine(QCoreApplication::applicationDirPath() + "/NodeAgent");
    // The line break is part of the search, so the command must end there. A leftover ".exe" would
    // make this fail.
    QVERIFY2(content.contains(exec + "\n"), qPrintable(content));

    // A program name without ".exe" works too. This second entry stays on until the end to show
    // that entries are kept apart by name.
    QVERIFY(fhnr::SetRunAtLogon(true, "Tessaril Network Rendering Server", "JobHubServer"));
    QVERIFY(fhnr::IsRunAtLogon("Tessaril Network Rendering Server"));

    QVERIFY(fhnr::SetRunAtLogon(false, name, "NodeAgent.exe"));
    QVERIFY(!fhnr::IsRunAtLogon(name));
    QVERIFY(!QFile::exists(file));
    // Switching off an entry that does not exist counts as success, so callers need not ask first.
    QVERIFY(fhnr::SetRunAtLogon(false, name, "NodeAgent.exe"));  // absent: nothing happens
    QVERIFY(fhnr::IsRunAtLogon("Tessaril Network Rendering Server"));
}

void LogAndDialogsTest::rangeMessageLeavesTheFieldsTheirHeight_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("message");
    QTest::newRow("English") << "english_uk"
                             << "* Port number out of range [1025 - 65535].";
    // Only the beginning of the message is given, since the test compares with startsWith.
    QTest::newRow("German") << "german" << QString::fromUtf8("* Portnummer außerhalb");
}

// The red range message wraps inside the dialog's width and the dialog grows to hold it: the
// Host and Port fields keep the height they had without it, nothing overlaps, and the message
// is shown whole. Without the message the dialog has the form's size again.
void LogAndDialogsTest::rangeMessageLeavesTheFieldsTheirHeight() {
    QFETCH(QString, language);
    QFETCH(QString, message);
    // The loader reads the language from the settings, so it has to be stored before Load is
    // called.
    QSettings(fhnr::OrganisationName(), kApp).setValue("Language", language);
    // A failed check returns from the function at once. The guard removes the language even then,
    // so later tests do not run with German texts.
    const auto noLanguage =
        qScopeGuard([] { QSettings(fhnr::OrganisationName(), kApp).remove("Language"); });
    // Loaded before the dialog is built, so its texts are translated from the start, and declared
    // first, so it outlives the dialog.
    fhnr::TranslationLoader loader;
    loader.Load(kApp);

    NetworkSettingsDialog dialog(nullptr, true);
    dialog.show();
    // Positions and heights mean little until the window is on screen and its layout has run.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* host = dialog.findChild<QLineEdit*>("hostLineEdit");
    auto* port = dialog.findChild<QLineEdit*>("portLineEdit");
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    QLabel* error = ErrorLabel(dialog);
    QVERIFY(error->isHidden());
    // Taken before the message appears, as the height that both fields have to keep throughout.
    const int fieldHeight = host->sizeHint().height();
    QCOMPARE(host->height(), fieldHeight);
    QCOMPARE(port->height(), fieldHeight);
    QCOMPARE(dialog.size(), QSize(280, 110));

    // 1 lies below 1025, so the message appears. A single digit is also what a user has after the
    // first key press.
    port->setText("1");
    QVERIFY(error->isVisible());
    QVERIFY2(error->text().startsWith(message), qPrintable(error->text()));
    // The dialog grows once its layout has been redone in the event loop. The checks below depend
    // on this wait.
    QTRY_COMPARE(host->height(), fieldHeight);
    QCOMPARE(port->height(), fieldHeight);
    QCOMPARE(dialog.width(), 280);
    QVERIFY(dialog.height() > 110);
    // A wrapped label needs more height the narrower it is. Asking for the height at its actual
    // width shows that no line is cut off.
    QVERIFY(error->height() >= error->heightForWidth(error->width()));
    // QRect's bottom is its last pixel row: a field at 40 with height 20 ends at 59, so the next
    // may start at 60. The strict comparison therefore allows touching but not overlapping.
    QVERIFY(port->geometry().bottom() < error->geometry().top());
    QVERIFY(error->geometry().bottom() < buttons->geometry().top());
    QVERIFY(buttons->geometry().bottom() < dialog.height());
    // The user still cannot resize it.
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());

    port->setText("6000");
    QVERIFY(error->isHidden());
    // Shrinking also goes through the event loop, so the form's own size is waited for and not
    // expected at once.
    QTRY_COMPARE(dialog.size(), QSize(280, 110));
    QCOMPARE(host->height(), fieldHeight);
}

FARM_WIDGET_TEST_MAIN(LogAndDialogsTest)
#include "LogAndDialogsTest.moc"

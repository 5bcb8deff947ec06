// The preferences box: a form filled from the server settings document, the start-at-logon
// entry and the language folders next to the program; OK writes all of them back. The port
// fields share one validator and one OK button: the field validated last decides whether OK is
// enabled, and accept() refuses a port the fields would refuse, so an out-of-range port never
// reaches the settings document.
#include "JobHubAdmin/PreferencesDialog.h"

#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QIcon>
#include <QIntValidator>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStringList>

#include "NetServer/ServerSettings.h"
#include "NetUtils/Folders.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/RunAtLogon.h"
#include "fhnr/Connection.h"
#include "ui_PreferencesDialog.h"

namespace fhnr {

const QString PreferencesDialog::kRunValueName =
    QStringLiteral("Tessaril Network Rendering Server");
const QString PreferencesDialog::kServerExecutable = QStringLiteral("JobHubServer");

namespace {
constexpr int kValidatorMaximum = 99999;  // five digits at most can be typed
const QString kSystemLanguage = QStringLiteral("system");
const QString kLanguageKey = QStringLiteral("Language");
}  // namespace

PreferencesDialog::PreferencesDialog(QWidget* parent, const QString& languageRoot,
                                     const QString& workingFolder)
    : QDialog(parent),
      ui(new Ui_PreferencesDialog),
      m_serverPort(Connection::DefaultPortNumber()),
      m_discoveryPort(Connection::DefaultPortNumber()),
      m_initialServerPort(Connection::DefaultPortNumber()),
      m_initialDiscoveryPort(Connection::DefaultPortNumber()),
      m_languageRoot(languageRoot.isEmpty() ? ProgramFolder() + LANGUAGE_FOLDER : languageRoot) {
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    connect(ui->serverPortLineEdit, &QLineEdit::textChanged, this,
            &PreferencesDialog::ShowServerPortErrorLabel);
    connect(ui->discoveryPortLineEdit, &QLineEdit::textChanged, this,
            &PreferencesDialog::ShowDiscoveryPortErrorLabel);
    auto* validator = new QIntValidator(0, kValidatorMaximum, this);
    ui->serverPortLineEdit->setValidator(validator);
    ui->discoveryPortLineEdit->setValidator(validator);
    ui->defaultPortLabel->setText(QString::number(Connection::DefaultPortNumber()));

    // The document lives in the working folder the server shares with the console. On a
    // machine where no server has run yet the folder does not exist: make it as the server
    // does at its start (for the server's user only, and only on a way the server would take,
    // so nothing is made where another user's link leads), so that OK has somewhere to write.
    m_workingFolder = workingFolder.isEmpty() ? ServerWorkingFolder() : workingFolder;
    FolderHandle opened;
    const FileResult made =
        OpenOwnFolder(m_workingFolder, FolderOthers::MayNotWrite, true, &opened);
    if (!made) qWarning("Preferences: %s", qPrintable(made.error));
    ServerSettings* settings = ServerSettings::Instance();
    settings->Load(m_workingFolder);
    m_serverPort = settings->Port();

    m_launchAtStartup = IsRunAtLogon(kRunValueName);
    ui->launchCheckBox->setChecked(m_launchAtStartup);

    ui->serverPortLineEdit->setText(QString::number(m_serverPort));
    if (m_serverPort != Connection::DefaultPortNumber()) ui->customPortRadioBtn->setChecked(true);

    FillLanguages();
    ui->discoveryGroupBox->setVisible(m_showDiscoveryPort);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    m_initialServerPort = m_serverPort;
    m_initialDiscoveryPort = m_discoveryPort;
}

PreferencesDialog::~PreferencesDialog() {
    delete ui;
}

QPushButton* PreferencesDialog::OkButton() const {
    return ui->buttonBox->button(QDialogButtonBox::Ok);
}

void PreferencesDialog::SetDiscoveryPort(quint16 port) {
    m_discoveryPort = port;
    m_initialDiscoveryPort = port;
    ui->discoveryPortLineEdit->setText(QString::number(port));
}

void PreferencesDialog::ShowDiscoveryPort(bool show) {
    m_showDiscoveryPort = show;
    ui->discoveryGroupBox->setVisible(show);
}

bool PreferencesDialog::IsAcceptablePortText(const QString& text, quint16* port) {
    bool isNumber = false;
    const int value = text.toInt(&isNumber, 10);
    if (!isNumber || value < kLowestPort || value > kHighestPort) return false;
    if (port) *port = static_cast<quint16>(value);
    return true;
}

void PreferencesDialog::FillLanguages() {
    m_fillingLanguages = true;
    ui->language->clear();

    const QStringList folders = QDir(m_languageRoot)
                                    .entryList(QStringList() << QStringLiteral("*"),
                                               QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    ui->language->addItem(tr("Operating System"), kSystemLanguage);
    Q_ASSERT(LANGUAGE_DIRS.size() == LANGUAGE_DISPLAY.size());
    Q_ASSERT(LANGUAGE_DIRS.size() == LANGUAGE_NAMES.size());
    for (int row = 0; row < LANGUAGE_DIRS.size(); ++row) {
        if (folders.contains(LANGUAGE_DIRS.at(row)))
            ui->language->addItem(QIcon(), LANGUAGE_DISPLAY.at(row), LANGUAGE_NAMES.at(row));
    }

    QString stored = ServerSettings::Instance()->Language();
    if (stored.isEmpty()) stored = kSystemLanguage;
    int selected = ui->language->findData(stored, Qt::UserRole, Qt::MatchFixedString);
    if (selected < 0) selected = 0;
    ui->language->setCurrentIndex(selected);
    m_languageIndex = selected;
    m_fillingLanguages = false;
}

void PreferencesDialog::ValidatePort(const QString& text, QWidget* errorLabel) {
    const bool valid = IsAcceptablePortText(text);
    OkButton()->setEnabled(valid);
    errorLabel->setVisible(!valid);
}

void PreferencesDialog::ShowServerPortErrorLabel(const QString& text) {
    ValidatePort(text, ui->serverPortErrorLbl);
}

void PreferencesDialog::ShowDiscoveryPortErrorLabel(const QString& text) {
    ValidatePort(text, ui->discoveryPortErrorLbl);
}

void PreferencesDialog::on_customPortRadioBtn_toggled(bool checked) {
    ui->serverPortLineEdit->setEnabled(checked);
    ShowServerPortErrorLabel(checked ? ui->serverPortLineEdit->text()
                                     : QString::number(Connection::DefaultPortNumber()));
}

void PreferencesDialog::on_language_currentIndexChanged(int index) {
    if (m_fillingLanguages) return;
    m_languageIndex = index;
    if (ui->language->itemData(index).toString() != ServerSettings::Instance()->Language())
        m_languageChanged = true;
}

void PreferencesDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) ui->retranslateUi(this);
}

void PreferencesDialog::ShowInformation(const QString& text) {
    if (m_informationHandler) {
        m_informationHandler(text);
        return;
    }
    QMessageBox::information(this, windowTitle(), text, QMessageBox::Ok);
}

QString PreferencesDialog::SaveSettingsDocument(quint16 port, const QString& language) {
    // The server's own check of its working folder, before anything is written into it: a
    // folder the server would refuse to start on gets nothing from the console either.
    const FileResult usable = PrepareServerWorkingFolder(m_workingFolder);
    if (!usable)
        return tr("The preferences could not be saved: the server's working folder %1 cannot be "
                  "used: %2")
            .arg(QDir::toNativeSeparators(m_workingFolder), usable.error);
    ServerSettings* settings = ServerSettings::Instance();
    if (settings->FilePath().isEmpty()) {
        return tr("The preferences could not be saved: the folder %1 does not exist and could "
                  "not be created.")
            .arg(QDir::toNativeSeparators(m_workingFolder));
    }
    const quint16 storedPort = settings->Port();
    const QString storedLanguage = settings->Language();
    settings->SetPort(port);
    settings->SetLanguage(language);
    if (!settings->Save()) {
        // The document in memory goes back to what the file holds: the next dialog must not
        // show the unsaved values as the stored ones.
        settings->SetPort(storedPort);
        settings->SetLanguage(storedLanguage);
        return tr("The preferences could not be saved to %1: %2")
            .arg(QDir::toNativeSeparators(settings->FilePath()), settings->LastError());
    }
    return QString();
}

void PreferencesDialog::accept() {
    // OK is disabled for a bad port; this also covers an accept() that does not come from OK.
    quint16 serverPort = Connection::DefaultPortNumber();
    if (ui->customPortRadioBtn->isChecked() &&
        !IsAcceptablePortText(ui->serverPortLineEdit->text(), &serverPort)) {
        ShowServerPortErrorLabel(ui->serverPortLineEdit->text());
        return;
    }
    quint16 discoveryPort = m_discoveryPort;
    if (m_showDiscoveryPort &&
        !IsAcceptablePortText(ui->discoveryPortLineEdit->text(), &discoveryPort)) {
        ShowDiscoveryPortErrorLabel(ui->discoveryPortLineEdit->text());
        return;
    }

    // The settings document first: when it cannot be written, this OK stores nothing at all
    // (no start-at-logon change, no language setting, no new ports handed back, no restart
    // message), so nothing afterwards acts on values that were never stored.
    const QString language =
        m_languageIndex == 0 ? kSystemLanguage : ui->language->itemData(m_languageIndex).toString();
    m_saveError = SaveSettingsDocument(serverPort, language);
    if (!m_saveError.isEmpty()) {
        qWarning().noquote() << "Preferences:" << m_saveError;
        QMessageBox::warning(this, windowTitle(), m_saveError, QMessageBox::Ok);
        QDialog::accept();
        return;
    }
    m_serverPort = serverPort;

    if (ui->launchCheckBox->isChecked() != m_launchAtStartup &&
        !SetRunAtLogon(ui->launchCheckBox->isChecked(), kRunValueName, kServerExecutable)) {
        qWarning() << "Preferences: the start-at-logon entry of the server could not be changed";
    }
    QSettings(OrganisationName(), ApplicationName()).setValue(kLanguageKey, language);

    if (m_showDiscoveryPort) m_discoveryPort = discoveryPort;

    if (m_languageChanged)
        ShowInformation(
            tr("The language change will not take effect until you restart the application."));
    if (m_restartsLocalServer && m_serverPort != m_initialServerPort)
        ShowInformation(tr("The server on this machine is restarted now to use the new settings."));
    else if (m_serverPort != m_initialServerPort || m_discoveryPort != m_initialDiscoveryPort)
        ShowInformation(tr(
            "The server settings change will not take effect until you restart the application."));
    QDialog::accept();
}

}  // namespace fhnr

/*
 * Lets the user choose launch at logon, the interface language and, when the caller offers it, a
 * discovery port. The constructor loads the current state into the widgets, edits are checked as
 * they are typed, and accept stores the logon and language choices. The port is not written to the
 * settings here: it is only left in m_discoveryPort. Cancelling therefore stores nothing.
 */
#include "NetWidgets/AgentOptionsDialog.h"

#include <QDir>
#include <QEvent>
#include <QIntValidator>
#include <QMessageBox>
#include <QPushButton>

#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/RunAtLogon.h"
#include "fhnr/Connection.h"
#include "ui_AgentOptionsDialog.h"

namespace fhnr {
namespace {
const QString kLanguageKey = QStringLiteral("Language");
const QString kSystemLanguage = QStringLiteral("system");
const QString kDefaultLanguage = QStringLiteral("english_uk");
}  // namespace

AgentOptionsDialog::AgentOptionsDialog(QWidget* parent)
    : QDialog(parent),
      m_ui(new Ui_AgentOptionsDialog),
      m_discoveryPort(Connection::DefaultPortNumber()),
      m_initialDiscoveryPort(Connection::DefaultPortNumber()) {
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(m_ui->discoveryPortLineEdit, &QLineEdit::textChanged, this,
            &AgentOptionsDialog::ShowDiscoveryPortErrorLabel);
    m_ui->discoveryPortLineEdit->setValidator(
        new QIntValidator(0, kValidatorMaximum, m_ui->discoveryPortLineEdit));
    m_settings = std::make_unique<QSettings>(OrganisationName(), ApplicationName());
    m_launchAtStartup = IsRunAtLogon(ApplicationName());
    m_ui->launchCheckBox->setChecked(m_launchAtStartup);
    FillLanguageList();
    // Hidden until ShowDiscoveryPort(true), which also sets the flag that lets accept read the
    // field.
    m_ui->discoveryGroupBox->hide();
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    m_initialLaunchAtStartup = m_launchAtStartup;
    m_initialDiscoveryPort = m_discoveryPort;
}

AgentOptionsDialog::~AgentOptionsDialog() = default;

void AgentOptionsDialog::ShowDiscoveryPort(bool show) {
    m_ui->discoveryGroupBox->setVisible(show);
    m_discoveryPortOffered = show;
}

void AgentOptionsDialog::SetDiscoveryPort(unsigned short port) {
    m_discoveryPort = port;
    // Changing the text emits textChanged, so the port check runs at once and sets the OK button
    // and error label.
    m_ui->discoveryPortLineEdit->setText(QString::number(port));
}

// The lower bound is exclusive and the upper one inclusive, so a port equal to kLowestPort is
// refused. Empty text, "80a" or a number too big for int fails the conversion.
bool AgentOptionsDialog::IsValidPortText(const QString& text) {
    bool isNumber = false;
    const int port = text.toInt(&isNumber);
    return isNumber && port > kLowestPort && port <= kHighestPort;
}

void AgentOptionsDialog::FillLanguageList() {
    // Clearing, adding and selecting entries all emit currentIndexChanged; the flag keeps the slot
    // from taking them for a choice by the user.
    m_filling = true;
    m_ui->language->clear();
    const QStringList folders =
        QDir(ProgramFolder() + LANGUAGE_FOLDER).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    m_ui->language->addItem(tr("Operating System"), kSystemLanguage);
    for (int i = 0; i < LANGUAGE_DIRS.size(); ++i) {
        // The three language lists are parallel, matched by i. Languages without a folder are
        // skipped, so a combo index can differ from i and the name is kept as item data.
        if (folders.contains(LANGUAGE_DIRS.at(i), Qt::CaseSensitive))
            m_ui->language->addItem(LANGUAGE_DISPLAY.at(i), LANGUAGE_NAMES.at(i));
    }
    QString saved = m_settings->value(kLanguageKey).toString();
    if (saved.isEmpty()) saved = kDefaultLanguage;
    int index = m_ui->language->findData(saved, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A saved language whose folder is gone falls back to entry 0, the operating system's
    // language; so does the default when it is not installed.
    if (index < 0) index = 0;
    m_languageIndex = index;
    m_ui->language->setCurrentIndex(index);
    m_filling = false;
}

void AgentOptionsDialog::on_language_currentIndexChanged(int index) {
    if (m_filling || index == m_languageIndex) return;
    m_languageIndex = index;
    m_languageChanged = true;  // never cleared: going back to the first choice still counts
}

void AgentOptionsDialog::EnableOk(bool enable) {
    if (QPushButton* ok = m_ui->buttonBox->button(QDialogButtonBox::Ok)) ok->setEnabled(enable);
}

void AgentOptionsDialog::ShowServerPortErrorLabel(const QString& text) {
    EnableOk(IsValidPortText(text));
}

void AgentOptionsDialog::ShowDiscoveryPortErrorLabel(const QString& text) {
    const bool valid = IsValidPortText(text);
    EnableOk(valid);
    m_ui->discoveryPortErrorLbl->setVisible(!valid);
}

void AgentOptionsDialog::accept() {
    const bool launch = m_ui->launchCheckBox->isChecked();
    // The logon entry is touched only when the box differs from the state read at construction.
    if (launch != m_launchAtStartup) SetRunAtLogon(launch, ApplicationName(), ExecutableName());
    const QString language = m_languageIndex == 0
                                 ? kSystemLanguage
                                 : m_ui->language->itemData(m_languageIndex).toString();
    m_settings->setValue(kLanguageKey, language);
    m_settings->sync();
    if (m_discoveryPortOffered) {
        bool isNumber = false;
        const ushort port = m_ui->discoveryPortLineEdit->text().toUShort(&isNumber);
        // Text that is no number or exceeds 65535 gives port 0.
        m_discoveryPort = isNumber ? port : 0;
    }
    if (m_languageChanged) {
        QMessageBox::information(
            this, windowTitle(),
            tr("The language change will not take effect until you restart the application."),
            QMessageBox::Ok);
    }
    if (m_discoveryPort != m_initialDiscoveryPort) {
        QMessageBox::information(
            this, windowTitle(),
            tr("The server settings change will not take effect until you restart the application."),
            QMessageBox::Ok);
    }
    // Comes last, so the dialog closes only after the notices above have been dismissed.
    QDialog::accept();
}

void AgentOptionsDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) m_ui->retranslateUi(this);
}

}  // namespace fhnr

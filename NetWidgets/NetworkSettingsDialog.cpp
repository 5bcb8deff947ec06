/*
 * Asks for a server host and port, and lets OK through only while the port is acceptable. Every
 * change of the port text runs one check, which sets the OK button, the error label and the dialog
 * height together. The stored port is read at construction if asked for, and written when the
 * dialog is accepted. The host is not stored here.
 */
#include "NetWidgets/NetworkSettingsDialog.h"

#include <QDebug>
#include <QEvent>
#include <QIntValidator>
#include <QLayout>
#include <QPushButton>
#include <QSettings>

#include "NetWidgets/ProgramIdentity.h"
#include "ui_NetworkSettingsDialog.h"

namespace fhnr {
namespace {
const QString kPortKey = QStringLiteral("NetworkSettingsPortNumber");
constexpr int kValidatorMaximum = 99999;  // five digits at most can be typed
}  // namespace

NetworkSettingsDialog::NetworkSettingsDialog(QWidget* parent, bool readStoredPort)
    : QDialog(parent), m_ui(new Ui_NetworkSettingsDialog) {
    m_ui->setupUi(this);
    // Taken before the error label is first shown or hidden, as the height the dialog must not
    // shrink below.
    m_formHeight = height();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(m_ui->portLineEdit, &QLineEdit::textChanged, this,
            &NetworkSettingsDialog::ShowServerPortErrorLabel);
    // This only limits typing: 99999 can be entered, and IsAcceptablePort still decides whether it
    // will do.
    m_ui->portLineEdit->setValidator(new QIntValidator(0, kValidatorMaximum, m_ui->portLineEdit));
    if (readStoredPort) {
        QSettings settings(OrganisationName(), ApplicationName());
        int port = kDefaultPort;
        if (settings.contains(kPortKey)) {
            bool isNumber = false;
            const int stored = settings.value(kPortKey).toString().toInt(&isNumber);
            // Text that is not a number, or a port out of range, leaves kDefaultPort in place.
            if (isNumber && IsAcceptablePort(stored))
                port = stored;
            else
                qWarning() << "Stored server port" << settings.value(kPortKey).toString()
                           << "is out of range; using" << kDefaultPort;
        }
        // The textChanged connection made above checks the new text.
        SetPort(port);
    } else {
        // No text is set on this path, so no signal would come; the check is called directly to
        // give the button and label their first state.
        ShowServerPortErrorLabel(m_ui->portLineEdit->text());
    }
    connect(m_ui->buttonBox, &QDialogButtonBox::accepted, this, &NetworkSettingsDialog::accept);
    connect(m_ui->buttonBox, &QDialogButtonBox::rejected, this, &NetworkSettingsDialog::reject);
}

NetworkSettingsDialog::~NetworkSettingsDialog() {
    delete m_ui;
}

QString NetworkSettingsDialog::Host() const {
    return m_ui->hostLineEdit->text();
}

int NetworkSettingsDialog::Port() const {
    return m_ui->portLineEdit->text().toInt();
}

void NetworkSettingsDialog::SetHost(const QString& host) {
    m_ui->hostLineEdit->setText(host);
}

void NetworkSettingsDialog::SetPort(int port) {
    m_ui->portLineEdit->setText(QString::number(port));
}

void NetworkSettingsDialog::ShowServerPortErrorLabel(const QString& text) {
    bool isNumber = false;
    const int port = text.toInt(&isNumber);
    // Empty text fails the conversion and so counts as invalid.
    const bool valid = isNumber && IsAcceptablePort(port);
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(valid);
    m_ui->serverPortErrorLbl->setVisible(!valid);
    FitHeightToContents();
}

void NetworkSettingsDialog::FitHeightToContents() {
    QLayout* box = layout();
    // A hidden message leaves nothing whose height depends on the width.
    const int needed =
        box->hasHeightForWidth() ? box->heightForWidth(width()) : box->sizeHint().height();
    // With a form height of 200, a needed height of 230 gives 230, and 180 gives 200.
    setFixedHeight(qMax(m_formHeight, needed));
}

// Checks the text again, since accept can be called without the OK button. An unacceptable port
// keeps the dialog open and stores nothing.
void NetworkSettingsDialog::accept() {
    bool isNumber = false;
    const int port = m_ui->portLineEdit->text().toInt(&isNumber);
    if (!isNumber || !IsAcceptablePort(port)) {
        ShowServerPortErrorLabel(m_ui->portLineEdit->text());
        return;
    }
    QSettings settings(OrganisationName(), ApplicationName());
    settings.setValue(kPortKey, m_ui->portLineEdit->text());
    QDialog::accept();
}

void NetworkSettingsDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        m_ui->retranslateUi(this);
        FitHeightToContents();  // the message may wrap differently in the new language
    }
}

}  // namespace fhnr

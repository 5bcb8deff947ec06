/*
 * Fills a form-built dialog with a logo, a header and two text blocks handed in by the caller;
 * each setter writes straight to its label, so they may be called in any order and repeated.
 */
#include "NetWidgets/AboutDialog.h"

#include <QLayout>

#include "ui_AboutDialog.h"

namespace fhnr {

AboutDialog::AboutDialog(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), m_ui(new Ui_AboutDialog) {
    m_ui->setupUi(this);
    // Needs the layout setupUi has just made; the window then follows its size hint, so longer
    // text set later enlarges it and the user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
}

AboutDialog::~AboutDialog() {
    delete m_ui;
}

void AboutDialog::SetLogo(const QPixmap& logo) {
    m_ui->logoLbl->setPixmap(logo);
}

void AboutDialog::SetHeaderText(const QString& text) {
    m_ui->HeaderLbl->setText(text);
}

void AboutDialog::SetText(const QString& text) {
    m_ui->TextLbl->setTextFormat(Qt::RichText);
    m_ui->TextLbl->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                           Qt::LinksAccessibleByKeyboard);
    m_ui->TextLbl->setOpenExternalLinks(true);
    m_ui->TextLbl->setText(text);
}

void AboutDialog::SetInformativeText(const QString& text) {
    m_ui->InformativeTextLbl->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    m_ui->InformativeTextLbl->setText(text);
}

}  // namespace fhnr

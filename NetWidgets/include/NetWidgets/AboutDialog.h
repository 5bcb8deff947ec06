// fhnr::AboutDialog: a fixed-size box with a logo, a header line, a rich text with links
// and an informative text, all supplied by the caller (console and agent window).
// Callers create it on the stack, fill it and run it modally. GUI thread only.
#pragma once

#include <QDialog>

class Ui_AboutDialog;

namespace fhnr {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~AboutDialog() override;

    void SetLogo(const QPixmap& logo);
    void SetHeaderText(const QString& text);
    // Rich text; external links open in the system's browser.
    void SetText(const QString& text);
    void SetInformativeText(const QString& text);

private:
    Ui_AboutDialog* m_ui;
};

}  // namespace fhnr

// fhnr::NetworkSettingsDialog ("Server Settings"): asks for the host and port of a server
// that discovery did not find. OK is enabled only for ports 1025..65535; the confirmed port
// is remembered under "NetworkSettingsPortNumber" (the host is not stored).
// Settings scope: OrganisationName() and ApplicationName(). GUI thread only.
//
// The dialog keeps the form's width and cannot be resized by the user; its height follows
// what it shows, so the range message below the fields wraps inside that width and the
// dialog grows to hold it instead of squeezing the fields.
#pragma once

#include <QDialog>

class Ui_NetworkSettingsDialog;

namespace fhnr {

class NetworkSettingsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDefaultPort = 5125;
    static constexpr int kLowestPort = 1025;
    static constexpr int kHighestPort = 65535;

    // readStoredPort: show the last confirmed port (5125 when none is stored).
    explicit NetworkSettingsDialog(QWidget* parent = nullptr, bool readStoredPort = true);
    ~NetworkSettingsDialog() override;

    QString Host() const;
    // The port text as a decimal number; 0 when it is not one.
    int Port() const;
    void SetHost(const QString& host);
    void SetPort(int port);

    static bool IsAcceptablePort(int port) { return port >= kLowestPort && port <= kHighestPort; }

public slots:
    // Stores the port text and closes with the accepted result; refused for a port that
    // is out of range.
    void accept() override;
    // Validates the port text: enables OK and hides the error, or the reverse.
    void ShowServerPortErrorLabel(const QString& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    // Fixes the height to what the shown widgets need at the dialog's width, never below the
    // form's height.
    void FitHeightToContents();

    Ui_NetworkSettingsDialog* m_ui;
    int m_formHeight = 0;
};

}  // namespace fhnr

// fhnr::PreferencesDialog: the console's "Preferences" box. It edits what belongs to the local
// server rather than to the console: the user-interface language and the server's TCP port
// (both written into the server's settings document in its working folder, the language also
// into the shared Qt settings), whether the desktop server starts at logon, and, when the main
// window asks for it, the discovery port (handed back to the window, which stores it).
// Nothing takes effect before a restart, which the dialog says on OK: a new port or discovery
// port takes effect when the server starts again, at once when the caller says it restarts
// the local server after a port change (SetRestartsLocalServer).
//
// The settings document is loaded on construction (the working folder is created first when
// it is missing) and saved on every OK, into a working folder the server would use: one the
// server refuses (another user's, or one others may write) gets nothing, and OK says why, as
// the server would. A save that fails or is refused is shown in a warning box and kept
// in SaveError() for the caller's log, and then that OK stores nothing else either: no
// start-at-logon change, no language setting, no restart message, and ServerPort() and
// DiscoveryPort() keep the values the dialog opened with. Cancel stores nothing. Ports are
// accepted from 1025 to 65535. GUI thread only; built on the caller's stack and run modally.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QEvent;
class QPushButton;
class Ui_PreferencesDialog;

namespace fhnr {

class PreferencesDialog : public QDialog {
    Q_OBJECT
public:
    // Name of the start-at-logon entry and the program it starts (the desktop server of the
    // console's own folder).
    static const QString kRunValueName;      // "Tessaril Network Rendering Server"
    static const QString kServerExecutable;  // "JobHubServer"
    static constexpr int kLowestPort = 1025;
    static constexpr int kHighestPort = 65535;

    // languageRoot: the folder holding one sub-folder per language code; empty means
    // ProgramFolder() + LANGUAGE_FOLDER. workingFolder: where the server settings document
    // lives; empty means ServerWorkingFolder().
    explicit PreferencesDialog(QWidget* parent = nullptr, const QString& languageRoot = QString(),
                               const QString& workingFolder = QString());
    ~PreferencesDialog() override;

    // The stored port: the one read at construction, the chosen one after an OK that saved.
    quint16 ServerPort() const { return m_serverPort; }
    // Why the last OK could not write the settings document; empty when it did.
    QString SaveError() const { return m_saveError; }
    quint16 DiscoveryPort() const { return m_discoveryPort; }
    void SetDiscoveryPort(quint16 port);
    void ShowDiscoveryPort(bool show);
    // Whether the caller restarts the local server at once after an OK with a new server port
    // (false until set): the dialog then says so instead of "not until you restart".
    void SetRestartsLocalServer(bool restarts) { m_restartsLocalServer = restarts; }

    // True for the port texts the fields accept (a decimal number in 1025..65535).
    static bool IsAcceptablePortText(const QString& text, quint16* port = nullptr);

    // Where the restart messages go instead of information boxes (tests; empty: the boxes).
    void SetInformationHandler(std::function<void(const QString&)> handler) {
        m_informationHandler = std::move(handler);
    }

    // The form, for the owner's tests.
    Ui_PreferencesDialog* Form() const { return ui; }
    QPushButton* OkButton() const;

public slots:
    void accept() override;

protected:
    void changeEvent(QEvent* event) override;
    // The information boxes shown on OK; virtual so tests can answer without a message box.
    virtual void ShowInformation(const QString& text);

private slots:
    void ShowServerPortErrorLabel(const QString& text);
    void ShowDiscoveryPortErrorLabel(const QString& text);
    void on_language_currentIndexChanged(int index);
    void on_customPortRadioBtn_toggled(bool checked);

private:
    void FillLanguages();
    // Writes port and language into the settings document and saves it; the message for the
    // user when that failed (the document in memory then keeps its stored values), else empty.
    QString SaveSettingsDocument(quint16 port, const QString& language);
    // Enables OK and hides errorLabel for a valid port text, or the reverse.
    void ValidatePort(const QString& text, QWidget* errorLabel);

    Ui_PreferencesDialog* ui;
    bool m_launchAtStartup = true;
    quint16 m_serverPort;
    quint16 m_discoveryPort;
    quint16 m_initialServerPort;
    quint16 m_initialDiscoveryPort;
    bool m_showDiscoveryPort = false;
    bool m_fillingLanguages = false;
    int m_languageIndex = 0;
    bool m_languageChanged = false;
    bool m_restartsLocalServer = false;
    QString m_languageRoot;
    QString m_workingFolder;
    QString m_saveError;
    std::function<void(const QString&)> m_informationHandler;
};

}  // namespace fhnr

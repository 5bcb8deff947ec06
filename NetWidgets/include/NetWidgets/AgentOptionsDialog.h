// fhnr::AgentOptionsDialog ("Preferences"): the node agent's language, its start-at-logon
// entry and, when the agent was started with the discovery-port option, the port on which the
// Connect menu looks for servers.
//
// The dialog stores "Language" (settings of OrganisationName() / ApplicationName()) and the
// start-at-logon entry named ApplicationName() itself; the discovery port it only hands back
// (DiscoveryPort) to the window, which stores it. The window builds one on its stack per use
// and runs it modally. GUI thread only.
#pragma once

#include <QDialog>
#include <QSettings>
#include <memory>

class Ui_AgentOptionsDialog;

namespace fhnr {

class AgentOptionsDialog : public QDialog {
    Q_OBJECT
public:
    // Ports the discovery-port field accepts: kLowestPort < port <= kHighestPort. 65536 is no
    // port: a field that accepted it would hand back 0.
    static constexpr int kLowestPort = 1024;
    static constexpr int kHighestPort = 65535;
    static constexpr int kValidatorMaximum = 99999;  // five digits at most can be typed

    explicit AgentOptionsDialog(QWidget* parent = nullptr);
    ~AgentOptionsDialog() override;

    void ShowDiscoveryPort(bool show);
    void SetDiscoveryPort(unsigned short port);
    unsigned short DiscoveryPort() const { return m_discoveryPort; }

    // True for a decimal text n with kLowestPort < n <= kHighestPort.
    static bool IsValidPortText(const QString& text);

    // Widgets by their form names, for the window and the tests.
    Ui_AgentOptionsDialog* Form() const { return m_ui.get(); }

signals:
    void DiscoveryPortChanged(unsigned short port);

public slots:
    void accept() override;
    void on_language_currentIndexChanged(int index);
    void ShowServerPortErrorLabel(const QString& text);
    void ShowDiscoveryPortErrorLabel(const QString& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    void FillLanguageList();
    void EnableOk(bool enable);

    std::unique_ptr<Ui_AgentOptionsDialog> m_ui;
    bool m_launchAtStartup = true;
    unsigned short m_discoveryPort;
    bool m_initialLaunchAtStartup = true;
    unsigned short m_initialDiscoveryPort;
    bool m_discoveryPortOffered = false;
    bool m_filling = false;
    int m_languageIndex = 0;
    bool m_languageChanged = false;
    std::unique_ptr<QSettings> m_settings;
};

}  // namespace fhnr

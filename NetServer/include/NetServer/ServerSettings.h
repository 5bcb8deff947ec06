// ServerSettings: the server's settings document "Server_Settings.fhx" in its working folder
// (TCP port, render-bin folder, user-interface language).
//
// One process-wide instance (Instance()); the desktop server, the service and the console load
// it from the same working folder, so the file is also how the console hands a new port or
// language to the server. Setters only change the object; Save writes the whole document
// atomically. A document that does not parse, holds no "ServerSettings" element, or is no
// regular file of at most 1 MiB is set aside as "<name>.corrupt-<time>" and logged, so Save
// never overwrites it. Ports outside 1..65535 and a relative render-bin folder are refused
// (logged) and the previous value stays. Thread-safe: the values sit behind a leaf lock of
// their own.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <vector>

class QDomDocument;

class ServerSettings {
public:
    static constexpr quint16 kDefaultPort = 5125;
    static const char kFileName[];  // "Server_Settings.fhx"

    // The process-wide settings, created with the defaults on the first call, never deleted.
    static ServerSettings* Instance();

    // A separate object with the defaults (tools and tests; the server uses Instance()).
    ServerSettings();
    ServerSettings(const ServerSettings&) = delete;
    ServerSettings& operator=(const ServerSettings&) = delete;

    // Remembers the folder as the settings folder; when it exists, the file path becomes
    // folder/Server_Settings.fhx and the document is read, otherwise the file path is empty. A missing file keeps the values;
    // an unreadable or unparsable one keeps them too and is logged (LM_ERROR).
    void Load(const QString& folder);
    // Writes the document to the file path. True when it is on disk, and also when there is
    // nothing to write to (no Load, or its folder did not exist). False, with LastError() and an
    // LM_ERROR record, when the write failed; the previous file is then intact.
    bool Save();
    QString LastError() const;

    // The document text; FromXml takes the values of a parsed document (see the .cpp).
    QString ToXml() const;
    void FromXml(const QDomDocument& document);

    quint16 Port() const;
    // Refuses 0 (returns false, keeps the port).
    bool SetPort(quint16 port);
    QString RenderBinFolder() const;
    void SetRenderBinFolder(const QString& folder);
    QString Language() const;
    void SetLanguage(const QString& language);
    // Hosts besides loopback that may stop the server or change its render bin and agent
    // command line: the optional "AdminHosts" element, addresses joined by ",".
    QString AdminHosts() const;
    QStringList AdminHostList() const;
    void SetAdminHosts(const QString& hosts);
    QString SettingsFolder() const;
    QString FilePath() const;

    // The problems Load and Save reported while no server log existed (they went to the Qt
    // message handler then) are written into the server log now, once. The shells call it
    // right after they start the server log; without one it does nothing.
    void ReportHeldToServerLog();

    // A port given as text (option, settings value, dialog field): true with *port set when the
    // text is a decimal number in 1..65535.
    static bool ParsePort(const QString& text, quint16* port);

private:
    struct HeldReport {
        unsigned level;
        QString message;
    };
    // To the server log, or, before it exists, to the Qt message handler and the held list.
    void Report(unsigned level, const QString& message);
    // The document's render-bin folder: taken when empty or absolute, else refused (logged).
    void TakeRenderBinFolder(const QString& folder);

    mutable QMutex m_lock;  // leaf lock: nothing else is taken while it is held
    QString m_filePath;
    QString m_renderBinFolder;
    quint16 m_port = kDefaultPort;
    QString m_settingsFolder;
    QString m_language = QStringLiteral("system");
    QString m_adminHosts;
    QString m_lastError;
    std::vector<HeldReport> m_heldReports;
};

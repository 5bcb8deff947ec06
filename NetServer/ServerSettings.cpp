// The settings document: XML declaration, root "ServerSettingsDocument" (type "settings", name
// "server settings"), one "ServerSettings" element holding "Port", "RenderBinFolder" and
// "Language", each with its value in a "value" attribute; serialised with an indent of 2.
// Reading takes the root whatever its name and leaves a value alone when its element is
// missing.
#include "NetServer/ServerSettings.h"

#include <QDir>
#include <QDomDocument>
#include <QMutexLocker>

#include "NetServer/ParseXmlDocument.h"
#include "NetServer/ServerLog.h"
#include "NetUtils/AtomicWrite.h"
#include "NetUtils/DocumentFiles.h"

const char ServerSettings::kFileName[] = "Server_Settings.fhx";

namespace {
const QString kSource = QStringLiteral("ServerSettings");
const QString kSettingsElement = QStringLiteral("ServerSettings");
// The document holds three short values (and an optional host list): a file of more than
// this is not a settings document and is set aside unread.
constexpr qint64 kMaxDocumentBytes = 1 << 20;

// Parses the bytes as a settings document: one whose root (whatever its name) holds a
// "ServerSettings" element. Anything else is another file under this name, which Save would
// overwrite, so the loader sets it aside.
bool ParseSettings(const QByteArray& bytes, QDomDocument* document, QString* error) {
    if (!ParseXmlDocument(bytes, document, error)) return false;
    const QDomElement root = document->documentElement();
    if (!root.firstChildElement(kSettingsElement).isNull()) return true;
    *error = QStringLiteral("the root element <%1> holds no <%2> element")
                 .arg(root.tagName(), kSettingsElement);
    return false;
}

}  // namespace

// The console and a shell that has not started its log yet have no server log: their Qt
// message handler gets the record instead, so a settings problem is never silent, and the
// record is held for the server log the shell starts next.
void ServerSettings::Report(unsigned level, const QString& message) {
    if (HasServerLog()) {
        LogMessage(level, kSource, message);
        return;
    }
    qWarning("%s", qUtf8Printable(message));
    QMutexLocker lock(&m_lock);
    m_heldReports.push_back({level, message});
}

void ServerSettings::ReportHeldToServerLog() {
    if (!HasServerLog()) return;
    std::vector<HeldReport> held;
    {
        QMutexLocker lock(&m_lock);
        held.swap(m_heldReports);
    }
    for (const HeldReport& report : held) LogMessage(report.level, kSource, report.message);
}

ServerSettings* ServerSettings::Instance() {
    static ServerSettings* instance = new ServerSettings();
    return instance;
}

ServerSettings::ServerSettings() = default;

bool ServerSettings::ParsePort(const QString& text, quint16* port) {
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    if (!ok || value < 1 || value > 65535) return false;
    *port = static_cast<quint16>(value);
    return true;
}

void ServerSettings::Load(const QString& folder) {
    QString path;
    {
        QMutexLocker lock(&m_lock);
        m_settingsFolder = folder;
        // A folder that does not exist gives no file: a later Save must not write into the
        // folder of an earlier Load.
        m_filePath.clear();
        if (folder.isEmpty() || !QDir(folder).exists()) return;
        m_filePath = folder + QDir::separator() + QLatin1String(kFileName);
        path = m_filePath;
    }

    QDomDocument document;
    const DocumentLoad load = LoadDocumentWithBackup(
        path, QString(), kMaxDocumentBytes, [&document](const QByteArray& bytes, QString* error) {
            return ParseSettings(bytes, &document, error);
        });
    for (const QString& error : load.errors) {
        Report(LM_ERROR, QStringLiteral("Server settings not loaded: ") + error);
    }
    if (load.source != DocumentLoad::Source::None) FromXml(document);
}

void ServerSettings::FromXml(const QDomDocument& document) {
    const QDomElement settings = document.documentElement().firstChildElement(kSettingsElement);
    if (settings.isNull()) return;

    const QDomElement port = settings.firstChildElement(QStringLiteral("Port"));
    if (!port.isNull()) {
        const QString text = port.attribute(QStringLiteral("value"));
        quint16 value = 0;
        if (ParsePort(text, &value)) {
            SetPort(value);
        } else {
            Report(LM_WARNING,
                   QStringLiteral("Port '%1' in the server settings is not a port number "
                                  "(1..65535); keeping port %2")
                       .arg(text)
                       .arg(Port()));
        }
    }
    const QDomElement bin = settings.firstChildElement(QStringLiteral("RenderBinFolder"));
    if (!bin.isNull()) TakeRenderBinFolder(bin.attribute(QStringLiteral("value")));
    const QDomElement language = settings.firstChildElement(QStringLiteral("Language"));
    if (!language.isNull()) SetLanguage(language.attribute(QStringLiteral("value")));
    const QDomElement admins = settings.firstChildElement(QStringLiteral("AdminHosts"));
    SetAdminHosts(admins.isNull() ? QString() : admins.attribute(QStringLiteral("value")));
}

// A relative folder would be resolved against whatever folder the server was started in, so
// results would land somewhere nobody chose; it is refused like "SetRenderBinPath" refuses
// one. Empty stands for the render bin's default folder.
void ServerSettings::TakeRenderBinFolder(const QString& folder) {
    if (!folder.isEmpty() && QDir::isRelativePath(folder)) {
        const QString kept = RenderBinFolder();
        Report(LM_WARNING,
               QStringLiteral("RenderBinFolder '%1' in the server settings is not an "
                              "absolute path; keeping %2")
                   .arg(folder, kept.isEmpty() ? QStringLiteral("the default render bin")
                                               : QStringLiteral("'%1'").arg(kept)));
        return;
    }
    SetRenderBinFolder(folder);
}

QString ServerSettings::ToXml() const {
    QDomDocument document;
    document.appendChild(document.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"utf-8\"")));
    QDomElement root = document.createElement(QStringLiteral("ServerSettingsDocument"));
    root.setAttribute(QStringLiteral("type"), QStringLiteral("settings"));
    root.setAttribute(QStringLiteral("name"), QStringLiteral("server settings"));
    document.appendChild(root);
    QDomElement settings = document.createElement(QStringLiteral("ServerSettings"));
    root.appendChild(settings);

    auto addValue = [&](const char* name, const QString& value) {
        QDomElement element = document.createElement(QLatin1String(name));
        element.setAttribute(QStringLiteral("value"), value);
        settings.appendChild(element);
    };
    QMutexLocker lock(&m_lock);
    addValue("Port", QString::number(m_port));
    addValue("RenderBinFolder", m_renderBinFolder);
    addValue("Language", m_language);
    // Optional: only written when an operator has listed further administration hosts.
    if (!m_adminHosts.isEmpty()) addValue("AdminHosts", m_adminHosts);
    return document.toString(2);
}

bool ServerSettings::Save() {
    const QString path = FilePath();
    if (path.isEmpty()) return true;
    const FileResult written = AtomicWrite(path, ToXml().toUtf8());
    QMutexLocker lock(&m_lock);
    m_lastError = written.error;
    if (written) return true;
    lock.unlock();
    Report(LM_ERROR, QStringLiteral("Server settings not saved: ") + written.error);
    return false;
}

QString ServerSettings::LastError() const {
    QMutexLocker lock(&m_lock);
    return m_lastError;
}

quint16 ServerSettings::Port() const {
    QMutexLocker lock(&m_lock);
    return m_port;
}

bool ServerSettings::SetPort(quint16 port) {
    if (port == 0) return false;
    QMutexLocker lock(&m_lock);
    m_port = port;
    return true;
}

QString ServerSettings::RenderBinFolder() const {
    QMutexLocker lock(&m_lock);
    return m_renderBinFolder;
}

void ServerSettings::SetRenderBinFolder(const QString& folder) {
    QMutexLocker lock(&m_lock);
    m_renderBinFolder = folder;
}

QString ServerSettings::AdminHosts() const {
    QMutexLocker lock(&m_lock);
    return m_adminHosts;
}

QStringList ServerSettings::AdminHostList() const {
    QStringList hosts;
    for (const QString& host : AdminHosts().split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!host.trimmed().isEmpty()) hosts << host.trimmed();
    return hosts;
}

void ServerSettings::SetAdminHosts(const QString& hosts) {
    QMutexLocker lock(&m_lock);
    m_adminHosts = hosts.trimmed();
}

QString ServerSettings::Language() const {
    QMutexLocker lock(&m_lock);
    return m_language;
}

void ServerSettings::SetLanguage(const QString& language) {
    QMutexLocker lock(&m_lock);
    m_language = language;
}

QString ServerSettings::SettingsFolder() const {
    QMutexLocker lock(&m_lock);
    return m_settingsFolder;
}

QString ServerSettings::FilePath() const {
    QMutexLocker lock(&m_lock);
    return m_filePath;
}

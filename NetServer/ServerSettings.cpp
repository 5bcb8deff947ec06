// The settings document: XML declaration, root "ServerSettingsDocument" (type "settings", name
// "server settings"), one "ServerSettings" element holding "Port", "RenderBinFolder" and
// "Language" (and "AdminHosts" when set), each with its value in a "value" attribute;
// serialised with an indent of 2. Reading takes the root whatever its name and leaves a value
// alone when its element is missing.
//
// Saving is a merge, not a dump of the object: the file is read again under the file lock,
// this program's pending changes are laid over what it holds now, and the result is written
// only when it differs from the file. Each pending change carries what the file held when the
// first Save after it ran (its date): a later Save that finds another value there knows the
// file changed after this program did, and keeps the file's value.
#include "NetServer/ServerSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <cerrno>
#include <cstring>

#include "NetServer/ParseXmlDocument.h"
#include "NetServer/ServerLog.h"
#include "NetUtils/AtomicWrite.h"
#include "NetUtils/DocumentFiles.h"
#include "NetUtils/FileLock.h"

const char ServerSettings::kFileName[] = "Server_Settings.fhx";
const char ServerSettings::kLockSuffix[] = ".lock";

namespace {
const QString kSource = QStringLiteral("ServerSettings");
const QString kSettingsElement = QStringLiteral("ServerSettings");
const QString kValueAttribute = QStringLiteral("value");
// The element of each value, in the order of ServerSettings::Field (the order of the document).
const char* const kElementNames[] = {"Port", "RenderBinFolder", "Language", "AdminHosts"};
// The document holds three short values (and an optional host list): a file of more than
// this is not a settings document and is set aside unread.
constexpr qint64 kMaxDocumentBytes = 1 << 20;
// How long a Save waits for another program's read-and-write of the file (a few milliseconds
// normally) before it goes on without the lock.
constexpr int kFileLockWaitMs = 2000;
// The document holds who may administer the server: for its owner only.
constexpr mode_t kDocumentMode = 0600;
constexpr mode_t kGroupAndOtherBits = 0077;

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

QString Quoted(const std::optional<QString>& value) {
    return value ? QStringLiteral("'%1'").arg(*value) : QStringLiteral("no value");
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

ServerSettings::ServerSettings() {
    m_values[kPort] = QString::number(kDefaultPort);
    m_values[kLanguage] = QStringLiteral("system");
}

bool ServerSettings::ParsePort(const QString& text, quint16* port) {
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    if (!ok || value < 1 || value > 65535) return false;
    *port = static_cast<quint16>(value);
    return true;
}

// --- reading --------------------------------------------------------------------------------

void ServerSettings::Load(const QString& folder) {
    FolderHandle opened;
    if (!folder.isEmpty() && QDir(folder).exists()) FolderHandle::OpenPath(folder, &opened);
    LoadFrom(folder, opened, false);
}

void ServerSettings::Load(const FolderHandle& folder) {
    LoadFrom(folder.Path(), folder, true);
}

void ServerSettings::LoadFrom(const QString& folderPath, const FolderHandle& folder,
                              bool keepFolder) {
    QMutexLocker loading(&m_saveLock);
    {
        QMutexLocker lock(&m_lock);
        m_settingsFolder = folderPath;
        m_changes = {};
        m_fileSeen = false;
        // A folder that does not exist gives no file: a later Save must not write into the
        // folder of an earlier Load.
        m_filePath.clear();
        m_folder = keepFolder ? folder : FolderHandle();
        if (!folder.IsOpen()) return;
        m_filePath = folder.PathOf(QLatin1String(kFileName));
    }
    const FileSnapshot file = ReadFile(folder);
    for (const QString& error : file.errors)
        Report(LM_ERROR, QStringLiteral("Server settings not loaded: ") + error);
    if (file.state != FileSnapshot::State::Read) return;
    TakeValues(file.values);
    QMutexLocker lock(&m_lock);
    m_fileSeen = true;
}

FileResult ServerSettings::OpenSettingsFolder(FolderHandle* out) const {
    FolderHandle kept;
    QString path;
    {
        QMutexLocker lock(&m_lock);
        kept = m_folder;
        path = m_settingsFolder;
    }
    const QString gone = QStringLiteral("the folder %1 no longer exists").arg(path);
    if (kept.IsOpen()) {
        if (kept.IsRemoved()) return FileResult::Failure(gone);
        *out = kept;
        return FileResult::Success();
    }
    const FileResult opened = FolderHandle::OpenPath(path, out);
    if (!opened && (errno == ENOENT || errno == ENOTDIR)) return FileResult::Failure(gone);
    return opened;
}

void ServerSettings::FromXml(const QDomDocument& document) {
    TakeValues(ValuesOf(document));
}

void ServerSettings::TakeValues(const FileValues& values) {
    QMutexLocker lock(&m_lock);
    for (int field = 0; field < kFieldCount; ++field)
        if (values[field]) m_values[field] = *values[field];
}

ServerSettings::FileSnapshot ServerSettings::ReadFile(const FolderHandle& folder) {
    FileSnapshot file;
    const QString name = QLatin1String(kFileName);
    // A symbolic link is something: it is set aside (never followed), never taken for "no
    // document".
    if (!SomethingAt(folder, name)) return file;
    QDomDocument document;
    const DocumentLoad load =
        LoadDocumentWithBackup(folder, name, QString(), kMaxDocumentBytes,
                               [&document, &file](const QByteArray& bytes, QString* error) {
                                   file.bytes = bytes;
                                   return ParseSettings(bytes, &document, error);
                               });
    file.errors = load.errors;
    if (load.source == DocumentLoad::Source::Main) {
        file.state = FileSnapshot::State::Read;
        file.values = ValuesOf(document);
        return file;
    }
    file.bytes.clear();
    // The loader sets a damaged document aside and leaves one it cannot open in place.
    if (file.errors.isEmpty()) return file;  // removed in the meantime
    file.state =
        SomethingAt(folder, name) ? FileSnapshot::State::Unreadable : FileSnapshot::State::SetAside;
    return file;
}

// Missing elements give no value (the object keeps its own), except "AdminHosts", whose
// absence means no further hosts.
ServerSettings::FileValues ServerSettings::ValuesOf(const QDomDocument& document) {
    FileValues values;
    const QDomElement settings = document.documentElement().firstChildElement(kSettingsElement);
    if (settings.isNull()) return values;
    for (int field = 0; field < kFieldCount; ++field) {
        const QDomElement element = settings.firstChildElement(QLatin1String(kElementNames[field]));
        if (!element.isNull())
            values[field] = Checked(Field(field), element.attribute(kValueAttribute));
        else if (field == kAdminHosts)
            values[field] = QString();
    }
    return values;
}

// A relative render-bin folder would be resolved against whatever folder the server was
// started in, so results would land somewhere nobody chose; it is refused like
// "SetRenderBinPath" refuses one. Empty stands for the render bin's default folder.
std::optional<QString> ServerSettings::Checked(Field field, const QString& text) {
    switch (field) {
        case kPort: {
            quint16 port = 0;
            if (ParsePort(text, &port)) return QString::number(port);
            Report(LM_WARNING, QStringLiteral("Port '%1' in the server settings is not a port "
                                              "number (1..65535); keeping port %2")
                                   .arg(text)
                                   .arg(Port()));
            return std::nullopt;
        }
        case kRenderBinFolder: {
            if (text.isEmpty() || !QDir::isRelativePath(text)) return text;
            const QString kept = RenderBinFolder();
            Report(LM_WARNING,
                   QStringLiteral("RenderBinFolder '%1' in the server settings is not an "
                                  "absolute path; keeping %2")
                       .arg(text, kept.isEmpty() ? QStringLiteral("the default render bin")
                                                 : QStringLiteral("'%1'").arg(kept)));
            return std::nullopt;
        }
        case kAdminHosts:
            return text.trimmed();
        default:
            return text;
    }
}

// --- writing --------------------------------------------------------------------------------

QString ServerSettings::DocumentText(const Values& values) {
    QDomDocument document;
    document.appendChild(document.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"utf-8\"")));
    QDomElement root = document.createElement(QStringLiteral("ServerSettingsDocument"));
    root.setAttribute(QStringLiteral("type"), QStringLiteral("settings"));
    root.setAttribute(QStringLiteral("name"), QStringLiteral("server settings"));
    document.appendChild(root);
    QDomElement settings = document.createElement(kSettingsElement);
    root.appendChild(settings);
    for (int field = 0; field < kFieldCount; ++field) {
        // Optional: only written when an operator has listed further administration hosts.
        if (field == kAdminHosts && values[field].isEmpty()) continue;
        QDomElement element = document.createElement(QLatin1String(kElementNames[field]));
        element.setAttribute(kValueAttribute, values[field]);
        settings.appendChild(element);
    }
    return document.toString(2);
}

QString ServerSettings::ToXml() const {
    Values values;
    {
        QMutexLocker lock(&m_lock);
        values = m_values;
    }
    return DocumentText(values);
}

bool ServerSettings::Save() {
    for (;;) {
        const QString path = FilePath();
        if (path.isEmpty()) return true;
        FolderHandle folder;
        const FileResult opened = OpenSettingsFolder(&folder);
        if (!opened) return SaveFailed(opened.error);
        // Waited for before the save lock: a Save held up by another program delays neither
        // a Load nor the readers of the values, and two Saves of this process take turns at
        // the file lock like two programs do.
        const FileLock fileLock(folder, QLatin1String(kFileName) + QLatin1String(kLockSuffix),
                                kFileLockWaitMs);
        QMutexLocker saving(&m_saveLock);
        if (FilePath() != path) continue;  // a Load chose another folder meanwhile
        if (!fileLock.Held())
            Report(LM_WARNING,
                   QStringLiteral("Server settings saved without the lock: ") + fileLock.Error());
        return SaveLocked(folder);
    }
}

bool ServerSettings::SaveLocked(const FolderHandle& folder) {
    const QString name = QLatin1String(kFileName);
    const QString path = folder.PathOf(name);
    // A folder or a device in the document's place is nothing this program put there, and no
    // rename could replace a folder anyway: it is left alone (Load sets such an entry aside).
    // A link is set aside by the read below, never followed.
    struct stat entry {};
    if (folder.StatEntry(name, &entry) && !S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode))
        return SaveFailed(QStringLiteral("%1 is not a regular file").arg(path));
    const FileSnapshot file = ReadFile(folder);
    if (file.state == FileSnapshot::State::Unreadable) {
        return SaveFailed(file.errors.join(QStringLiteral("; ")) +
                          QStringLiteral(" - not replacing it, it may hold values another "
                                         "program wrote"));
    }
    for (const QString& error : file.errors)
        Report(LM_ERROR, QStringLiteral("Server settings damaged: %1; writing this program's "
                                        "values")
                             .arg(error));

    const SavePlan plan = PlanSave(file);
    for (const QString& warning : plan.warnings) Report(LM_WARNING, warning);
    if (plan.write) {
        const FileResult written = AtomicWriteWithMode(folder, name, plan.text, kDocumentMode);
        if (!written) return SaveFailed(written.error);
    } else {
        KeepForOwnerOnly(folder);
    }
    FinishSave(plan, plan.write || file.state == FileSnapshot::State::Read);
    return true;
}

void ServerSettings::KeepForOwnerOnly(const FolderHandle& folder) {
    // A document that an earlier version (or a program with a looser umask) left open to
    // others and that this Save does not rewrite.
    const QString name = QLatin1String(kFileName);
    const int fd = folder.OpenFile(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat file {};
    const bool open = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) &&
                      (file.st_mode & kGroupAndOtherBits) != 0;
    const bool narrowed = !open || ::fchmod(fd, file.st_mode & 07777 & ~kGroupAndOtherBits) == 0;
    const int error = errno;
    ::close(fd);
    if (narrowed) return;
    Report(LM_WARNING, QStringLiteral("Server settings file %1 stays open to other users (mode "
                                      "%2): %3")
                           .arg(folder.PathOf(name))
                           .arg(file.st_mode & 07777, 4, 8, QLatin1Char('0'))
                           .arg(QString::fromLocal8Bit(std::strerror(error))));
}

ServerSettings::SavePlan ServerSettings::PlanSave(const FileSnapshot& file) {
    SavePlan plan;
    Values out;
    bool ownChangeWritten = false;
    QMutexLocker lock(&m_lock);
    for (int field = 0; field < kFieldCount; ++field) {
        const std::optional<QString>& now = file.values[field];
        Change& change = m_changes[field];
        out[field] = now.value_or(m_values[field]);
        if (!change.pending) continue;
        if (!change.offered) {
            change.offered = true;
            change.atOffer = now;
        } else if (now != change.atOffer) {
            plan.warnings << QStringLiteral(
                                 "Server settings: %1 in %2 changed from %3 to %4 after "
                                 "this program set it to '%5'; keeping the file's")
                                 .arg(QLatin1String(kElementNames[field]), m_filePath,
                                      Quoted(change.atOffer), Quoted(now), m_values[field]);
            change = Change{false, false, std::nullopt, change.generation};
            continue;
        }
        out[field] = m_values[field];
        plan.written[field] = true;
        plan.generations[field] = change.generation;
        ownChangeWritten = true;
    }

    const bool removed = file.state == FileSnapshot::State::Missing && m_fileSeen;
    if (removed && !ownChangeWritten) {
        plan.warnings << QStringLiteral(
                             "Server settings file %1 was removed while in use; not "
                             "writing it again with the values read before")
                             .arg(m_filePath);
        return plan;
    }
    if (removed) {
        plan.warnings << QStringLiteral(
                             "Server settings file %1 was removed while in use; "
                             "writing it again with this program's values")
                             .arg(m_filePath);
    }
    plan.text = DocumentText(out).toUtf8();
    plan.write = file.state != FileSnapshot::State::Read || plan.text != file.bytes;
    return plan;
}

void ServerSettings::FinishSave(const SavePlan& plan, bool fileOnDisk) {
    QMutexLocker lock(&m_lock);
    for (int field = 0; field < kFieldCount; ++field) {
        Change& change = m_changes[field];
        if (plan.written[field] && change.generation == plan.generations[field])
            change = Change{false, false, std::nullopt, change.generation};
    }
    if (fileOnDisk) m_fileSeen = true;
    m_lastError.clear();
}

bool ServerSettings::SaveFailed(const QString& why) {
    {
        QMutexLocker lock(&m_lock);
        m_lastError = why;
    }
    Report(LM_ERROR, QStringLiteral("Server settings not saved: ") + why);
    return false;
}

QString ServerSettings::LastError() const {
    QMutexLocker lock(&m_lock);
    return m_lastError;
}

// --- values ---------------------------------------------------------------------------------

QString ServerSettings::Value(Field field) const {
    QMutexLocker lock(&m_lock);
    return m_values[field];
}

// Every call is a change of this program, also one that sets the value it already has: the
// next Save writes it (an explicit choice is newer than what the file holds).
void ServerSettings::SetValue(Field field, const QString& value) {
    QMutexLocker lock(&m_lock);
    m_values[field] = value;
    Change& change = m_changes[field];
    change = Change{true, false, std::nullopt, change.generation + 1};
}

quint16 ServerSettings::Port() const {
    return static_cast<quint16>(Value(kPort).toUInt());
}

bool ServerSettings::SetPort(quint16 port) {
    if (port == 0) return false;
    SetValue(kPort, QString::number(port));
    return true;
}

QString ServerSettings::RenderBinFolder() const {
    return Value(kRenderBinFolder);
}

void ServerSettings::SetRenderBinFolder(const QString& folder) {
    SetValue(kRenderBinFolder, folder);
}

QString ServerSettings::AdminHosts() const {
    return Value(kAdminHosts);
}

QStringList ServerSettings::AdminHostList() const {
    QStringList hosts;
    for (const QString& host : AdminHosts().split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!host.trimmed().isEmpty()) hosts << host.trimmed();
    return hosts;
}

void ServerSettings::SetAdminHosts(const QString& hosts) {
    SetValue(kAdminHosts, hosts.trimmed());
}

QString ServerSettings::Language() const {
    return Value(kLanguage);
}

void ServerSettings::SetLanguage(const QString& language) {
    SetValue(kLanguage, language);
}

QString ServerSettings::SettingsFolder() const {
    QMutexLocker lock(&m_lock);
    return m_settingsFolder;
}

QString ServerSettings::FilePath() const {
    QMutexLocker lock(&m_lock);
    return m_filePath;
}

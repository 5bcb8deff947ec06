// Session store: resources and results.
//
// Resources: each session maps resource names to bare file names ("resource0000.dat", ...)
// inside its own folder; the list document Resources.fhx stores exactly those bare names, so a
// document can never point a read outside the session folder. A new resource claims the next
// free number atomically together with its complete content (GroupCommit::CreateNew), so
// concurrent stores never share a file; the bytes are written outside every lock and only the
// map update and the list save run under the resource lock.
//
// Results: result.<index>.dat in the task's folder, replaced atomically; then a copy goes to the
// render bin and the index is recorded under the server lock.
//
// Every store comes in two forms: bytes in memory, or a staged file that a big payload was
// written to as it arrived (it is renamed into place, never read back into memory). All of it
// happens below the session folder's descriptor (SessionsManager.cpp), never through a link.
#include <ace/Guard_T.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>

#include "NetServer/ParseXmlDocument.h"
#include "NetServer/RenderBin.h"
#include "NetServer/ServerLog.h"
#include "NetServer/SessionsManager.h"
#include "NetServer/StoreFiles.h"
#include "NetUtils/DocumentFiles.h"
#include "NetUtils/Folders.h"
#include "NetUtils/GroupCommit.h"
#include "NetUtils/ReadRegularFile.h"
#include "fhnr/Payload.h"

namespace {
const QString kSource = QStringLiteral("SessionsManager");
using Guard = ACE_Guard<ACE_Recursive_Thread_Mutex>;
// How many numbers a new resource tries before it gives up (resource0000.dat upwards).
constexpr int kMaxResourceFiles = 100000;

QString ResourceFileName(int number) {
    return QString::asprintf("resource%04d.dat", number);
}

// The bare name of a resource file as a list document gives it (older documents held full
// paths); empty when it is not a resource file name.
QString BareResourceFile(const QString& value) {
    static const QRegularExpression kPattern(QStringLiteral("^resource[0-9]{4,}\\.dat$"));
    const int cut =
        std::max(value.lastIndexOf(QLatin1Char('/')), value.lastIndexOf(QLatin1Char('\\')));
    const QString bare = value.mid(cut + 1);
    return kPattern.match(bare).hasMatch() ? bare : QString();
}

// Resource names come from the network and may hold characters an XML document cannot carry
// (control characters, U+FFFE, U+FFFF, unpaired surrogates). A key with such a character is
// written with the attribute encoding="percent-utf16": its "%" and every code unit XML cannot
// carry are written as "%" and four hex digits, so every name reloads exactly. All other keys
// are written as before, without the attribute, so older documents read unchanged.
const QString kKeyEncodingAttribute = QStringLiteral("encoding");
const QString kPercentUtf16 = QStringLiteral("percent-utf16");
constexpr int kEscapeDigits = 4;

// Code units that XML cannot carry, given whether the unit starts or ends a surrogate pair.
bool IsXmlUnsafe(const QString& text, int i) {
    const char16_t u = text.at(i).unicode();
    if (u < 0x20 || u == 0xFFFE || u == 0xFFFF) return true;
    if (QChar::isHighSurrogate(u))
        return i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate();
    if (QChar::isLowSurrogate(u)) return i == 0 || !text.at(i - 1).isHighSurrogate();
    return false;
}

bool NeedsKeyEncoding(const QString& key) {
    for (int i = 0; i < key.size(); ++i) {
        if (IsXmlUnsafe(key, i)) return true;
    }
    return false;
}

QString EncodeKey(const QString& key) {
    QString out;
    out.reserve(key.size() + 16);
    for (int i = 0; i < key.size(); ++i) {
        const QChar c = key.at(i);
        if (c == QLatin1Char('%') || IsXmlUnsafe(key, i)) {
            out += QLatin1Char('%');
            out += QStringLiteral("%1").arg(c.unicode(), kEscapeDigits, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// False when the text is not a valid encoded key.
bool DecodeKey(const QString& text, QString* key) {
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('%')) {
            out += text.at(i);
            continue;
        }
        if (i + kEscapeDigits >= text.size()) return false;
        char16_t unit = 0;
        for (int d = 1; d <= kEscapeDigits; ++d) {
            const int digit = HexDigit(text.at(i + d));
            if (digit < 0) return false;
            unit = static_cast<char16_t>(unit * 16 + digit);
        }
        out += QChar(unit);
        i += kEscapeDigits;
    }
    *key = out;
    return true;
}

// The key of a ResourceKey element; false when its encoding is unknown or broken.
bool ReadKey(const QDomElement& element, QString* key) {
    const QString value = element.attribute(QStringLiteral("value"));
    if (!element.hasAttribute(kKeyEncodingAttribute)) {
        *key = value;
        return true;
    }
    return element.attribute(kKeyEncodingAttribute) == kPercentUtf16 && DecodeKey(value, key);
}

// A list entry takes about 180 bytes for a texture name of 40 characters, so 16 MiB hold some
// 90,000 resources of one session; parsed, a list takes some 35 times its size. A larger file
// is not one of our lists and is set aside unread.
constexpr qint64 kMaxResourceListBytes = qint64(16) << 20;
const QString kListRoot = QStringLiteral("ResourceDocument");
const QString kResourceElement = QStringLiteral("Resource");

// Parses the bytes as a resource list: its root is "ResourceDocument", or (whatever its name)
// holds "Resource" elements. Anything else is another file under this name, which the next
// save would replace, so the loader sets it aside.
bool ParseResourceList(const QByteArray& bytes, QDomDocument* document, QString* error) {
    if (!ParseXmlDocument(bytes, document, error)) return false;
    const QDomElement root = document->documentElement();
    if (root.tagName() == kListRoot || !root.firstChildElement(kResourceElement).isNull())
        return true;
    *error = QStringLiteral("the root element <%1> is no resource list").arg(root.tagName());
    return false;
}
}  // namespace

// --- resources -------------------------------------------------------------------------------

QString SessionsManager::ResourceFile(const fhnr::Uuid& sessionID, const QString& name) const {
    std::lock_guard<std::recursive_mutex> lock(m_resourceLock);
    const auto session = m_resources.find(sessionID);
    if (session == m_resources.end()) return QString();
    const auto entry = session->second.constFind(name);
    if (entry == session->second.constEnd()) return QString();
    return entry.value();
}

bool SessionsManager::SetResourceData(const fhnr::Uuid& sessionID, const QString& name,
                                      const void* data, std::size_t size) {
    FolderHandle folder;
    StagedFile file;
    if (OpenSessionFolder(sessionID, false, &folder))
        file = StagedFile::Write(folder, ResourceFileName(0), static_cast<const char*>(data), size);
    return SetResourceData(sessionID, name, std::move(file));
}

bool SessionsManager::SetResourceData(const fhnr::Uuid& sessionID, const QString& name,
                                      StagedFile data) {
    const QString key = PeerText(sessionID.toWString() + QLatin1Char('|') + name);
    FolderHandle folder;
    const FileResult opened = OpenSessionFolder(sessionID, false, &folder);
    if (!opened) {
        const QString why = errno == ENOENT ? QStringLiteral("the session folder %1 does not exist")
                                                  .arg(SessionFolder(sessionID))
                                            : opened.error;
        LogTaskMessage(LM_ERROR, kSource, sessionID, fhnr::Uuid(),
                       QStringLiteral("Resource %1 not saved: %2").arg(key, why));
        return false;
    }
    QString file;
    const FileResult written = GroupCommit::Instance().CreateNew(
        folder, [](int attempt) { return ResourceFileName(attempt - 1); }, std::move(data),
        kMaxResourceFiles, &file);
    if (!written) {
        LogTaskMessage(LM_ERROR, kSource, sessionID, fhnr::Uuid(),
                       QStringLiteral("Resource %1 not saved: %2").arg(key, written.error));
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_resourceLock);
    m_resources[sessionID][name] = file;
    const bool listed = SaveResourceList(folder, sessionID);
    LogTaskMessage(LM_TRACE, kSource, sessionID, fhnr::Uuid(),
                   QStringLiteral("Resource %1 saved to file %2").arg(key, folder.PathOf(file)));
    return listed;
}

bool SessionsManager::TryReadResource(const fhnr::Uuid& sessionID, const QString& name,
                                      QByteArray* bytes, QString* missing) const {
    bytes->clear();
    const QString file = ResourceFile(sessionID, name);
    if (file.isEmpty()) {
        *missing = QStringLiteral("the session has no resource of that name");
        return false;
    }
    FolderHandle folder;
    const FileResult opened = OpenSessionFolder(sessionID, false, &folder);
    if (!opened) {
        *missing = opened.error;
        return false;
    }
    // No resource can be larger than a packet carries; anything else is not our file.
    const FileRead read = ReadRegularFile(folder, file, fhnr::kMaxBytesPayload, bytes);
    if (!read) *missing = read.error;
    return static_cast<bool>(read);
}

QByteArray SessionsManager::ReadResource(const fhnr::Uuid& sessionID, const QString& name) const {
    QByteArray bytes;
    QString missing;
    TryReadResource(sessionID, name, &bytes, &missing);
    return bytes;
}

std::size_t SessionsManager::ReadResource(const fhnr::Uuid& sessionID, const QString& name,
                                          void* buffer, std::size_t capacity) const {
    const QString file = ResourceFile(sessionID, name);
    return file.isEmpty() ? 0 : ReadDataFile(sessionID, fhnr::Uuid(), file, buffer, capacity);
}

QStringList SessionsManager::ResourceNames(const fhnr::Uuid& sessionID) const {
    std::lock_guard<std::recursive_mutex> lock(m_resourceLock);
    const auto session = m_resources.find(sessionID);
    return session == m_resources.end() ? QStringList() : session->second.keys();
}

QString SessionsManager::BuildResourceDocument(const fhnr::Uuid& sessionID) const {
    QDomDocument document;
    document.appendChild(document.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"utf-8\"")));
    QDomElement root = document.createElement(kListRoot);
    root.setAttribute(QStringLiteral("type"), QStringLiteral("list"));
    root.setAttribute(QStringLiteral("name"), QStringLiteral("session resources list"));
    document.appendChild(root);

    const QString prefix = sessionID.toWString() + QLatin1Char('|');
    std::lock_guard<std::recursive_mutex> lock(m_resourceLock);
    const auto session = m_resources.find(sessionID);
    if (session != m_resources.end()) {
        // QMap order of the names is the order of the whole keys: they share the prefix.
        for (auto it = session->second.constBegin(); it != session->second.constEnd(); ++it) {
            QDomElement resource = document.createElement(kResourceElement);
            QDomElement key = document.createElement(QStringLiteral("ResourceKey"));
            const QString whole = prefix + it.key();
            if (NeedsKeyEncoding(whole)) {
                key.setAttribute(QStringLiteral("value"), EncodeKey(whole));
                key.setAttribute(kKeyEncodingAttribute, kPercentUtf16);
            } else {
                key.setAttribute(QStringLiteral("value"), whole);
            }
            QDomElement file = document.createElement(QStringLiteral("ResourceFileName"));
            file.setAttribute(QStringLiteral("value"), it.value());
            resource.appendChild(key);
            resource.appendChild(file);
            root.appendChild(resource);
        }
    }
    return document.toString(2);
}

bool SessionsManager::WriteResourceList(const FolderHandle& sessionFolder,
                                        const fhnr::Uuid& sessionID) {
    const FileResult written = AtomicWrite(sessionFolder, QLatin1String(kResourceDocument),
                                           BuildResourceDocument(sessionID).toUtf8());
    if (!written) {
        LogTaskMessage(LM_ERROR, kSource, sessionID, fhnr::Uuid(),
                       QStringLiteral("Resource list not saved: ") + written.error);
    }
    return written.ok;
}

bool SessionsManager::SaveResourceList(const FolderHandle& sessionFolder,
                                       const fhnr::Uuid& sessionID) {
    std::lock_guard<std::recursive_mutex> lock(m_resourceLock);
    const FileResult saved = SaveDocumentWithBackup(sessionFolder, QLatin1String(kResourceDocument),
                                                    QLatin1String(kResourceBackup),
                                                    BuildResourceDocument(sessionID).toUtf8());
    if (!saved) {
        LogTaskMessage(LM_ERROR, kSource, sessionID, fhnr::Uuid(),
                       QStringLiteral("Resource list not saved: ") + saved.error);
    }
    return saved.ok;
}

int SessionsManager::ReadResourceDocument(const QDomDocument& document,
                                          const fhnr::Uuid& sessionID) {
    const QString prefix = sessionID.toWString() + QLatin1Char('|');
    int taken = 0;
    std::lock_guard<std::recursive_mutex> lock(m_resourceLock);
    for (QDomElement resource = document.documentElement().firstChildElement(kResourceElement);
         !resource.isNull(); resource = resource.nextSiblingElement(kResourceElement)) {
        const QDomElement keyElement = resource.firstChildElement(QStringLiteral("ResourceKey"));
        const QString value = resource.firstChildElement(QStringLiteral("ResourceFileName"))
                                  .attribute(QStringLiteral("value"));
        QString key;
        if (!ReadKey(keyElement, &key)) {
            LogTaskMessage(LM_WARNING, kSource, sessionID, fhnr::Uuid(),
                           QStringLiteral("Resource list entry '%1' -> '%2' skipped: its key "
                                          "encoding '%3' cannot be read")
                               .arg(keyElement.attribute(QStringLiteral("value")), value,
                                    keyElement.attribute(kKeyEncodingAttribute)));
            continue;
        }
        const QString file = BareResourceFile(value);
        if (!key.startsWith(prefix) || file.isEmpty()) {
            LogTaskMessage(LM_WARNING, kSource, sessionID, fhnr::Uuid(),
                           QStringLiteral("Resource list entry '%1' -> '%2' skipped: not a "
                                          "resource file of this session")
                               .arg(key, value));
            continue;
        }
        m_resources[sessionID][key.mid(prefix.size())] = file;
        ++taken;
    }
    return taken;
}

void SessionsManager::LoadSessionResources(const fhnr::Uuid& sessionID) {
    FolderHandle folder;
    const FileResult opened = OpenSessionFolder(sessionID, false, &folder);
    if (!opened) {
        if (errno != ENOENT)
            LogTaskMessage(LM_ERROR, kSource, sessionID, fhnr::Uuid(),
                           QStringLiteral("Resource list: ") + opened.error);
        return;
    }
    const QString backup = QLatin1String(kResourceBackup);
    QDomDocument document;
    const DocumentLoad load = LoadDocumentWithBackup(
        folder, QLatin1String(kResourceDocument), backup, kMaxResourceListBytes,
        [&document](const QByteArray& bytes, QString* error) {
            return ParseResourceList(bytes, &document, error);
        });
    for (const QString& error : load.errors) {
        LogTaskMessage(LM_ERROR, kSource, sessionID, fhnr::Uuid(),
                       QStringLiteral("Resource list: ") + error);
    }
    if (load.source == DocumentLoad::Source::None) return;
    ReadResourceDocument(document, sessionID);
    if (load.source != DocumentLoad::Source::Backup) return;
    // The backup holds the last complete list: make it the document again, then drop it. The
    // document is replaced directly (not through another backup round) so the good backup is
    // never overwritten by the damaged document.
    if (!WriteResourceList(folder, sessionID)) return;
    const FileResult removed = folder.Remove(backup);
    if (!removed) {
        LogTaskMessage(LM_ERROR, kSource, sessionID, fhnr::Uuid(),
                       QStringLiteral("Resource list backup %1 not removed: %2")
                           .arg(folder.PathOf(backup), removed.error));
    }
}

// --- results ---------------------------------------------------------------------------------

QString SessionsManager::ResultName(std::uint32_t index) {
    return QStringLiteral("result.%1.dat").arg(index);
}

bool SessionsManager::StoreResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                  std::uint32_t index, const void* data, std::size_t size,
                                  QString* error) {
    FolderHandle folder;
    const FileResult opened = OpenResultFolder(sessionID, taskID, true, &folder);
    StagedFile file =
        opened ? StagedFile::Write(folder, ResultName(index), static_cast<const char*>(data), size)
               : StagedFile::Failed(opened);
    return CommitResult(
        sessionID, taskID, index, folder, std::move(file),
        [&] { StoreResultInBin(sessionID, taskID, data, size); }, error);
}

bool SessionsManager::StoreResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                  std::uint32_t index, StagedFile data, QString* error) {
    // The bin's copy is read from the staged file, which the commit renames away: through a
    // descriptor opened before it is staged.
    const int source = data.Status() ? data.OpenForReading() : -1;
    FolderHandle folder;
    const FileResult opened = OpenResultFolder(sessionID, taskID, true, &folder);
    if (!opened) data = StagedFile::Failed(opened);
    const bool stored = CommitResult(
        sessionID, taskID, index, folder, std::move(data),
        [&] {
            if (source >= 0) StoreResultInBin(sessionID, taskID, source);
        },
        error);
    if (source >= 0) ::close(source);
    return stored;
}

bool SessionsManager::CommitResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                   std::uint32_t index, const FolderHandle& folder, StagedFile data,
                                   const std::function<void()>& copyToBin, QString* error) {
    // The session copy is staged first and the render-bin copy made while it waits for its
    // commit, so both reach the disk with one flush; no lock is held while they wait.
    FileResult stored = FileResult::Success();
    GroupCommit& commit = GroupCommit::Instance();
    const GroupCommit::Ticket ticket =
        commit.StageReplace(folder, ResultName(index), std::move(data),
                            [&stored](const FileResult& r, const QString&) { stored = r; });
    copyToBin();
    commit.Wait(ticket);
    if (!stored) {
        if (error) *error = stored.error;
        LogTaskMessage(LM_ERROR, kSource, sessionID, taskID,
                       QStringLiteral("Result %1 not stored: %2").arg(index).arg(stored.error));
        return false;
    }
    Guard guard(m_serverLock);
    m_resultIndexes[taskID].push_back(index);
    return true;
}

QByteArray SessionsManager::ReadResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                       std::uint32_t index) const {
    return ReadDataFile(sessionID, taskID, ResultName(index),
                        QStringLiteral("Result %1").arg(index), taskID);
}

std::size_t SessionsManager::ReadResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                        std::uint32_t index, void* buffer,
                                        std::size_t capacity) const {
    return ReadDataFile(sessionID, taskID, ResultName(index), buffer, capacity);
}

std::size_t SessionsManager::GetResultCount(const fhnr::Uuid& taskID) const {
    Guard guard(m_serverLock);
    const auto it = m_resultIndexes.find(taskID);
    return it == m_resultIndexes.end() ? 0 : it->second.size();
}

bool SessionsManager::BinTarget(const fhnr::Uuid& taskID, QString* subFolder,
                                QString* fileName) const {
    QString description;
    {
        Guard guard(m_serverLock);
        const TaskRecord* record = FirstRecord(taskID);
        if (!record) return false;
        description = record->description;
    }
    // The description names the client's destination file: its last component is the file
    // name, the one before it the bin's sub-folder. Both separators count, so neither kind can
    // smuggle a path into a name; RenderBin refuses what is still not a plain name.
    static const QRegularExpression kSeparators(QStringLiteral("[\\\\/]"));
    const QStringList parts = description.split(kSeparators);
    if (parts.size() < 2) return false;
    *fileName = parts.at(parts.size() - 1);
    *subFolder = parts.at(parts.size() - 2);
    return true;
}

bool SessionsManager::StoreResultInBin(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                       const void* data, std::size_t size) {
    QString subFolder;
    QString fileName;
    if (!BinTarget(taskID, &subFolder, &fileName)) return false;
    // The bin logs its own refusals and failures.
    return m_renderBin->Store(subFolder, fileName, data, size).ok;
}

bool SessionsManager::StoreResultInBin(const fhnr::Uuid&, const fhnr::Uuid& taskID, int sourceFd) {
    QString subFolder;
    QString fileName;
    if (!BinTarget(taskID, &subFolder, &fileName)) return false;
    return m_renderBin->StoreCopy(subFolder, fileName, sourceFd).ok;
}

/*
 * Turns a scene folder on disk into the lists a submission sends: session archive, named resources
 * and snapshot documents. Scan() checks the whole folder first and reports the missing pieces it
 * has gathered in one message. ResultExtension() and SnapshotFormat() choose file extensions, the
 * first from a result's bytes, the second from a snapshot document's text.
 */
#include "tools/SceneFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace farmsubmit {

const char* const kResetSnapshotResource = "fhd::resetSnapshot";

namespace {

// Resources go by bare file name without their folder, which is how the manifest's texture names
// are matched. An absent folder adds nothing.
void AddResourcesFrom(const QDir& dir, std::vector<SceneResource>* resources) {
    if (!dir.exists()) return;
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& file : files) resources->push_back({file.fileName(), file.absoluteFilePath()});
}

// The texture names the session archive's manifest lists (<textures><texture name="..."/>).
QStringList ManifestTextures(const QString& archivePath) {
    QStringList names;
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly)) return names;
    QXmlStreamReader xml(&file);
    // atEnd() also turns true on a parse error, so a malformed archive ends the loop and yields
    // the names read up to there.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() != u"texture") continue;
        const QString name = xml.attributes().value(QStringLiteral("name")).toString();
        if (!name.isEmpty()) names << name;
    }
    return names;
}

bool HasResource(const std::vector<SceneResource>& resources, const QString& name) {
    for (const SceneResource& r : resources)
        if (r.name == name) return true;
    return false;
}

}  // namespace

bool SceneFolder::Scan(const QString& folder, SceneFolder* scene, QString* error) {
    const QDir dir(folder);
    // The empty name needs its own test: QDir takes it for the current directory, which exists.
    if (folder.isEmpty() || !dir.exists()) {
        *error = QStringLiteral("scene folder '%1' does not exist").arg(folder);
        return false;
    }
    *scene = SceneFolder();
    scene->folder = dir.absolutePath();
    const QFileInfo session(dir.filePath(QStringLiteral("session.xml")));
    if (!session.isFile()) {
        *error = QStringLiteral("scene folder '%1' has no session.xml").arg(scene->folder);
        return false;
    }
    scene->sessionArchive = session.absoluteFilePath();
    QStringList missing;
    const QFileInfo reset(dir.filePath(QStringLiteral("reset.xml")));
    if (reset.isFile())
        scene->resources.push_back({QLatin1String(kResetSnapshotResource), reset.absoluteFilePath()});
    else
        missing << QStringLiteral("reset.xml (the reset snapshot the worker draws under every frame)");
    // Both folders must be read before the texture check below, since a texture may lie in either.
    AddResourcesFrom(QDir(dir.filePath(QStringLiteral("textures"))), &scene->resources);
    AddResourcesFrom(QDir(dir.filePath(QStringLiteral("resources"))), &scene->resources);
    for (const QString& texture : ManifestTextures(scene->sessionArchive)) {
        if (!HasResource(scene->resources, texture))
            missing << QStringLiteral("textures/%1 (named in session.xml)").arg(texture);
    }
    // Refused before anything is sent: without these the worker fails every task.
    if (!missing.isEmpty()) {
        *error = QStringLiteral("scene folder '%1' lacks what the render worker needs: %2")
                     .arg(scene->folder, missing.join(QStringLiteral(", ")));
        return false;
    }

    const QDir frames(dir.filePath(QStringLiteral("frames")));
    // An existing frames folder wins even if it is empty. Without one the snapshots lie beside
    // session.xml and reset.xml, which the loop then has to leave out.
    const QDir& snapshotDir = frames.exists() ? frames : dir;
    for (const QFileInfo& file :
         snapshotDir.entryInfoList({QStringLiteral("*.xml")}, QDir::Files | QDir::NoSymLinks, QDir::Name)) {
        if (!frames.exists() && (file.fileName() == u"session.xml" || file.fileName() == u"reset.xml"))
            continue;
        scene->snapshotDocuments << file.absoluteFilePath();
    }
    if (scene->snapshotDocuments.isEmpty()) {
        *error = QStringLiteral("scene folder '%1' has no snapshot documents").arg(scene->folder);
        return false;
    }
    return true;
}

QString ResultExtension(const QByteArray& bytes) {
    if (bytes.startsWith("\x89PNG")) return QStringLiteral("png");
    if (bytes.startsWith("\xFF\xD8")) return QStringLiteral("jpg");
    if (bytes.startsWith("BM")) return QStringLiteral("bmp");
    // The explicit length keeps the zero byte in the big-endian TIFF mark; as a plain C string it
    // would end after "MM".
    if (bytes.startsWith("II*") || bytes.startsWith(QByteArray("MM\0*", 4))) return QStringLiteral("tif");
    // TGA has no signature at its start, so it is what remains when the others do not match.
    return QStringLiteral("tga");
}

QString SnapshotFormat(const QByteArray& document) {
    // Searches the raw text, so the document need not be well-formed. Just three lower-case
    // letters count: format="jpg" gives jpg, while "tiff" or "JPG" falls back to png.
    static const QRegularExpression format(QStringLiteral("<rendertarget[^>]*\\bformat=\"([a-z]{3})\""));
    const QRegularExpressionMatch match = format.match(QString::fromUtf8(document));
    return match.hasMatch() ? match.captured(1) : QStringLiteral("png");
}

}  // namespace farmsubmit

// SceneFolder: the files of a sample scene folder sorted by the role they play in a session.
//
//   session.xml           the session archive (session data)            required
//   reset.xml             the reset snapshot (resource "fhd::resetSnapshot")  required
//   textures/*, resources/*  further resources, each named by its file name; every texture
//                         the archive's manifest names must be among them
//   (the render worker fails every task without the reset snapshot or a named texture, so a
//   folder lacking one is refused before anything is submitted)
//   frames/*.xml          one snapshot document per task, in file-name order
//                         (without a frames folder: every other *.xml at the top)
// Reading is separate from scanning so that a large scene is read one file at a time.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace farmsubmit {

struct SceneResource {
    QString name;  // the name the session knows it by
    QString path;
};

struct SceneFolder {
    QString folder;
    QString sessionArchive;
    std::vector<SceneResource> resources;
    QStringList snapshotDocuments;  // absolute paths, in submission order

    // Scans folder; false with *error set when it is not a usable scene.
    static bool Scan(const QString& folder, SceneFolder* scene, QString* error);
};

// The name a session knows the reset snapshot by.
extern const char* const kResetSnapshotResource;  // "fhd::resetSnapshot"

// The file extension for result bytes by their signature (png, jpg, bmp, tif, tga otherwise).
QString ResultExtension(const QByteArray& bytes);

// The render target format named in a snapshot document ("png" when none is found).
QString SnapshotFormat(const QByteArray& document);

}  // namespace farmsubmit

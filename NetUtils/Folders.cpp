#include "NetUtils/Folders.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>
#include <cerrno>
#include <cstring>

const char kServerApplicationName[] = "Tessaril Network Rendering Server";
const char kOrganisationName[] = "Fernhollows";

QString ServerWorkingFolder() {
    const QString explicitFolder = qEnvironmentVariable("JOBHUB_WORKDIR");
    if (!explicitFolder.isEmpty()) return QDir::cleanPath(QDir(explicitFolder).absolutePath());

    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG rules ignore relative values.
    if (dataHome.isEmpty() || QDir::isRelativePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(dataHome + QLatin1Char('/') + QLatin1String(kOrganisationName) +
                           QLatin1Char('/') + QLatin1String(kServerApplicationName));
}

QString ExecutableFolder() {
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (exe.isEmpty()) return QString();
    return QFileInfo(exe).absolutePath();
}

FileResult MakePrivateFolder(const QString& path) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(absolute).isDir()) return FileResult::Success();
    // Each component from the top: the ones that exist stay as they are, the missing ones
    // are made private.
    int next = absolute.indexOf(QLatin1Char('/'), 1);
    for (;;) {
        const QString folder = next < 0 ? absolute : absolute.left(next);
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
            const int cause = errno;
            if (!QFileInfo(folder).isDir()) {
                const FileResult failed = FileResult::Failure(
                    QStringLiteral("cannot create the folder %1: %2")
                        .arg(folder, QString::fromLocal8Bit(std::strerror(cause))));
                errno = cause;
                return failed;
            }
        }
        if (next < 0) return FileResult::Success();
        next = absolute.indexOf(QLatin1Char('/'), next + 1);
    }
}

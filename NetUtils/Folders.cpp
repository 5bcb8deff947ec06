#include "NetUtils/Folders.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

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

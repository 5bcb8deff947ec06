#include "NodeAgent/AgentFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString AgentStateFolder() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QFileInfo(base).isAbsolute())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    const QString folder = QDir::cleanPath(base + QStringLiteral("/Fernhollows/NodeAgent"));
    if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

QString AgentStagingFolder() {
    return AgentStateFolder() + QStringLiteral("/staging");
}

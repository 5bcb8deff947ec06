/*
 * Works out the agent's state folder and its staging sub-folder; either call makes the state
 * folder, not the staging one.
 */
#include "NodeAgent/AgentFolders.h"

#include <QDir>
#include <QFileInfo>

#include "NetUtils/Folders.h"

QString AgentStateFolder() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative value would follow the working directory, so it counts as unset.
    if (base.isEmpty() || !QFileInfo(base).isAbsolute())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    const QString folder = QDir::cleanPath(base + QStringLiteral("/Fernhollows/NodeAgent"));
    MakePrivateFolder(folder);
    return folder;
}

QString AgentStagingFolder() {
    return AgentStateFolder() + QStringLiteral("/staging");
}

// Where the farm's programs keep their files.
#pragma once

#include <QString>

#include "NetUtils/AtomicWrite.h"

// The server's application name: it names the working folder and the settings scope that the
// desktop server, the service and the console share.
extern const char kServerApplicationName[];  // "Tessaril Network Rendering Server"
extern const char kOrganisationName[];       // "Fernhollows"

// The server's working folder (settings document, session store, queue documents, logs/):
// $JOBHUB_WORKDIR when set and not empty, else $XDG_DATA_HOME/Fernhollows/<server application
// name>, with ~/.local/share standing in for an unset or relative XDG_DATA_HOME. Absolute,
// without a trailing separator; the folder is not created here. Thread-safe.
QString ServerWorkingFolder();

// The folder of the running executable (from /proc/self/exe), absolute, without a trailing
// separator; empty when the link cannot be read. Thread-safe.
QString ExecutableFolder();

// Creates the folder and every missing parent with mode 0700, so that only the user the
// program runs as can list or enter them (sessions' scenes, task data and results live in the
// server's folders). A folder that exists already, the path itself or a parent, is left as its
// owner set it. Succeeds when the path is a folder afterwards (also through a symbolic link
// that leads to one); otherwise says which folder could not be made and why, with errno set to
// the cause. Thread-safe.
FileResult MakePrivateFolder(const QString& path);

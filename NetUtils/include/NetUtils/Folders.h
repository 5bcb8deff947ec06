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

// What others than its owner may do in a folder a program keeps its files in.
enum class FolderOthers {
    MayNotEnter,    // nobody else may list, enter or write it (the lock folders)
    MayNotWrite,    // nobody else may write it (the server's working folder)
    GroupMayWrite,  // the owner's group may write it, others not (a bin a team shares)
};

// Succeeds when path is a folder that belongs to the user this process runs as (its
// effective uid) and in which others may do no more than `others` allows: nobody else can
// then rename, remove or replace what the program puts there. A symbolic link to a folder is
// followed (a folder kept on another disk) when this user or root made the link; a link of
// anybody else is refused, since that user could point it elsewhere at any time. Otherwise
// the error names the folder, its owner and its mode and says how to put it right, and errno
// is EACCES (or the cause when the folder cannot be examined). Thread-safe.
FileResult CheckOwnFolder(const QString& path, FolderOthers others);

// Makes the server's working folder ready before anything is written into it: creates it
// (MakePrivateFolder) when missing and refuses it unless CheckOwnFolder(MayNotWrite) passes. An
// existing folder that group or others may still list or enter (0755, as earlier versions
// made it) is narrowed to 0700, so the files it holds are for the server's user alone; then
// *narrowed (when given) says so, else it is left empty. Failures as for CheckOwnFolder.
// Thread-safe.
FileResult PrepareServerWorkingFolder(const QString& path, QString* narrowed = nullptr);

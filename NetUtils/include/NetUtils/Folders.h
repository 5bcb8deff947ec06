// Where the farm's programs keep their files.
#pragma once

#include <sys/types.h>

#include <QString>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/FolderHandle.h"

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

// A user for messages: "name (uid N)", or "uid N" for a uid without an account. Thread-safe.
QString DescribeUser(uid_t uid);

// Opens the folder at path once, after checking the whole way to it, and hands it over as *out
// (left as it was on failure): the folder belongs to the user this process runs as (its
// effective uid) and others may do no more there than `others` allows, and every folder from
// "/" down to it belongs to root or to that user and nobody else may write it, except that a
// root-owned sticky folder (such as /tmp) may hold the next folder when that one is this
// user's own. Nobody else can then rename, remove or replace the folder or what the program
// puts in it. Each step is opened without following a link (O_NOFOLLOW) and checked on what
// was opened (fstat), so a link swapped in while the check runs finds nothing to follow; a
// folder on the way need only be passable, not readable (as /home with mode 0711 is). A
// symbolic link on the way (a folder kept on another disk) is followed when this user or root
// made it, in a folder that passed; a link of anybody else is refused, since that user could
// point it elsewhere at any time. With create, missing folders are made (mode 0700) on the way.
// A refusal names the folder, its owner and its mode and says how to put it right, with errno
// EACCES (or the cause when a folder cannot be examined). Thread-safe.
FileResult OpenOwnFolder(const QString& path, FolderOthers others, bool create, FolderHandle* out);

// Opens the folder that holds the file at filePath (relative to the current folder when not
// absolute) for a file of this user's own there, such as a log: the folder and every folder
// above it pass the checks OpenOwnFolder makes of the folders on the way (root's or this
// user's, nobody else may write them, a root-owned sticky folder such as /tmp holds only what
// is this user's own), so nobody else can rename or replace the file or a folder above it;
// whether the file itself is this user's is for the caller to check on what it opens. The
// folder goes to *out and the file's name to *name (both left as they were on failure); a
// folder this user may only pass through, not read, is handed over for opening its entries only
// (it cannot be listed or flushed). With create, missing folders are made (mode 0700).
// Failures as for OpenOwnFolder. Thread-safe.
FileResult OpenFolderOfOwnFile(const QString& filePath, bool create, FolderHandle* out,
                               QString* name);

// OpenOwnFolder without creating anything, for a folder only to be checked. Thread-safe.
FileResult CheckOwnFolder(const QString& path, FolderOthers others);

// Makes the server's working folder ready before anything is written into it: opens it with
// OpenOwnFolder(MayNotWrite), creating it and its missing parents when missing. An existing
// folder that group or others may still list or enter (0755, as earlier versions made it) is
// narrowed to 0700 (on the descriptor), so the files it holds are for the server's user alone;
// then *narrowed (when given) says so, else it is left empty. The opened folder goes to
// *folder (when given): what the server writes goes below it. Failures as for OpenOwnFolder.
// Thread-safe.
FileResult PrepareServerWorkingFolder(const QString& path, QString* narrowed = nullptr,
                                      FolderHandle* folder = nullptr);

// Log files of this program's user: opened for appending without following a link, and used
// only when what was opened is a regular file of this user's with no second name (a hard link
// could make it another file of this user's, such as one of root's own). A log holds what the
// program was told and did, for its user alone: the file is made 0600, and one found with a
// wider mode is narrowed to it.
//
// Free functions; thread-safe. The descriptor returned is the caller's to close.
#pragma once

#include <QString>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/FolderHandle.h"

// Opens the log file `name` (one plain name) of folder for appending, creating it when missing.
// On success *fd is the descriptor (close-on-exec, blocking writes); on failure *fd is -1 and
// the error names the file, what was found there and why it is not used.
FileResult OpenLogFileIn(const FolderHandle& folder, const QString& name, int* fd);

// The same for the log file at path: the folders to it are checked first, as
// OpenFolderOfOwnFile checks them (made, mode 0700, when missing and createFolders is set).
FileResult OpenLogFile(const QString& path, bool createFolders, int* fd);

// Appends bytes to the log file at path, opened as OpenLogFile opens it (its folders must
// exist) and closed again, so the file may be read or removed between calls. Fails only when
// the file is not opened (the error says why); a write that fails part-way (a full disk) leaves
// the rest of the bytes out.
FileResult AppendToLogFile(const QString& path, const QByteArray& bytes);

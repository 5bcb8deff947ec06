// The write steps AtomicWrite and GroupCommit share (private to NetUtils). Every step works
// below an opened folder by entry name and never follows a link in an entry's place.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <cstddef>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/FolderHandle.h"
#include "NetUtils/StagedFile.h"

namespace filesteps {

QString ErrnoText(int err);
// 0666 minus the process umask.
mode_t NewFileMode();
// The mode a replacement of the entry `name` of folder gets: the existing file's less what the
// umask takes away, else (nothing there, or a link) NewFileMode().
mode_t ModeFor(const FolderHandle& folder, const QString& name);
// write(2), or the test seam set with SetAtomicWriteSyscallForTesting.
ssize_t WriteSome(int fd, const void* buffer, std::size_t count);
// Takes the staged file over with the mode its target gets (*temp names it now); a failed
// file (or mode) is the failure returned, and nothing is left behind.
FileResult Adopt(StagedFile file, mode_t mode, StagedFile::Temporary* temp);
// Writes the bytes to a new temporary file in folder (named after forName) and closes it;
// flushed to the disk only when sync is set. On success *temp names the file; on failure
// nothing is left behind and the error names the failed step.
FileResult WriteTemporary(const FolderHandle& folder, const QString& forName, mode_t mode,
                          const char* data, std::size_t size, bool sync,
                          StagedFile::Temporary* temp);
// The written file opened again by its name in folder, never through a link and never waiting
// (O_NONBLOCK: a FIFO put there must not hold the caller). -1 with errno set when it cannot be;
// ESTALE when what is at the name now is not the file that was written (file: its device and
// inode), which a user who may write the folder (a member of a render bin's group) can put
// there: nothing else is then given a mode, flushed, read or written in the file's stead.
int OpenWritten(const FolderHandle& folder, const QByteArray& name,
                const FolderHandle::Identity& file, int flags);
// The words for an error of OpenWritten (ESTALE: something else took the file's place).
QString WrittenErrorText(int err);
// Removes the temporary file (when there is one) and forgets it.
void DropTemporary(StagedFile::Temporary* temp);
// Starts writing the file's data to the disk without waiting (sync_file_range); a hint only.
void StartWriteback(const StagedFile::Temporary& temp);
// fdatasync of the temporary file.
FileResult FlushFile(const StagedFile::Temporary& temp);

}  // namespace filesteps

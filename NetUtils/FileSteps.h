// The steps AtomicWrite and GroupCommit share (private to NetUtils).
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <cstddef>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/StagedFile.h"

namespace filesteps {

QString ErrnoText(int err);
// 0666 minus the process umask.
mode_t NewFileMode();
// The mode a replacement of target gets: the existing file's less what the umask takes away,
// else NewFileMode().
mode_t ModeFor(const QByteArray& target);
// write(2), or the test seam set with SetAtomicWriteSyscallForTesting.
ssize_t WriteSome(int fd, const void* buffer, std::size_t count);
// chmod of the file at path.
FileResult SetMode(const QByteArray& path, mode_t mode);
// Takes the staged file over with the mode its target gets (*temp names it now); a failed
// file (or mode) is the failure returned, and nothing is left behind.
FileResult Adopt(StagedFile file, mode_t mode, QByteArray* temp);
// Writes the bytes to a new temporary file in folder (named after forName) and closes it;
// flushed to the disk only when sync is set. On success *temp names the file; on failure
// nothing is left behind and the error names the failed step.
FileResult WriteTemporary(const QString& folder, const QString& forName, mode_t mode,
                          const char* data, std::size_t size, bool sync, QByteArray* temp);
// Starts writing the file's data to the disk without waiting (sync_file_range); a hint only.
void StartWriteback(const QByteArray& path);
// fdatasync of the file at path.
FileResult FlushFile(const QByteArray& path);
// fsync of the folder (file systems that refuse folder syncs count as done).
FileResult FlushFolder(const QString& folder);

}  // namespace filesteps

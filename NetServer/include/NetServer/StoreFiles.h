// File utilities of the session store and the render bin.
//
// Data files hold exactly the bytes a command delivered (no header, no encoding). Writes go
// through AtomicWrite, so a failed or interrupted write leaves the previous file readable.
// Folder removal never follows symbolic links: a link inside a session folder is removed as a
// link, and whatever it points to stays untouched. The forms that name a file by an opened
// folder and an entry name (FolderHandle) never follow a link in the entry's place: the store
// uses them below its working folder's descriptor. The path forms open the file as open(2)
// finds it. All functions are thread-safe and take no server lock.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/FolderHandle.h"

// Size of the file; 0 when it does not exist or cannot be read.
std::size_t FileSizeOf(const QString& path);
// The same for a regular file at the entry (a link there counts as no file).
std::size_t FileSizeOf(const FolderHandle& folder, const QString& name);

// Reads a data file whole into *buffer (cleared first); true when read. False, with an empty
// buffer, when nothing is at the path (*refusal, when given, is then empty) and when what is
// there cannot be read as a regular file of at most one packet's payload: *refusal says why (a
// folder, FIFO, device, loop of symbolic links, link to nothing, a file past the cap, a read
// error).
bool ReadPayloadFile(const QString& path, QByteArray* buffer, QString* refusal);
// The same for the entry of folder; a link in its place is refused, never followed.
bool ReadPayloadFile(const FolderHandle& folder, const QString& name, QByteArray* buffer,
                     QString* refusal);

// ReadPayloadFile without the reason: the file's size, 0 when it was not read.
std::size_t ReadWholeFile(const QString& path, QByteArray* buffer);

// Reads at most capacity bytes of the file into buffer; returns the number read (0 when the
// file cannot be read). With a null buffer returns the file's size instead.
std::size_t ReadWholeFile(const QString& path, void* buffer, std::size_t capacity);
// The same for the entry of folder (a link there reads as nothing).
std::size_t ReadWholeFile(const FolderHandle& folder, const QString& name, void* buffer,
                          std::size_t capacity);

// Replaces (or creates) the file with exactly size bytes (an empty file for size 0).
FileResult WriteWholeFile(const QString& path, const void* data, std::size_t size);

// Removes the folder and everything in it without following symbolic links. True on success
// and when the folder does not exist; stops at the first entry it cannot remove (entries
// removed so far stay removed). A path that is itself a symbolic link is refused.
bool RemoveFolder(const QString& path);
// The same for the entry `name` of parent, a folder opened without following a link.
bool RemoveFolder(const FolderHandle& parent, const QString& name);
// Removes whatever is at the entry `name` of parent without following a link: a file or a link
// itself, a folder with everything in it. True when nothing is left there (also when nothing
// was).
bool RemoveEntry(const FolderHandle& parent, const QString& name);

// True when name is usable as one path component inside a folder: not empty, not "." or "..",
// no "/" or "\", no control or bidirectional control character (see NameCharacters.h; a NUL
// is one, so no name is cut short at it). Otherwise *problem (when given) says what is wrong.
bool IsSafeFileName(const QString& name, QString* problem = nullptr);

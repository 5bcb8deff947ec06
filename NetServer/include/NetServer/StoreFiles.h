// File utilities of the session store and the render bin.
//
// Data files hold exactly the bytes a command delivered (no header, no encoding). Writes go
// through AtomicWrite, so a failed or interrupted write leaves the previous file readable.
// Folder removal never follows symbolic links: a link inside a session folder is removed as a
// link, and whatever it points to stays untouched. All functions are thread-safe and take no
// server lock.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

#include "NetUtils/AtomicWrite.h"

// Size of the file; 0 when it does not exist or cannot be read.
std::size_t FileSizeOf(const QString& path);

// Reads a data file whole into *buffer (cleared first); true when read. False, with an empty
// buffer, when nothing is at the path (*refusal, when given, is then empty) and when what is
// there cannot be read as a regular file of at most one packet's payload: *refusal says why (a
// folder, FIFO, device, loop of symbolic links, link to nothing, a file past the cap, a read
// error).
bool ReadPayloadFile(const QString& path, QByteArray* buffer, QString* refusal);

// ReadPayloadFile without the reason: the file's size, 0 when it was not read.
std::size_t ReadWholeFile(const QString& path, QByteArray* buffer);

// Reads at most capacity bytes of the file into buffer; returns the number read (0 when the
// file cannot be read). With a null buffer returns the file's size instead.
std::size_t ReadWholeFile(const QString& path, void* buffer, std::size_t capacity);

// Replaces (or creates) the file with exactly size bytes (an empty file for size 0).
FileResult WriteWholeFile(const QString& path, const void* data, std::size_t size);

// Removes the folder and everything in it without following symbolic links. True on success
// and when the folder does not exist; stops at the first entry it cannot remove (entries
// removed so far stay removed). A path that is itself a symbolic link is refused.
bool RemoveFolder(const QString& path);

// True when name is usable as one path component inside a folder: not empty, not "." or "..",
// no "/" or "\", no control or bidirectional control character (see NameCharacters.h; a NUL
// is one, so no name is cut short at it). Otherwise *problem (when given) says what is wrong.
bool IsSafeFileName(const QString& name, QString* problem = nullptr);

// ReadRegularFile: reading a whole file of the working folder that anyone with access to the
// folder may have replaced (the server's documents, its data files).
//
// Only a regular file of at most maxBytes is read; a symbolic link counts as what it points
// to. Anything else (a folder, a FIFO, a device such as /dev/zero, a socket, a loop of
// symbolic links, a file past the cap) is refused without reading any of it and without
// waiting: the file is opened non-blocking, so a FIFO nobody writes cannot stall the caller,
// and its type and size are taken from the open descriptor. A file that grows past the cap while it
// is read is refused too, so the memory a read takes is bounded by the cap.
//
// The form that names the file by an opened folder and an entry name never follows a link in
// the entry's place: a link there is refused like a FIFO (what it leads to is never opened),
// so a link put into a folder of the server's cannot hand it another user's or root's file.
// The path form follows links, as open(2) does. Thread-safe; takes no lock.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class FolderHandle;

struct FileRead {
    enum class Outcome {
        Read,        // the bytes hold the whole file
        Missing,     // nothing at the path
        NotRegular,  // a folder, FIFO, device, socket or a loop of symbolic links
        TooLarge,    // more than the cap
        Failed,      // could not be opened or read (permissions, I/O error, a link to nothing)
    };
    // (NotRegular also covers a symbolic link where the folder form finds the entry.)
    Outcome outcome = Outcome::Failed;
    QString error;  // what failed, naming the path; empty when read

    explicit operator bool() const { return outcome == Outcome::Read; }
    // Never readable as the caller's file, whatever is retried: a document in its place is
    // set aside rather than overwritten or read again.
    bool Refused() const { return outcome == Outcome::NotRegular || outcome == Outcome::TooLarge; }
};

// Reads the file at path whole into *bytes (cleared first; left empty unless read).
FileRead ReadRegularFile(const QString& path, qint64 maxBytes, QByteArray* bytes);
// The same for the entry `name` of folder, a link in its place not followed.
FileRead ReadRegularFile(const FolderHandle& folder, const QString& name, qint64 maxBytes,
                         QByteArray* bytes);

// Opens the entry `name` of folder for reading with the checks of ReadRegularFile (a link in
// its place is not followed; only a regular file of at most maxBytes passes) without reading
// it: for a caller that reads or sends it a piece at a time. Returns the descriptor (the
// caller's to close; O_NONBLOCK is set, which a regular file ignores) with *size set, or -1
// with *outcome saying why. *outcome is Read when the file was opened.
int OpenRegularFile(const FolderHandle& folder, const QString& name, qint64 maxBytes,
                    FileRead* outcome, qint64* size);

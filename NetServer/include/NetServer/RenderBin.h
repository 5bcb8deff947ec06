// RenderBin: the folder into which the server copies every result picture, grouped in
// sub-folders named after each task's destination folder, under the file name the client
// asked for ("name (2).ext", "name (3).ext", ... when it is taken).
//
// Names come from the network, so Store accepts only plain names (no separators, ".", "..",
// control or bidirectional control characters) and writes only inside the bin; anything else is
// refused with an LM_WARNING record that says why (a character as
// "<U+202E>"). A new picture never replaces an existing file: the free name is claimed
// atomically together with the complete content, so concurrent stores (or other programs
// writing into the bin) cannot collide. Disk failures give an LM_ERROR record and a
// failed result. Owned by the session store. Thread-safe (an internal leaf lock guards the
// folder members and the name numbers; no lock is held during file I/O).
//
// The bin must belong to the server's user and nobody outside the owner's group may write
// into it (a team may share it through its group), and every folder on the way to it belongs
// to root or to that user and nobody else may write it (a root-owned sticky folder such as
// /tmp may hold only the user's own). That whole way is checked when a folder is set as the
// bin (SetPath) and again at its first use, when the bin (made 0700 when missing) is opened
// once: every result is then written below that open folder, whatever is put at its name
// later. A sub-folder is opened below it without following a link (a link where a sub-folder
// belongs is refused), and the picture is made there as a temporary file and given its free
// name in that folder (StagedFile and GroupCommit's CreateNew, below the sub-folder's
// descriptor), never through a path, so a member of the bin's group
// who swaps sub-folders and links cannot make the server write anywhere else. A bin that
// fails its check, or a refused sub-folder, gets nothing written: the result stays in the
// session store only, and an LM_ERROR record says what was refused and why.
//
// Free names without trial and error: the first time a name is taken in a folder, the folder
// is read once and the highest number of every name in it remembered; later stores start at
// the next number (so a name with numbered copies goes on after them even when the name itself
// is free). Numbers freed by deleting files are not used again while the server runs.
// A name another program took in the meantime is only a hint gone stale: the atomic claim
// refuses it and the next number is tried.
#pragma once

#include <sys/types.h>

#include <QHash>
#include <QMutex>
#include <QPair>
#include <QString>
#include <cstddef>
#include <functional>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/FolderHandle.h"

class FolderHandle;
class StagedFile;

class RenderBin {
public:
    // The bin folder is the server settings' render-bin folder when that is not empty, else
    // DefaultFolder().
    RenderBin();
    // The bin folder is configuredFolder when not empty, else DefaultFolder().
    explicit RenderBin(const QString& configuredFolder);
    virtual ~RenderBin();
    RenderBin(const RenderBin&) = delete;
    RenderBin& operator=(const RenderBin&) = delete;

    // The user's pictures folder (~/Pictures when the system names none) + "/RenderBin".
    static QString DefaultFolder();

    QString Path() const;
    // Later stores go to the new folder; pictures already stored stay where they are. The way
    // to the folder is checked first: a folder that fails is not taken (the bin stays as it
    // was) and the failure says why; a missing folder is taken, and made at its first use.
    FileResult SetPath(const QString& path);
    // Checks the way to the bin folder as SetPath does (the bin read from the settings at
    // start); a failure is logged at LM_ERROR and returned. A missing bin passes.
    FileResult CheckPath();
    // The folder of the latest Store call (bin folder plus sub-folder); empty before it.
    QString CurrentFolder() const;

    // Stores a copy of the bytes as fileName in the sub-folder of the bin (directly in the bin
    // when subFolder is empty), creating missing folders (0700). On success *storedPath (when
    // given) receives the full path of the new file.
    FileResult Store(const QString& subFolder, const QString& fileName, const void* data,
                     std::size_t size, QString* storedPath = nullptr);
    // The same with the bytes read from an open file (from its start; it stays open), copied
    // by the kernel without passing through memory here.
    FileResult StoreCopy(const QString& subFolder, const QString& fileName, int sourceFd,
                         QString* storedPath = nullptr);

    // The first variant of name that does not exist in the folder of the latest Store call:
    // name itself, then NumberedName(name, 2), 3, ... (a hint only: Store claims names
    // atomically and starts after the highest number it knows of).
    QString UniqueFileName(const QString& name) const;

    // base + " (" + n + ")" + "." + extension, the extension being the text after the last
    // dot (archive.tar.gz -> "archive.tar (2).gz", image -> "image (2)"); n <= 1 gives name.
    static QString NumberedName(const QString& name, int n);

    // The numbered-name family a file name belongs to and its number: "a (3).png" gives
    // ("a.png", 3); a name without a counter gives (itself, 1) only.
    static bool ParseNumberedName(const QString& fileName, QString* name, int* number);

private:
    // Store with the new file staged by fill in the target folder (forName: the name it is for).
    using Filler = std::function<StagedFile(const FolderHandle& folder, const QString& forName)>;
    FileResult StoreFilled(const QString& subFolder, const QString& fileName, const Filler& fill,
                           QString* storedPath);

    // A folder as the file system knows it (device, inode): a folder made anew under the same
    // name is another folder.
    using FolderId = QPair<quint64, quint64>;
    // Next number to try for each name of one folder, as far as this bin knows it.
    struct FolderNumbers {
        // A file known to be there (the latest one stored or found taken): when it is gone,
        // the folder was emptied and is read again.
        QString witness;
        QHash<QString, int> next;
    };

    // The bin folder, opened for its first use after the whole way to it passed (a missing
    // bin is made); the folder opened before when it is still the bin and unchanged.
    FileResult OpenBin(const QString& bin, FolderHandle* out);
    // The folder the picture goes to: the bin, or its sub-folder opened (made when missing)
    // without following a link.
    FileResult OpenTarget(const FolderHandle& bin, const QString& subFolder, FolderHandle* out);

    // The number the first attempt for fileName in folder uses (1: the name itself).
    int FirstNumber(const FolderHandle& folder, const QString& fileName);
    // After `taken` was refused as taken: the number to try next (reads the folder once).
    int NumberAfterTaken(const FolderHandle& folder, const QString& fileName, int taken);
    void RememberUsed(const FolderHandle& folder, const QString& fileName, int used);
    static FolderId IdOf(const FolderHandle& folder);

    mutable QMutex m_lock;  // leaf lock: guards every member below
    QString path;
    QString currentFolder;
    FolderHandle m_current;  // the folder of the latest Store call
    FolderHandle m_bin;      // the bin folder opened at its first use; closed when none is
    QString m_binPath;       // the bin path m_bin was opened for
    mode_t m_binMode = 0;    // m_bin's owner and mode when it passed its check
    uid_t m_binOwner = 0;
    QHash<FolderId, FolderNumbers> m_numbers;
};

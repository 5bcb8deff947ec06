// RenderBin: the folder into which the server copies every result picture, grouped in
// sub-folders named after each task's destination folder, under the file name the client
// asked for ("name (2).ext", "name (3).ext", ... when it is taken).
//
// Names come from the network, so Store accepts only plain names (no separators, ".", "..",
// control or bidirectional control characters) and writes only to paths that resolve inside
// the bin; anything else is refused with an LM_WARNING record that says why (a character as
// "<U+202E>"). A new picture never replaces an existing file: the free name is claimed
// atomically together with the complete content, so concurrent stores (or other programs
// writing into the bin) cannot collide. Disk failures give an LM_ERROR record and a
// failed result. Owned by the session store. Thread-safe (an internal leaf lock guards the
// folder members and the name numbers; no lock is held during file I/O).
//
// The bin must belong to the server's user and nobody outside the owner's group may write
// into it (a team may share it through its group; others could rename or replace folders in
// it under the server's writes). That is checked the first time a folder is used as the bin
// (a missing bin is made, 0700): a bin that fails gets nothing written into it, and each
// result's copy fails with an LM_ERROR record naming the folder, its owner and its mode.
//
// Free names without trial and error: the first time a name is taken in a folder, the folder
// is read once and the highest number of every name in it remembered; later stores start at
// the next number (so a name with numbered copies goes on after them even when the name itself
// is free). Numbers freed by deleting files are not used again while the server runs.
// A name another program took in the meantime is only a hint gone stale: the atomic claim
// refuses it and the next number is tried.
#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <cstddef>
#include <functional>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/StagedFile.h"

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
    // Later stores go to the new folder; pictures already stored stay where they are.
    void SetPath(const QString& path);
    // The folder of the latest Store call (bin folder plus sub-folder); empty before it.
    QString CurrentFolder() const;

    // Stores a copy of the bytes as fileName in the sub-folder of the bin (directly in the bin
    // when subFolder is empty), creating missing folders. On success *storedPath (when given)
    // receives the full path of the new file.
    FileResult Store(const QString& subFolder, const QString& fileName, const void* data,
                     std::size_t size, QString* storedPath = nullptr);
    // The same with the bytes read from an open file (from its start; it stays open), copied
    // by the kernel without passing through memory here.
    FileResult StoreCopy(const QString& subFolder, const QString& fileName, int sourceFd,
                         QString* storedPath = nullptr);

    // The first variant of name that does not exist in CurrentFolder(): name itself, then
    // NumberedName(name, 2), 3, ... (a hint only: Store claims names atomically and starts
    // after the highest number it knows of).
    QString UniqueFileName(const QString& name) const;

    // base + " (" + n + ")" + "." + extension, the extension being the text after the last
    // dot (archive.tar.gz -> "archive.tar (2).gz", image -> "image (2)"); n <= 1 gives name.
    static QString NumberedName(const QString& name, int n);

    // The numbered-name family a file name belongs to and its number: "a (3).png" gives
    // ("a.png", 3); a name without a counter gives (itself, 1) only.
    static bool ParseNumberedName(const QString& fileName, QString* name, int* number);

private:
    // Store with the bytes staged by stage (in the given folder, named after the given name).
    using Stager = std::function<StagedFile(const QString& folder, const QString& forName)>;
    FileResult StoreStaged(const QString& subFolder, const QString& fileName, const Stager& stage,
                           QString* storedPath);

    // Next number to try for each name of one folder, as far as this bin knows it.
    struct FolderNumbers {
        // A file known to be there (the latest one stored or found taken): when it is gone,
        // the folder was emptied or made anew and is read again.
        QString witness;
        QHash<QString, int> next;
    };

    // Makes the bin folder when missing and checks it the first time it is used (see above).
    FileResult UsableBin(const QString& bin);

    // The number the first attempt for fileName in folder uses (1: the name itself).
    int FirstNumber(const QString& folder, const QString& fileName);
    // After `taken` was refused as taken: the number to try next (reads the folder once).
    int NumberAfterTaken(const QString& folder, const QString& fileName, int taken);
    void RememberUsed(const QString& folder, const QString& fileName, int used);

    mutable QMutex m_lock;  // leaf lock: guards path, currentFolder, m_checkedBin and m_numbers
    QString path;
    QString currentFolder;
    QString m_checkedBin;  // the bin folder that passed its check; empty before one did
    QHash<QString, FolderNumbers> m_numbers;  // by folder path
};

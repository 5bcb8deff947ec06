// FileRemovals: files and folders the session store let go of while the server lock was held,
// removed once it is released.
//
// Destroying thousands of tasks or a session with thousands of results costs one unlink per
// file; done under the server lock it held up the scheduler, the queue saver and every
// connection that needed the lock for as long as the disk took. The store's destroy operations
// only forget their records under the lock and add the files here (a session folder is renamed
// aside first, so a session created again under the same id starts empty); the operation that
// took the lock calls RemoveAll after releasing it.
//
// Each file or folder is named by the opened folder it lies in and its entry name there, so it
// is removed from that folder whatever is put at the folder's name meanwhile. Removal never
// follows symbolic links (a link standing in a folder's place is removed as a link); a failure
// is logged at LM_ERROR with the ids and the path, and the rest is still removed. One owner,
// one thread: usually a local of the operation.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "NetUtils/FolderHandle.h"
#include "fhnr/Uuid.h"

class FileRemovals {
public:
    FileRemovals() = default;
    FileRemovals(const FileRemovals&) = delete;
    FileRemovals& operator=(const FileRemovals&) = delete;
    FileRemovals(FileRemovals&&) = default;
    FileRemovals& operator=(FileRemovals&&) = default;

    // A task's data file, the entry `name` of folder (a missing file is no error).
    void AddFile(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, const FolderHandle& folder,
                 const QString& name);
    // The folder at the entry `name` of parent and everything in it, or a link standing in its
    // place (the link only).
    void AddFolder(const fhnr::Uuid& sessionID, const FolderHandle& parent, const QString& name);
    bool IsEmpty() const { return m_entries.empty(); }

    // Call without the server lock. Removes everything added, in order, and empties the list.
    void RemoveAll();

    // Test seam: runs on the removing thread before each removal, with its path; null: none.
    static void SetRemovalHookForTesting(std::function<void(const QString& path)> hook);

private:
    struct Entry {
        fhnr::Uuid sessionID;
        fhnr::Uuid taskID;
        FolderHandle parent;
        QString name;
        bool folder = false;
    };
    static void Remove(const Entry& entry);

    std::vector<Entry> m_entries;
};

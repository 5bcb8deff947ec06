/*
 * Queues task files and session folders for deletion and removes them from disk in one later step.
 * Adding only records the parent folder's handle and a name; RemoveAll then works through the
 * entries in the order they were added. An entry that cannot be removed is logged and does not
 * stop the rest. A hook shared by the whole process, if set, sees each path just before its
 * removal.
 */
#include "NetServer/FileRemovals.h"

#include <ace/Log_Priority.h>

#include <mutex>

#include "NetServer/ServerLog.h"
#include "NetServer/StoreFiles.h"

namespace {

const QString kSource = QStringLiteral("SessionsManager");

std::mutex g_hookMutex;
std::function<void(const QString&)> g_removalHook;  // guarded by g_hookMutex

void RunRemovalHook(const QString& path) {
    std::function<void(const QString&)> hook;
    {
        // The hook is copied under the lock and called after its release, so it may itself replace
        // the hook without deadlock.
        std::lock_guard<std::mutex> guard(g_hookMutex);
        hook = g_removalHook;
    }
    if (hook) hook(path);
}

}  // namespace

void FileRemovals::SetRemovalHookForTesting(std::function<void(const QString& path)> hook) {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    g_removalHook = std::move(hook);
}

void FileRemovals::AddFile(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                           const FolderHandle& folder, const QString& name) {
    m_entries.push_back({sessionID, taskID, folder, name, false});
}

void FileRemovals::AddFolder(const fhnr::Uuid& sessionID, const FolderHandle& parent,
                             const QString& name) {
    m_entries.push_back({sessionID, fhnr::Uuid(), parent, name, true});
}

void FileRemovals::RemoveAll() {
    std::vector<Entry> entries;
    // Takes the entries out first: a second call repeats nothing, and a failed removal is not
    // retried.
    entries.swap(m_entries);
    for (const Entry& entry : entries) Remove(entry);
}

void FileRemovals::Remove(const Entry& entry) {
    const QString path = entry.parent.PathOf(entry.name);
    RunRemovalHook(path);
    if (!entry.folder) {
        const FileResult removed = entry.parent.Remove(entry.name);
        if (removed) return;
        LogTaskMessage(LM_ERROR, kSource, entry.sessionID, entry.taskID,
                       QStringLiteral("Task data %1 not removed: %2").arg(path, removed.error));
        return;
    }
    // A link in place of a session folder goes as a link, never what it points to.
    if (RemoveEntry(entry.parent, entry.name)) return;
    LogTaskMessage(LM_ERROR, kSource, entry.sessionID, fhnr::Uuid(),
                   QStringLiteral("Session folder %1 not completely removed").arg(path));
}

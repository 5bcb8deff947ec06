// The worker's workspace: one folder per session, named after the session id, holding the
// session's textures, temporary files and the partial pictures of its tasks.
//
// A worker is killed when its session is released, so nothing of its own clean-up runs; the
// next worker (and every session start) sweeps what earlier sessions left. Each session
// folder has a lock file beside it ("<session id>.lock", QLockFile) held by the worker whose
// session it is, so a sweep removes only folders whose worker is gone, never those of another
// worker still running on the same workspace. A sweep looks only at entries directly in the
// workspace whose names are session ids; it never follows a link (a link is removed as a link,
// its target left alone) and never touches anything outside the workspace.
// Thread-safety: none needed; the worker's command thread calls these.
#pragma once

#include <QString>
#include <memory>

class QLockFile;

namespace noderenderer {

// True when name is a session folder's name (the text of a session id).
bool IsSessionFolderName(const QString& name);

// Holds a session folder's lock: no sweep removes the folder while the lock is held.
// Null when the lock is held by a live worker already.
std::unique_ptr<QLockFile> LockSessionFolder(const QString& workspace, const QString& sessionName);

// Removes every session folder of the workspace (and its lock file) that is not locked by a
// live worker, except keepSessionName. Returns how many folders it removed.
int SweepWorkspace(const QString& workspace, const QString& keepSessionName = QString());

// Removes the folder and everything below it without following links. False when something
// could not be removed.
bool RemoveTree(const QString& folder);

}  // namespace noderenderer

// Another user of this machine, for tests of what one user may do to another's programs.
//
// Switching users needs root: tests that use these check RunningAsRoot() and skip otherwise.
// A socket keeps the user that created it (the kernel's socket table and SO_PEERCRED name
// that user), so a child process switches to the other user, creates the socket and hands it
// back; the test then speaks through it as that user would.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>

namespace farmtest {

// "nobody": a user that owns nothing of the test's, and a second one beside it.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;
constexpr uid_t kThirdUid = 65533;

bool RunningAsRoot();

// Switches this process (a forked child: it cannot switch back) to uid and gid with no
// supplementary groups; false when it could not.
bool BecomeUser(uid_t uid, gid_t gid);

// Runs make() in a child process switched to uid and gid (no supplementary groups) and returns
// the descriptor it made, now this process's; -1 when the child could not switch users or
// make() returned -1. make runs in a forked copy of a process that may have threads: only
// system calls belong there (socket, bind, listen, connect).
int DescriptorMadeAs(uid_t uid, gid_t gid, const std::function<int()>& make);

// A TCP socket created by uid and connected to 127.0.0.1:port; -1 on failure.
int ConnectedSocketOf(uid_t uid, gid_t gid, std::uint16_t port);

// A Unix socket created by uid, bound to name in the abstract name space and listening; -1
// when the name is taken. name must fit a socket address (at most 107 bytes).
int AbstractListenerOf(uid_t uid, gid_t gid, const QByteArray& name);

// Makes path a folder (with its missing parents) with exactly the mode, owned by owner (with
// group kOtherGid) unless owner is this process's user; false when a step fails. Another
// owner needs root.
bool MakeFolderOf(uid_t owner, const QString& path, mode_t mode);

// Writes path as a file holding bytes with exactly the mode, owned by owner (group kOtherGid)
// unless owner is this process's user; false when a step fails. Another owner needs root.
bool MakeFileOf(uid_t owner, const QString& path, const QByteArray& bytes, mode_t mode);

// What the file at path holds (empty when it cannot be read), and its permission bits (0 when
// nothing is there; a link's own, not followed).
QByteArray FileBytes(const QString& path);
mode_t ModeOf(const QString& path);

// Runs fn in a child process switched to uid and gid and waits for it; true when the child
// could switch and fn returned true. As for DescriptorMadeAs, only system calls belong in fn
// (mkdir, symlink, rename on paths prepared before).
bool RunAs(uid_t uid, gid_t gid, const std::function<bool()>& fn);

// A child process switched to uid and gid that runs fn again and again (a loop of renames or
// links another user keeps up) until the object goes, which kills and reaps it. fn as above.
class LoopAs {
public:
    LoopAs(uid_t uid, gid_t gid, const std::function<void()>& fn);
    ~LoopAs();
    LoopAs(const LoopAs&) = delete;
    LoopAs& operator=(const LoopAs&) = delete;

private:
    pid_t m_pid = -1;
};

}  // namespace farmtest

// Finds running programs by scanning /proc: the Linux form of enumerating processes and their
// module names. Only the current user's processes count (on a shared machine another user's
// server is not ours to connect to or stop); zombies (state Z) and processes that vanish
// during the scan are skipped.
// Stateless and thread-safe. procRoot is a seam: tests point it at a fake /proc tree.
#pragma once

#include <sys/types.h>

#include <QList>
#include <QString>
#include <QStringList>

namespace platform {

// The base name of the program a process runs: the target of /proc/<pid>/exe (without a
// " (deleted)" suffix), or, when that cannot be read (another user's process), the base name of
// argv[0] from /proc/<pid>/cmdline. Empty when neither can be read.
QString ProcessExecutableName(pid_t pid, const QString& procRoot = QStringLiteral("/proc"));

// The full path /proc/<pid>/exe points at, without a " (deleted)" suffix; empty when unreadable.
QString ProcessExecutablePath(pid_t pid, const QString& procRoot = QStringLiteral("/proc"));

// The real user id of the process ("Uid:" of /proc/<pid>/status, else the owner of its
// /proc folder); false when the process is gone.
bool ProcessOwner(pid_t pid, uid_t* uid, const QString& procRoot = QStringLiteral("/proc"));

// The arguments the process was started with, its program first, from /proc/<pid>/cmdline
// (arguments are separated by NULs; an empty argument stays an empty string). False when the
// process is gone, or has no command line to show (a zombie, a kernel thread).
bool ProcessCommandLine(pid_t pid, QStringList* arguments,
                        const QString& procRoot = QStringLiteral("/proc"));

// True when the process exists and is not a zombie.
bool IsProcessAlive(pid_t pid, const QString& procRoot = QStringLiteral("/proc"));

// Every live process of the current user whose executable base name equals exeName exactly
// (case-sensitive).
QList<pid_t> FindProcesses(const QString& exeName,
                           const QString& procRoot = QStringLiteral("/proc"));

// True when at least one live process of the current user runs a program named exeName.
bool IsProcessRunning(const QString& exeName, const QString& procRoot = QStringLiteral("/proc"));

}  // namespace platform

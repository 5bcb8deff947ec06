// Finds running programs by scanning /proc: the Linux form of enumerating processes and their
// module names. Only the current user's processes count (on a shared machine another user's
// server is not ours to connect to or stop); zombies (state Z) and processes that vanish
// during the scan are skipped.
// Stateless and thread-safe. procRoot is a seam: tests point it at a fake /proc tree.
#pragma once

#include <sys/types.h>

#include <QList>
#include <QProcessEnvironment>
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

// How a running process was started: what it takes to start the same program the same way.
struct ProcessStart {
    QStringList commandLine;  // its program first; empty when it cannot be read
    // The program file that runs (/proc/<pid>/exe); empty when it cannot be read or has been
    // removed or replaced since (the link then ends in " (deleted)").
    QString executable;
    // Its current working directory (/proc/<pid>/cwd); empty when it cannot be read or the
    // folder has been removed.
    QString workingDirectory;
    // Its environment as it was at its start (/proc/<pid>/environ), and whether it could be
    // read (a process may well have an empty one).
    QProcessEnvironment environment;
    bool environmentRead = false;
};

// Reads how the process was started, when it is one of the calling user's (its real user id
// is getuid()): another user's process is not ours to copy, and its environment may hold that
// user's secrets. Everything is read through one open descriptor of /proc/<pid>, so every piece
// comes from the same process even when it ends and its id is used again meanwhile (the reads
// then fail). False, with *start left empty, for another user's process or one that is gone.
bool ReadProcessStart(pid_t pid, ProcessStart* start,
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

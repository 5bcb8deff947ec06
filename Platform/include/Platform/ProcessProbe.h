// Finds running programs by scanning /proc: the Linux form of enumerating processes and their
// module names. Zombies (state Z) and processes that vanish during the scan are skipped.
// Stateless and thread-safe. procRoot is a seam: tests point it at a fake /proc tree.
#pragma once

#include <sys/types.h>

#include <QList>
#include <QString>

namespace platform {

// The base name of the program a process runs: the target of /proc/<pid>/exe (without a
// " (deleted)" suffix), or, when that cannot be read (another user's process), the base name of
// argv[0] from /proc/<pid>/cmdline. Empty when neither can be read.
QString ProcessExecutableName(pid_t pid, const QString& procRoot = QStringLiteral("/proc"));

// The full path /proc/<pid>/exe points at, without a " (deleted)" suffix; empty when unreadable.
QString ProcessExecutablePath(pid_t pid, const QString& procRoot = QStringLiteral("/proc"));

// True when the process exists and is not a zombie.
bool IsProcessAlive(pid_t pid, const QString& procRoot = QStringLiteral("/proc"));

// Every live process whose executable base name equals exeName exactly (case-sensitive).
QList<pid_t> FindProcesses(const QString& exeName,
                           const QString& procRoot = QStringLiteral("/proc"));

// True when at least one live process runs a program named exeName.
bool IsProcessRunning(const QString& exeName, const QString& procRoot = QStringLiteral("/proc"));

}  // namespace platform

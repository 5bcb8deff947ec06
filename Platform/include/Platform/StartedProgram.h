// A program this process started and watches until it ends: whether it has ended yet, how
// (exit code or signal), and what it said on its standard error. The starter asks without
// waiting, so a window can keep painting while a server it started comes up or gives up.
// Implementations are thread-safe; the object may outlive the program and vice versa.
#pragma once

#include <sys/types.h>

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace platform {

// What to start: the program file, its arguments (without the program), the folder it starts
// in (empty: the starter's) and its whole environment (empty: the starter's).
struct ProgramLaunch {
    QString program;
    QStringList arguments;
    QString workingDirectory;
    QProcessEnvironment environment;
};

// How a started program ended.
struct ProgramEnd {
    int exitCode = 0;  // its exit status when signal is 0; -1 when it could not be told
    int signal = 0;    // the signal that ended it; 0 when it exited
    // The last lines it wrote to its standard error (at most kKeptErrorBytes bytes of them).
    QString errorOutput;

    static constexpr int kKeptErrorBytes = 4096;
};

class StartedProgram {
public:
    virtual ~StartedProgram() = default;
    virtual pid_t Pid() const = 0;
    // True once the program has ended and everything it wrote to its standard error until
    // then has been read; *end (when given) then says how.
    virtual bool Ended(ProgramEnd* end) const = 0;
};

}  // namespace platform

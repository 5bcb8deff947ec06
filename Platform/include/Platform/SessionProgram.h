// SessionProgram: starts a program in a session of its own (it keeps running when its starter
// or the starter's terminal goes), as QProcess::startDetached would, but stays its parent so
// that it can tell how the program ended: one watcher thread per program reaps it when it ends
// and meanwhile passes on what it writes to its standard error to this process's own standard
// error (where a detached start would have let it write), keeping the last lines of it.
//
// The watcher holds what it shares with the SessionProgram object through a shared pointer, so
// either may go first; once this process ends, the program's later standard error output has
// nowhere to go and is lost (its writes fail with EPIPE: the server and the console ignore
// SIGPIPE).
// Standard input is /dev/null; standard output is this process's. Thread-safe.
#pragma once

#include <memory>

#include "Platform/StartedProgram.h"

namespace platform {

class SessionProgram : public StartedProgram {
public:
    // Starts launch.program; null, with *error saying why, when it could not be started (no
    // such program, not executable, no such working directory).
    static std::shared_ptr<StartedProgram> Start(const ProgramLaunch& launch, QString* error);

    pid_t Pid() const override { return m_pid; }
    bool Ended(ProgramEnd* end) const override;

    struct Watch;  // what the watcher thread shares with this object

private:
    SessionProgram(pid_t pid, std::shared_ptr<Watch> watch);

    const pid_t m_pid;
    const std::shared_ptr<Watch> m_watch;
};

}  // namespace platform

// Console window title: an OSC title sequence written to standard output, and only when
// standard output is a terminal (never into a pipe or a log file). Control characters in the
// title are dropped so the text cannot end the sequence early. Any thread.
#pragma once

#include <QString>

namespace platform {

// Sets the title of the terminal on standard output; false when stdout is no terminal.
bool SetConsoleTitle(const QString& title);

// Test seam: the same on an explicit descriptor.
bool SetConsoleTitleOn(int fd, const QString& title);

}  // namespace platform

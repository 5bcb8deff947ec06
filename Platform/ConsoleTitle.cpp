/*
 * Sets a terminal's title by writing an escape sequence straight to the descriptor; a descriptor
 * that is no terminal gets nothing and yields false.
 */
#include "Platform/ConsoleTitle.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

bool SetConsoleTitleOn(int fd, const QString& title) {
    if (!::isatty(fd)) return false;
    QString clean;
    // Control characters are dropped because a BEL or ESC inside the title would end the sequence
    // early.
    for (QChar c : title)
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f &&
            !(c.unicode() >= 0x80 && c.unicode() < 0xa0))
            clean += c;
    const QByteArray sequence = "\033]0;" + clean.toUtf8() + "\007";
    const char* data = sequence.constData();
    qsizetype left = sequence.size();
    while (left > 0) {
        // A write may take only part of the bytes; the loop resumes at the first unsent one.
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= n;
    }
    return true;
}

bool SetConsoleTitle(const QString& title) {
    return SetConsoleTitleOn(STDOUT_FILENO, title);
}

}  // namespace platform

#include "NetUtils/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kStandardDescriptors[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
const char kNullDevice[] = "/dev/null";

bool IsClosed(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Opens /dev/null as fd, which is closed. Descriptors are taken lowest first and every lower
// standard descriptor is open by now, so open() normally returns fd itself; dup2 covers the
// rest.
bool OpenNullAs(int fd) {
    const int opened = ::open(kNullDevice, O_RDWR | O_NOCTTY);
    if (opened < 0) return false;
    if (opened == fd) return true;
    const bool moved = ::dup2(opened, fd) == fd;
    const int cause = errno;
    ::close(opened);
    errno = cause;
    return moved;
}

}  // namespace

FileResult OpenNullOnClosedStandardDescriptors() {
    for (const int fd : kStandardDescriptors) {
        if (!IsClosed(fd) || OpenNullAs(fd)) continue;
        return FileResult::Failure(
            QStringLiteral("cannot open %1 on the closed standard descriptor %2: %3")
                .arg(QLatin1String(kNullDevice))
                .arg(fd)
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    return FileResult::Success();
}

bool OpenStandardDescriptors(const char* programName) {
    const FileResult opened = OpenNullOnClosedStandardDescriptors();
    if (!opened) std::fprintf(stderr, "%s: %s\n", programName, qPrintable(opened.error));
    return opened.ok;
}

/*
 * Claims a name by binding a Unix socket to it: a second bind of that name fails while the first
 * socket stays open. The constructor keeps either the descriptor or the error number, and closing
 * the descriptor frees the name.
 */
#include "Platform/SingleInstanceSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

SingleInstanceSocket::SingleInstanceSocket(const QString& name) {
    const QByteArray bytes = name.toUtf8();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract name space: a leading NUL, then the name; longer names are cut to fit.
    const std::size_t room = sizeof(address.sun_path) - 1;
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), room);
    std::memcpy(address.sun_path + 1, bytes.constData(), length);
    // Counts only the bytes in use, for "hub" the NUL plus 3: in an abstract address, trailing
    // zeros would become part of the name.
    const socklen_t addressLength =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = errno;
        return;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
        // Saved before close(), which may change errno.
        m_error = errno;
        ::close(fd);
        return;
    }
    m_fd = fd;
}

SingleInstanceSocket::~SingleInstanceSocket() {
    if (m_fd >= 0) ::close(m_fd);
}

QString SingleInstanceSocket::NameFromEnvironment(const QString& defaultName) {
    const QString overrideName = qEnvironmentVariable("JOBHUB_GUARD_NAME");
    return overrideName.isEmpty() ? defaultName : overrideName;
}

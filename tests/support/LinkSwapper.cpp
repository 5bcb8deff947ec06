/*
 * Forks a child that becomes another user and swaps a folder entry with a symbolic link to the
 * target over and over, while the parent returns at once. The child runs until the destructor
 * kills and reaps it.
 */
#include "FarmTestSupport/LinkSwapper.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <csignal>

#include "FarmTestSupport/OtherUser.h"

namespace farmtest {

LinkSwapper::LinkSwapper(uid_t uid, gid_t gid, const QString& folder, const char* name,
                         const QString& target) {
    const QByteArray folderName = QFile::encodeName(folder);
    const QByteArray targetName = QFile::encodeName(target);
    const QByteArray entry(name);
    const QByteArray linkName = entry + ".link";
    m_child = ::fork();
    if (m_child != 0) return;
    // Only system calls from here: the process that forked may have threads.
    const int fd = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !BecomeUser(uid, gid)) ::_exit(1);
    for (;;) {
        ::symlinkat(targetName.constData(), fd, linkName.constData());
        // The exchange is atomic, so the name is not missing in between, and the next pass swaps
        // the two back. Without an existing entry it fails, and the plain rename installs the
        // link.
        if (::syscall(SYS_renameat2, fd, entry.constData(), fd, linkName.constData(),
                      RENAME_EXCHANGE) != 0)
            ::renameat(fd, linkName.constData(), fd, entry.constData());
    }
}

LinkSwapper::~LinkSwapper() {
    if (m_child <= 0) return;
    ::kill(m_child, SIGKILL);
    while (::waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace farmtest

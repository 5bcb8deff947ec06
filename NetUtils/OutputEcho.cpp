#include "NetUtils/OutputEcho.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// A pipe takes a write of at most this many bytes whole or not at all.
constexpr qsizetype kWholeWriteBytes = PIPE_BUF;

// Lines in bytes from offset on: each '\n' ends one, and text after the last '\n' is one more.
std::uint64_t LineCount(const QByteArray& bytes, qsizetype from) {
    if (from >= bytes.size()) return 0;
    const auto count = std::uint64_t(std::count(bytes.cbegin() + from, bytes.cend(), '\n'));
    return bytes.endsWith('\n') ? count : count + 1;
}

// The end of the piece of whole lines from offset from on that fits one whole write; a line
// longer than that is a piece of its own.
qsizetype PieceEnd(const QByteArray& bytes, qsizetype from) {
    qsizetype end = from;
    while (end < bytes.size()) {
        const qsizetype lineEnd = bytes.indexOf('\n', end);
        const qsizetype next = lineEnd < 0 ? bytes.size() : lineEnd + 1;
        if (end > from && next - from > kWholeWriteBytes) break;
        end = next;
    }
    return end;
}

}  // namespace

OutputEcho& OutputEcho::StandardOutput() {
    static OutputEcho* const echo =
        new OutputEcho(STDOUT_FILENO, QStringLiteral("standard output"));
    return *echo;
}

OutputEcho& OutputEcho::StandardError() {
    static OutputEcho* const echo = new OutputEcho(STDERR_FILENO, QStringLiteral("standard error"));
    return *echo;
}

OutputEcho::OutputEcho(int fd, const QString& name) : m_fd(fd), m_name(name) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;  // nothing to write to: every line is counted
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        m_way = Way::Plain;
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        m_way = Way::Send;
        return;
    }
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    m_ownFd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    m_way = m_ownFd >= 0 ? Way::OwnDescription : Way::WhenReady;
}

OutputEcho::~OutputEcho() {
    if (m_ownFd >= 0) ::close(m_ownFd);
}

void OutputEcho::Write(const QByteArray& text) {
    if (text.isEmpty()) return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_unfinished.isEmpty()) {
        m_unfinished.remove(
            0, qsizetype(WriteSome(m_unfinished.constData(), std::size_t(m_unfinished.size()))));
        if (!m_unfinished.isEmpty()) {
            m_notEchoed += LineCount(text, 0);
            return;
        }
    }
    QByteArray out;
    if (m_notEchoed > 0)
        out = QStringLiteral("%1 lines were not echoed: %2 is not being read\n")
                  .arg(m_notEchoed)
                  .arg(m_name)
                  .toUtf8();
    const qsizetype notice = out.size();
    out += text;
    const qsizetype done = WriteLines(out);
    if (done == 0) {
        m_notEchoed += LineCount(out, notice);
        return;
    }
    // The count, if any, is out or on its way; the line the reader took part of is finished
    // before anything else, and the lines after it are the new count.
    if (out.at(done - 1) == '\n') {
        m_notEchoed = LineCount(out, done);
        return;
    }
    const qsizetype lineEnd = out.indexOf('\n', done);
    const qsizetype rest = lineEnd < 0 ? out.size() : lineEnd + 1;
    m_unfinished = out.mid(done, rest - done);
    m_notEchoed = LineCount(out, rest);
}

qsizetype OutputEcho::WriteLines(const QByteArray& out) {
    qsizetype done = 0;
    while (done < out.size()) {
        const qsizetype end = PieceEnd(out, done);
        done += qsizetype(WriteSome(out.constData() + done, std::size_t(end - done)));
        if (done < end) break;
    }
    return done;
}

std::size_t OutputEcho::WriteSome(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = WriteOnce(data + done, size - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // no room now (EAGAIN), or the reader is gone
    }
    return done;
}

ssize_t OutputEcho::WriteOnce(const char* data, std::size_t size) {
    switch (m_way) {
        case Way::Plain:
            return ::write(m_fd, data, size);
        case Way::Send:
            return ::send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        case Way::OwnDescription:
            return ::write(m_ownFd, data, size);
        case Way::WhenReady: {
            pollfd ready{m_fd, POLLOUT, 0};
            if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return 0;
            return ::write(m_fd, data, std::min<std::size_t>(size, PIPE_BUF));
        }
        case Way::Nowhere:
            break;
    }
    return 0;
}

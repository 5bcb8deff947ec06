/*
 * Sends a head followed by a stretch of file bytes, piece by piece, without loading the whole
 * file. NextPiece fills each buffer through ReadInto, and m_offset carries the position from call
 * to call.
 */
#include "NetLink/FileReply.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

// Takes over fd and closes it itself; with size 0 nothing will be read, so it closes at once.
FileReply::FileReply(QByteArray head, int fd, std::uint64_t size, QString what)
    : m_head(std::move(head)), m_fd(fd), m_size(size), m_what(std::move(what)) {
    if (m_size == 0) CloseFile();
}

FileReply::~FileReply() {
    CloseFile();
}

void FileReply::CloseFile() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

ReplySource::Piece FileReply::NextPiece(std::size_t maxBytes, QByteArray* out) {
    // Finished comes only on the call after the last Ready piece, with nothing appended.
    if (m_headSent && m_offset == m_size) return Piece::Finished;
    if (!m_headSent) {
        out->append(m_head);
        m_head = QByteArray();
        m_headSent = true;
    }
    // The head counts against maxBytes: with 4096 allowed and 200 bytes in out, 3896 remain for
    // the file. A head longer than maxBytes still goes out whole, with no file bytes.
    const std::size_t room = maxBytes > static_cast<std::size_t>(out->size())
                                 ? maxBytes - static_cast<std::size_t>(out->size())
                                 : 0;
    const std::uint64_t left = m_size - m_offset;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, room));
    if (want > 0 && !ReadInto(want, out)) {
        CloseFile();
        return Piece::Failed;
    }
    // The descriptor goes as soon as its bytes are read, not when the last piece has left.
    if (m_offset == m_size) CloseFile();
    return Piece::Ready;
}

bool FileReply::ReadInto(std::size_t want, QByteArray* out) {
    const qsizetype start = out->size();
    out->resize(start + static_cast<qsizetype>(want));
    std::size_t done = 0;
    while (done < want) {
        const ssize_t n = ::pread(m_fd, out->data() + start + done, want - done,
                                  static_cast<off_t>(m_offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            m_failure = QStringLiteral("reading %1 at byte %2 of %3 failed: %4")
                            .arg(m_what)
                            .arg(m_offset + done)
                            .arg(m_size)
                            .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // End of file before the announced size: the file is shorter than m_size, so the reply
        // fails.
        if (n == 0) {
            m_failure = QStringLiteral("%1 ended at byte %2 of the %3 announced")
                            .arg(m_what)
                            .arg(m_offset + done)
                            .arg(m_size);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Moves on only after the full amount was read.
    m_offset += want;
    return true;
}

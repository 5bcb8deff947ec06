// FileReply: one packet whose head (the header and any leading payload bytes, such as a count
// and a name) is in memory and whose remaining payload bytes are read from an open file as
// the connection's socket takes them, a piece at a time.
//
// So a packet of a GiB costs the sender one piece of memory, not the whole file. The reply
// owns the descriptor from its construction and reads with pread from the file's start, so a
// file that is replaced (renamed over) or removed meanwhile still gives the bytes it held
// when it was opened. The head announces the length before the bytes are read: a read error,
// or a file that ends before that length (truncated in place), answers Failed and the
// connection closes (see ReplySource). Bytes past the announced length are never sent.
//
// Threads: built anywhere, then owned by one connection's output queue; NextPiece runs on that
// connection's reactor thread (see ReplySource).
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "NetLink/ReplySource.h"

class FileReply : public ReplySource {
public:
    // head: sent first, as it is. fd: an open file, owned by the reply from now on (closed
    // once its bytes are read, or when the reply goes); size: the bytes of it to send after
    // the head, from offset 0. what: names the file in FailureText ("resource 'sky.png'").
    FileReply(QByteArray head, int fd, std::uint64_t size, QString what);
    ~FileReply() override;
    FileReply(const FileReply&) = delete;
    FileReply& operator=(const FileReply&) = delete;

    Piece NextPiece(std::size_t maxBytes, QByteArray* out) override;
    QString FailureText() const override { return m_failure; }
    bool HoldsDescriptor() const override { return m_fd >= 0; }

private:
    // Appends up to want bytes of the file at m_offset to *out; false (m_failure set) when
    // the read failed or the file ended early.
    bool ReadInto(std::size_t want, QByteArray* out);
    void CloseFile();

    QByteArray m_head;
    bool m_headSent = false;
    int m_fd;
    const std::uint64_t m_size;
    std::uint64_t m_offset = 0;
    const QString m_what;
    QString m_failure;
};

// OutputEcho: lines for a standard stream (or another descriptor the caller keeps open),
// written so that the writer never waits for the stream's reader.
//
// A reader that stops reading (a pipe nobody drains, a terminal on hold, a full journal
// socket) would otherwise hold every writer of the stream, and with it whatever that writer
// serves (the server log's file, the server's stop). Here a line the reader has no room for is
// not written but counted, and "N lines were not echoed: <stream> is not being read" goes out
// ahead of the next lines once the reader has room again. No line is torn: lines go out in
// pieces a pipe takes whole or not at all, and when a reader takes only part of a line (a
// line longer than such a piece, a socket), the rest goes out before anything else.
//
// How each kind of descriptor is written without waiting:
// - pipe, FIFO, terminal or other device: through an open file description of the echo's own
//   (the descriptor reopened through /proc/self/fd, non-blocking), so the flags of the
//   description shared with the parent (its terminal, its pipe) stay as they are. Where it
//   cannot be reopened, a write is made only when poll says there is room, at most PIPE_BUF
//   bytes at a time.
// - socket (the journal's stream): send with MSG_DONTWAIT.
// - regular file: plainly; a file has no reader that could hold the writer back.
//
// Thread-safe: the echo's lock is held only for a write that does not wait, and lines of
// different threads never interleave. StandardOutput and StandardError are the process's
// shared echoes, so every writer of a stream goes through the same one; they are never
// destroyed, so threads may still write while the process exits.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <mutex>

class OutputEcho {
public:
    static OutputEcho& StandardOutput();
    static OutputEcho& StandardError();

    // An echo to fd, which must stay open while the echo lives; name is how the count of lines
    // not echoed names the stream ("standard output").
    OutputEcho(int fd, const QString& name);
    ~OutputEcho();
    OutputEcho(const OutputEcho&) = delete;
    OutputEcho& operator=(const OutputEcho&) = delete;

    // Writes the lines of text (each ending in '\n'; a last one without it counts as a line
    // too) as far as the reader has room, and counts the others (see above).
    void Write(const QByteArray& text);

private:
    enum class Way { Plain, Send, OwnDescription, WhenReady, Nowhere };

    // Lock held. As much of the lines as goes without waiting, in pieces of whole lines that a
    // pipe takes whole or not at all (so only a line longer than PIPE_BUF can be cut there);
    // the count of bytes written.
    qsizetype WriteLines(const QByteArray& out);
    // Lock held. As much of the bytes as goes without waiting; the count written.
    std::size_t WriteSome(const char* data, std::size_t size);
    ssize_t WriteOnce(const char* data, std::size_t size);

    const int m_fd;
    int m_ownFd = -1;  // the echo's own description, for Way::OwnDescription
    Way m_way = Way::Nowhere;
    const QString m_name;

    std::mutex m_lock;
    QByteArray m_unfinished;        // the rest of a line the reader took part of
    std::uint64_t m_notEchoed = 0;  // lines not written since the last count was said
};

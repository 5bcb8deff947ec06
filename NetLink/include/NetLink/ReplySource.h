// ReplySource: a reply that a connection sends a piece at a time as its socket drains, instead
// of encoding the whole reply into its output queue at once: replies of many packets (a task
// list, a session list, result lists) and single big packets whose bytes come from a file
// (FileReply).
//
// The connection keeps the source in its output queue at the place of the request, so the
// reply keeps its order among the connection's other output: what was queued before it goes
// first, what is sent after the request goes after the last piece. The connection asks for
// the next piece only when everything in front of the source has left, so at most one piece
// per reply is held in memory, and only pieces already pulled count as queued output.
//
// A source that produces its pieces elsewhere (a store thread reading from disk) answers
// Waiting while it has nothing ready and calls PacketLink::ResumeReplies when it has. A source
// that cannot go on after part of its reply is on the wire (a file read failed, or the file
// turned out shorter than the length already sent) answers Failed: the connection then logs
// FailureText and closes, since the peer could never find the next packet's start.
//
// Threads: NextPiece and FailureText run on the reactor thread under the link's send lock;
// they must not block for long (a bounded read of a local file at most) and must take no
// server lock.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

class ReplySource {
public:
    enum class Piece {
        Ready,     // *out holds the next bytes of the reply
        Waiting,   // nothing ready yet; ResumeReplies will ask again
        Finished,  // the reply is complete; *out is untouched
        Failed,    // the reply cannot be completed; FailureText says why
    };
    virtual ~ReplySource() = default;
    // Appends the next bytes of the reply, about maxBytes of them: whole encoded packets, or
    // the next part of one big packet.
    virtual Piece NextPiece(std::size_t maxBytes, QByteArray* out) = 0;
    // After Failed: what failed, for the connection's log record.
    virtual QString FailureText() const { return QString(); }
    // True while the source holds an open file descriptor (asked when it is queued): a
    // connection bounds how many such sources its peer can make it hold at once.
    virtual bool HoldsDescriptor() const { return false; }
};

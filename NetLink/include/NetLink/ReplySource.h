// ReplySource: a reply of many packets (a task list, a session list, result lists) that a
// connection sends a piece at a time as its socket drains, instead of encoding the whole
// reply into its output queue at once.
//
// The connection keeps the source in its output queue at the place of the request, so the
// reply keeps its order among the connection's other output: what was queued before it goes
// first, what is sent after the request goes after the last piece. The connection asks for
// the next piece only when everything in front of the source has left, so at most one piece
// per reply is held in memory.
//
// A source that produces its pieces elsewhere (a store thread reading from disk) answers
// Waiting while it has nothing ready and calls PacketLink::ResumeReplies when it has.
//
// Threads: NextPiece runs on the reactor thread under the link's send lock; it must
// not block and must take no server lock.
#pragma once

#include <QByteArray>
#include <cstddef>

class ReplySource {
public:
    enum class Piece {
        Ready,     // *out holds the next whole packets
        Waiting,   // nothing ready yet; ResumeReplies will ask again
        Finished,  // the reply is complete; *out is untouched
    };
    virtual ~ReplySource() = default;
    // Appends whole encoded packets, about maxBytes of them (at least one packet).
    virtual Piece NextPiece(std::size_t maxBytes, QByteArray* out) = 0;
};

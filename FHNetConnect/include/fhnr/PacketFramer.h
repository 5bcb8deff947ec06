// PacketFramer: turns a byte stream into whole packets, a piece at a time.
//
// Every end of every link reads through one of these, so a peer that sends half a packet
// never blocks the reader: Feed() keeps what it has and returns. A payload longer than its
// code allows (MaxPayloadFor), or than the limit the reader has set (SetPayloadLimit, e.g.
// a connect-sized limit before a peer has logged in), is a framing error raised as soon as
// the header is complete; the payload of an unknown code is skipped without being buffered.
// A payload is gathered in a chain of pieces that grows with the bytes that arrive (to at most
// twice what arrived, and at most one piece more), never by the length a header announces, so
// a peer's header alone cannot make the reader allocate; a growth never copies what is held,
// and the pieces are joined once, when the payload is complete.
// A reader may also decide at each header what happens to the payload (PayloadGate): keep it
// in one buffer, take its bytes as they arrive (to write them to a file), skip it, or wait
// before reading it (Feed then stops and takes the rest of the bytes another time). It may
// refuse a buffer's growth for now (Feed stops inside the payload) and stop Feed right after a
// packet, so that it can act on that packet before the next header is read.
// Not thread-safe: one framer per connection, used by the connection's reading thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "fhnr/PacketHeader.h"
#include "fhnr/PieceChain.h"

namespace fhnr {

class PacketFramer {
public:
    // What becomes of the payload whose header has just completed.
    enum class Take {
        Buffer,  // collected into the packet's payload
        Stream,  // given to TakeStreamed as it arrives; the packet has payloadStreamed set
        Skip,    // dropped unread; the packet has payloadSkipped set
        Wait,    // not yet: Feed stops before the payload and asks again on the next Feed
    };
    // A reader's say over payloads. Asked once a header is complete, for every payload that is
    // not empty and not of an unknown code (those are skipped anyway).
    class PayloadGate {
    public:
        virtual ~PayloadGate() = default;
        // *hold goes with the packet (Packet::hold) for Buffer and Stream.
        virtual Take AtHeader(const PacketHeader& header, std::shared_ptr<void>* hold) = 0;
        // Stream: the next bytes of the payload, in order; returns how many it took. Fewer
        // than size makes Feed stop there; the rest is offered again on the next Feed.
        virtual std::size_t TakeStreamed(const char* data, std::size_t size) = 0;
        // Buffer: the payload needs a new piece, of needed bytes for what arrived, and would
        // rather have one of wanted (see PieceChain); left bytes of the payload are still to
        // come, these included. Returns the size it allows for the piece: wanted, needed, or
        // less (what fits is taken, and Feed stops there and asks again on the next Feed).
        virtual std::size_t GrowBuffer(std::size_t needed, std::size_t wanted, std::uint64_t left) {
            return wanted;
        }
        // The packet with this header is complete. False makes Feed stop right behind it (the
        // rest of the bytes is offered again on the next Feed).
        virtual bool ContinueAfter(const PacketHeader& header) { return true; }
    };

    // Appends every packet completed by these bytes to *out. Returns false on a framing
    // error (Error() says which); the stream is unusable after that.
    bool Feed(const char* data, std::size_t size, std::vector<Packet>* out);
    // The same with a gate (may be null): *consumed tells how many bytes were taken, fewer
    // than size when the gate made the framer wait; the caller offers the rest again later.
    bool Feed(const char* data, std::size_t size, std::vector<Packet>* out, PayloadGate* gate,
              std::size_t* consumed);

    // True while a packet has been started but not finished (for stall detection).
    bool MidPacket() const { return headerFill_ > 0; }
    // Bytes of the current packet's payload still to come (0 while its header is incomplete).
    std::uint64_t PayloadLeft() const {
        return headerFill_ == PacketHeader::kSize ? payloadLeft_ : 0;
    }
    const QString& Error() const { return error_; }

    // Caps every payload, whatever its code, at limit bytes (on top of MaxPayloadFor);
    // kNoPayloadLimit lifts the cap. Applies to packets whose header completes afterwards.
    static constexpr std::uint32_t kNoPayloadLimit = 0xFFFFFFFFu;
    void SetPayloadLimit(std::uint32_t limit) { limit_ = limit; }
    // A buffered payload that arrived in several pieces goes out in Packet::pieces, unjoined,
    // so that the reader joins it on the thread that handles it rather than the one reading.
    void SetJoinLater(bool later) { joinLater_ = later; }
    // Bytes held for the packet being assembled (the pieces of its payload).
    std::size_t BufferedBytes() const { return pieces_.Capacity(); }

private:
    bool StartPayload();
    // Asks the gate about the current payload; false while it says Wait.
    bool AskGate(PayloadGate* gate);
    // Appends to the payload's pieces, adding pieces as far as the gate lets them be added;
    // returns how many bytes it took.
    std::size_t Append(const char* data, std::size_t take, PayloadGate* gate);
    // Takes the current payload's share of the bytes; returns how many it took.
    std::size_t TakePayload(const char* data, std::size_t size, PayloadGate* gate);

    std::uint8_t headerBytes_[PacketHeader::kSize] = {};
    std::size_t headerFill_ = 0;  // 0..48; 48 means the header is complete
    Packet current_;
    PieceChain pieces_;  // the buffered payload while it arrives
    std::uint64_t payloadLeft_ = 0;
    bool skipping_ = false;
    bool streaming_ = false;
    bool gateAsked_ = false;  // the gate has answered for the current payload
    std::uint32_t limit_ = kNoPayloadLimit;
    bool joinLater_ = false;
    QString error_;
};

}  // namespace fhnr

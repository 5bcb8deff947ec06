// PacketFramer: turns a byte stream into whole packets, a piece at a time.
//
// Every end of every link reads through one of these, so a peer that sends half a packet
// never blocks the reader: Feed() keeps what it has and returns. A payload longer than its
// code allows (MaxPayloadFor), or than the limit the reader has set (SetPayloadLimit, e.g.
// a connect-sized limit before a peer has logged in), is a framing error raised as soon as
// the header is complete; the payload of an unknown code is skipped without being buffered.
// A payload's buffer grows with the bytes that arrive (to at most twice what arrived), never
// by the length a header announces, so a peer's header alone cannot make the reader allocate.
// Not thread-safe: one framer per connection, used by the connection's reading thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "fhnr/PacketHeader.h"

namespace fhnr {

class PacketFramer {
public:
    // Appends every packet completed by these bytes to *out. Returns false on a framing
    // error (Error() says which); the stream is unusable after that.
    bool Feed(const char* data, std::size_t size, std::vector<Packet>* out);

    // True while a packet has been started but not finished (for stall detection).
    bool MidPacket() const { return headerFill_ > 0; }
    const QString& Error() const { return error_; }

    // Caps every payload, whatever its code, at limit bytes (on top of MaxPayloadFor);
    // kNoPayloadLimit lifts the cap. Applies to packets whose header completes afterwards.
    static constexpr std::uint32_t kNoPayloadLimit = 0xFFFFFFFFu;
    void SetPayloadLimit(std::uint32_t limit) { limit_ = limit; }
    // Bytes held for the packet being assembled (its payload buffer's capacity).
    std::size_t BufferedBytes() const { return static_cast<std::size_t>(current_.payload.capacity()); }

private:
    bool StartPayload();
    // Appends to the payload, growing its buffer to at most twice what has arrived.
    void Append(const char* data, std::size_t take);

    std::uint8_t headerBytes_[PacketHeader::kSize] = {};
    std::size_t headerFill_ = 0;  // 0..48; 48 means the header is complete
    Packet current_;
    std::uint64_t payloadLeft_ = 0;
    bool skipping_ = false;
    std::uint32_t limit_ = kNoPayloadLimit;
    QString error_;
};

}  // namespace fhnr

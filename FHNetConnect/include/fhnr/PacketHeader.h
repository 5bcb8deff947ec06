// PacketHeader: the fixed 48-byte head of every packet on every link.
//
// Layout (little-endian, no padding): version, messageID, dataLength, sessionID (16),
// taskID (16), parameter. The struct is a plain value; Serialize/Parse move it to and
// from bytes field by field, so the in-memory layout never matters.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <memory>

#include "fhnr/MessageCodes.h"
#include "fhnr/PieceChain.h"
#include "fhnr/Uuid.h"

namespace fhnr {

struct PacketHeader {
    static constexpr std::size_t kSize = 48;

    std::uint32_t version = PACKET_VERSION;
    std::uint32_t messageID = 0;
    std::uint32_t dataLength = 0;
    Uuid sessionID;
    Uuid taskID;
    std::uint32_t parameter = 0;

    PacketHeader() = default;
    explicit PacketHeader(std::uint32_t code) : messageID(code) {}

    // Writes exactly kSize bytes to out.
    void Serialize(std::uint8_t* out) const;
    QByteArray ToBytes() const;
    // Reads exactly kSize bytes from in.
    static PacketHeader Parse(const std::uint8_t* in);
};

// A whole packet: the header and exactly header.dataLength payload bytes.
struct Packet {
    PacketHeader header;
    QByteArray payload;
    // True when the payload was skipped on receipt (an unknown code, or one the reader has no
    // use for): payload is empty.
    bool payloadSkipped = false;
    // True when the payload went to the reader's stream as it arrived (see
    // PacketFramer::PayloadGate): payload is empty.
    bool payloadStreamed = false;
    // A payload that arrived in several pieces, for a reader that joins them itself where it
    // handles the packet (PacketFramer::SetJoinLater): payload is empty until then.
    PieceChain pieces;
    // What the reader keeps alive with the packet (e.g. its share of a memory budget); null
    // unless a PayloadGate set it.
    std::shared_ptr<void> hold;

    // Header (with dataLength set from the payload) followed by the payload: one write unit.
    QByteArray ToBytes() const;
};

// Builds a packet; dataLength is taken from the payload.
Packet MakePacket(std::uint32_t code, const Uuid& session = Uuid(), const Uuid& task = Uuid(),
                  std::uint32_t parameter = 0, const QByteArray& payload = QByteArray());

// Little-endian helpers shared by the codec.
void PutU32(std::uint8_t* out, std::uint32_t v);
std::uint32_t GetU32(const std::uint8_t* in);

}  // namespace fhnr

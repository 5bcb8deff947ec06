/*
 * Converts packet headers to and from their fixed wire layout: little-endian 32-bit fields at
 * offsets 0, 4, 8 and 44, with the session and task ids at 12 and 28. Serialize and Parse must
 * keep the same offsets. Parse checks nothing, so the length it returns is only what the sender
 * announced.
 */
#include "fhnr/PacketHeader.h"

#include <cstring>

namespace fhnr {

// Shifts make the byte order independent of the host: 0x12345678 is written as 78 56 34 12.
void PutU32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetU32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

void PacketHeader::Serialize(std::uint8_t* out) const {
    PutU32(out + 0, version);
    PutU32(out + 4, messageID);
    PutU32(out + 8, dataLength);
    std::memcpy(out + 12, sessionID.data(), Uuid::kSize);
    std::memcpy(out + 28, taskID.data(), Uuid::kSize);
    PutU32(out + 44, parameter);
}

QByteArray PacketHeader::ToBytes() const {
    QByteArray bytes(static_cast<int>(kSize), '\0');
    Serialize(reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

PacketHeader PacketHeader::Parse(const std::uint8_t* in) {
    PacketHeader h;
    h.version = GetU32(in + 0);
    h.messageID = GetU32(in + 4);
    h.dataLength = GetU32(in + 8);
    h.sessionID = Uuid(in + 12);
    h.taskID = Uuid(in + 28);
    h.parameter = GetU32(in + 44);
    return h;
}

QByteArray Packet::ToBytes() const {
    PacketHeader h = header;
    // The length is taken from the payload as it is now, so a payload changed after MakePacket is
    // still framed correctly; the packet's own header stays as it was.
    h.dataLength = static_cast<std::uint32_t>(payload.size());
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(PacketHeader::kSize) + payload.size());
    bytes.append(h.ToBytes());
    bytes.append(payload);
    return bytes;
}

Packet MakePacket(std::uint32_t code, const Uuid& session, const Uuid& task,
                  std::uint32_t parameter, const QByteArray& payload) {
    Packet p;
    p.header = PacketHeader(code);
    p.header.sessionID = session;
    p.header.taskID = task;
    p.header.parameter = parameter;
    p.header.dataLength = static_cast<std::uint32_t>(payload.size());
    p.payload = payload;
    return p;
}

}  // namespace fhnr

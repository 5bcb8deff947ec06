#include "fhnr/PacketFramer.h"

#include <algorithm>

#include "fhnr/Payload.h"

namespace fhnr {

bool PacketFramer::StartPayload() {
    current_ = Packet();
    current_.header = PacketHeader::Parse(headerBytes_);
    const std::uint32_t length = current_.header.dataLength;
    skipping_ = FormOf(current_.header.messageID) == PayloadForm::Unknown;
    if (length > MaxPayloadFor(current_.header.messageID) || length > limit_) {
        error_ = QStringLiteral("payload of %1 bytes is too large for message 0x%2")
                     .arg(length)
                     .arg(current_.header.messageID, 0, 16);
        return false;
    }
    current_.payloadSkipped = skipping_ && length > 0;
    // No reserve by the announced length: the buffer grows as the bytes arrive.
    payloadLeft_ = length;
    return true;
}

void PacketFramer::Append(const char* data, std::size_t take) {
    QByteArray& payload = current_.payload;
    const std::size_t needed = static_cast<std::size_t>(payload.size()) + take;
    if (needed > static_cast<std::size_t>(payload.capacity())) {
        // Doubling keeps a big payload's growth linear (QByteArray alone grows a long run of
        // appends far too slowly); the announced length caps it, what arrived bounds it.
        const std::size_t announced = needed + static_cast<std::size_t>(payloadLeft_ - take);
        const std::size_t doubled = std::max(needed, 2 * static_cast<std::size_t>(payload.capacity()));
        payload.reserve(static_cast<qsizetype>(std::min(doubled, announced)));
    }
    payload.append(data, static_cast<qsizetype>(take));
}

bool PacketFramer::Feed(const char* data, std::size_t size, std::vector<Packet>* out) {
    if (!error_.isEmpty()) return false;
    while (size > 0 || headerFill_ == PacketHeader::kSize) {
        if (headerFill_ < PacketHeader::kSize) {
            const std::size_t take = std::min(size, PacketHeader::kSize - headerFill_);
            std::copy(data, data + take, headerBytes_ + headerFill_);
            headerFill_ += take;
            data += take;
            size -= take;
            if (headerFill_ < PacketHeader::kSize) return true;
            if (!StartPayload()) return false;
        }
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size));
        if (!skipping_) Append(data, take);
        data += take;
        size -= take;
        payloadLeft_ -= take;
        if (payloadLeft_ > 0) return true;
        out->push_back(std::move(current_));
        current_ = Packet();
        headerFill_ = 0;
    }
    return true;
}

}  // namespace fhnr

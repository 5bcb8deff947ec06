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
    streaming_ = false;
    // Nothing to ask about an empty or unknown payload.
    gateAsked_ = length == 0 || skipping_;
    // No reserve by the announced length: the buffer grows as the bytes arrive.
    payloadLeft_ = length;
    return true;
}

bool PacketFramer::AskGate(PayloadGate* gate) {
    if (gateAsked_ || !gate) return true;
    std::shared_ptr<void> hold;
    switch (gate->AtHeader(current_.header, &hold)) {
        case Take::Wait:
            return false;
        case Take::Skip:
            skipping_ = true;
            current_.payloadSkipped = true;
            break;
        case Take::Stream:
            streaming_ = true;
            current_.payloadStreamed = true;
            current_.hold = std::move(hold);
            break;
        case Take::Buffer:
            current_.hold = std::move(hold);
            break;
    }
    gateAsked_ = true;
    return true;
}

std::size_t PacketFramer::TakePayload(const char* data, std::size_t size, PayloadGate* gate) {
    const std::size_t offered =
        static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size));
    if (streaming_) return offered == 0 ? 0 : gate->TakeStreamed(data, offered);
    if (skipping_ || offered == 0) return offered;
    return Append(data, offered, gate);
}

std::size_t PacketFramer::Append(const char* data, std::size_t take, PayloadGate* gate) {
    QByteArray& payload = current_.payload;
    const std::size_t size = static_cast<std::size_t>(payload.size());
    const std::size_t capacity = static_cast<std::size_t>(payload.capacity());
    if (size + take > capacity) {
        // Doubling keeps a big payload's growth linear (QByteArray alone grows a long run of
        // appends far too slowly); the announced length caps it, what arrived bounds it.
        const std::size_t announced = size + static_cast<std::size_t>(payloadLeft_);
        const std::size_t wanted = std::min(std::max(size + take, 2 * capacity), announced);
        const std::size_t grown =
            gate ? gate->GrowBuffer(size + take - capacity, wanted - capacity) : wanted - capacity;
        if (grown > 0) payload.reserve(static_cast<qsizetype>(capacity + grown));
        // What fits; the rest waits for room.
        take = std::min(take, capacity + grown - size);
    }
    payload.append(data, static_cast<qsizetype>(take));
    return take;
}

bool PacketFramer::Feed(const char* data, std::size_t size, std::vector<Packet>* out) {
    return Feed(data, size, out, nullptr, nullptr);
}

bool PacketFramer::Feed(const char* data, std::size_t size, std::vector<Packet>* out,
                        PayloadGate* gate, std::size_t* consumed) {
    const std::size_t total = size;
    const auto done = [&](bool ok) {
        if (consumed) *consumed = total - size;
        return ok;
    };
    if (!error_.isEmpty()) return done(false);
    while (size > 0 || headerFill_ == PacketHeader::kSize) {
        if (headerFill_ < PacketHeader::kSize) {
            const std::size_t take = std::min(size, PacketHeader::kSize - headerFill_);
            std::copy(data, data + take, headerBytes_ + headerFill_);
            headerFill_ += take;
            data += take;
            size -= take;
            if (headerFill_ < PacketHeader::kSize) return done(true);
            if (!StartPayload()) return done(false);
        }
        if (!AskGate(gate)) return done(true);
        const std::size_t take = TakePayload(data, size, gate);
        data += take;
        size -= take;
        payloadLeft_ -= take;
        // The rest of the payload is still to come, or the stream took less than it was given.
        if (payloadLeft_ > 0) return done(true);
        const bool goOn = !gate || gate->ContinueAfter(current_.header);
        out->push_back(std::move(current_));
        current_ = Packet();
        headerFill_ = 0;
        if (!goOn) return done(true);
    }
    return done(true);
}

}  // namespace fhnr

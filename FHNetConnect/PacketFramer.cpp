/*
 * Cuts a byte stream into packets, whatever the sizes of the chunks it arrives in. Header bytes
 * collect first, then StartPayload checks the announced length, the gate (if there is one) chooses
 * how to take the payload, and TakePayload buffers, streams or drops it. All progress lives in
 * members, so a packet may span many Feed calls. With a gate, Feed can stop early, and the caller
 * must offer the bytes that were not consumed again.
 */
#include "fhnr/PacketFramer.h"

#include <algorithm>
#include <utility>

#include "fhnr/Payload.h"

namespace fhnr {

bool PacketFramer::StartPayload() {
    current_ = Packet();
    current_.header = PacketHeader::Parse(headerBytes_);
    const std::uint32_t length = current_.header.dataLength;
    // The bytes of an unknown payload are still counted off, since the next header starts right
    // behind them.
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
    // The answer is asked for once per packet, except that Wait leaves gateAsked_ false, so the
    // next Feed asks again.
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
    std::size_t taken = 0;
    while (taken < take) {
        if (pieces_.Room() == 0) {
            // payloadLeft_ drops only after Append returns, so the bytes taken in this call are
            // subtracted here.
            const std::uint64_t left = payloadLeft_ - taken;
            const std::size_t wanted = pieces_.NextPieceSize(left, take - taken);
            const std::size_t needed = std::min(wanted, take - taken);
            const std::size_t allowed =
                gate ? std::min(wanted, gate->GrowBuffer(needed, wanted, left)) : wanted;
            if (allowed == 0) break;  // the rest waits for room
            pieces_.AddPiece(allowed);
        }
        taken += pieces_.Append(data + taken, take - taken);
    }
    return taken;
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
    // A size error is final: the start of the next packet is unknown, so later calls consume
    // nothing and fail.
    if (!error_.isEmpty()) return done(false);
    // A full header keeps the loop going without input: an empty payload has to finish its packet,
    // and a gate that said Wait can be asked again by feeding zero bytes.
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
        // Several pieces are handed over unjoined when joinLater_ is set, which saves a copy;
        // otherwise the payload becomes one array. Skipped and streamed payloads never reach
        // pieces_, so both fields stay empty.
        if (joinLater_ && pieces_.Pieces().size() > 1)
            current_.pieces = std::exchange(pieces_, PieceChain());
        else if (!pieces_.IsEmpty())
            current_.payload = pieces_.Join();
        // Asked while current_ still holds the header, before the move below. A refusal still
        // delivers this packet and only stops the loop ahead of the next one.
        const bool goOn = !gate || gate->ContinueAfter(current_.header);
        out->push_back(std::move(current_));
        current_ = Packet();
        headerFill_ = 0;
        if (!goOn) return done(true);
    }
    return done(true);
}

}  // namespace fhnr

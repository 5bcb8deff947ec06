/*
 * Encodes and decodes the payload forms that FormOf assigns to message codes, with little-endian
 * integers and UTF-16LE text. Decoders return false when the size or the inner count doesn't fit
 * the form, and accept null outputs, so they can serve as plain checks. The counted forms all go
 * through CountedRest, which finds where the text ends and the remaining bytes begin.
 * PayloadFitsForm applies the size rules without decoding, and MaxPayloadFor gives the limit the
 * framer applies before it takes any payload.
 */
#include "fhnr/Payload.h"

#include <cstring>

#include "fhnr/MessageCodes.h"
#include "fhnr/PacketHeader.h"

namespace fhnr {
namespace {

const std::uint8_t* Bytes(const QByteArray& a) {
    return reinterpret_cast<const std::uint8_t*>(a.constData());
}

void AppendU32(QByteArray* out, std::uint32_t v) {
    std::uint8_t b[4];
    PutU32(b, v);
    out->append(reinterpret_cast<const char*>(b), 4);
}

// Writes code units, not characters, so a surrogate pair takes four bytes and counts as two, in
// line with text.size() in the length fields.
void AppendUtf16(QByteArray* out, const QString& text) {
    const qsizetype start = out->size();
    out->resize(start + text.size() * 2);
    auto* dst = reinterpret_cast<std::uint8_t*>(out->data() + start);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        dst[2 * i] = static_cast<std::uint8_t>(c);
        dst[2 * i + 1] = static_cast<std::uint8_t>(c >> 8);
    }
}

// Reads up to `count` UTF-16LE characters; stops at the first NUL unless told to keep them.
QString ReadUtf16(const std::uint8_t* src, std::size_t count, bool stopAtNul = true) {
    QString text;
    text.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t c = static_cast<char16_t>(src[2 * i] | (src[2 * i + 1] << 8));
        if (c == 0 && stopAtNul) break;
        text.append(QChar(c));
    }
    return text;
}

// Where the rest behind "u32 count, count chars" starts in a payload of size bytes whose
// head holds the count: false when the count runs past the payload.
bool CountedRest(std::uint64_t size, QByteArrayView head, std::uint64_t* restOffset) {
    if (size < kFormHeadBytes || head.size() < qsizetype(kFormHeadBytes)) return false;
    // Held in 64 bits so that doubling can't wrap: a count of 0xFFFFFFFF stays 8589934590 and is
    // refused.
    const std::uint64_t count = GetU32(reinterpret_cast<const std::uint8_t*>(head.data()));
    if (count * 2 > size - kFormHeadBytes) return false;
    *restOffset = kFormHeadBytes + count * 2;
    return true;
}

// Splits "u32 count, count chars, rest": false when the count runs past the payload.
bool SplitCounted(const QByteArray& payload, QString* text, std::size_t* restOffset) {
    std::uint64_t rest = 0;
    if (!CountedRest(std::uint64_t(payload.size()), payload, &rest)) return false;
    // The text may end early at a NUL, but the rest offset still follows the full count, so a
    // counted terminator is stepped over and not left in the data.
    if (text) *text = ReadUtf16(Bytes(payload) + 4, static_cast<std::size_t>(rest - 4) / 2);
    *restOffset = static_cast<std::size_t>(rest);
    return true;
}

}  // namespace

// Checked against the announced length, before the content is known. Unknown codes get the large
// limit because their payload is dropped, not stored.
std::uint32_t MaxPayloadFor(std::uint32_t code) {
    switch (FormOf(code)) {
        case PayloadForm::Counted:
        case PayloadForm::Resource:
        case PayloadForm::Bytes:
        case PayloadForm::Unknown:
            return kMaxBytesPayload;
        case PayloadForm::List:
            return kMaxListPayload;
        default:
            return kMaxTextPayload;
    }
}

QByteArray EncodeText(const QString& text) {
    QByteArray out;
    out.reserve((text.size() + 1) * 2);
    AppendUtf16(&out, text);
    out.append(2, '\0');
    return out;
}

// The count includes the closing NUL: "ab" is sent as count 3 and 6 text bytes, so the data starts
// at offset 10.
QByteArray EncodeCounted(const QString& text, const QByteArray& data) {
    QByteArray out;
    out.reserve(4 + (text.size() + 1) * 2 + data.size());
    AppendU32(&out, static_cast<std::uint32_t>(text.size() + 1));
    AppendUtf16(&out, text);
    out.append(2, '\0');
    out.append(data);
    return out;
}

// Unlike EncodeCounted, neither writes nor counts a NUL: "ab" gives count 2 and the bytes start at
// offset 8. The same decoder reads both, as it relies on the count alone.
QByteArray EncodeResource(const QString& name, const QByteArray& bytes) {
    QByteArray out;
    out.reserve(4 + name.size() * 2 + bytes.size());
    AppendU32(&out, static_cast<std::uint32_t>(name.size()));
    AppendUtf16(&out, name);
    out.append(bytes);
    return out;
}

QByteArray EncodeError(const QString& message, std::uint32_t errorCode) {
    QByteArray out;
    out.reserve(8 + message.size() * 2);
    AppendU32(&out, static_cast<std::uint32_t>(message.size()));
    AppendUtf16(&out, message);
    AppendU32(&out, errorCode);
    return out;
}

QByteArray EncodeValue(std::uint32_t value) {
    QByteArray out;
    AppendU32(&out, value);
    return out;
}

// Sends the bit pattern unchanged, as an integer: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
QByteArray EncodeFloat(float value) {
    std::uint32_t bits;
    static_assert(sizeof(bits) == sizeof(value), "IEEE 754 single expected");
    std::memcpy(&bits, &value, sizeof(bits));
    return EncodeValue(bits);
}

QByteArray EncodeIdentifier(const Uuid& id) {
    return QByteArray(reinterpret_cast<const char*>(id.data()), static_cast<int>(Uuid::kSize));
}

QByteArray EncodeList(const std::vector<Uuid>& ids) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(ids.size() * Uuid::kSize));
    for (const Uuid& id : ids)
        out.append(reinterpret_cast<const char*>(id.data()), static_cast<int>(Uuid::kSize));
    return out;
}

// Anything behind the first NUL is ignored, and a missing terminator is accepted; an odd byte
// count is the one error.
bool DecodeText(const QByteArray& payload, QString* text) {
    if (payload.size() % 2 != 0) return false;
    if (text) *text = ReadUtf16(Bytes(payload), static_cast<std::size_t>(payload.size() / 2));
    return true;
}

// For text that may hold NULs inside: just the trailing ones are dropped, where DecodeText would
// cut at the first.
bool DecodeWholeText(const QByteArray& payload, QString* text) {
    if (payload.size() % 2 != 0) return false;
    if (!text) return true;
    const std::uint8_t* bytes = Bytes(payload);
    std::size_t count = static_cast<std::size_t>(payload.size() / 2);
    while (count > 0 && bytes[2 * count - 2] == 0 && bytes[2 * count - 1] == 0) --count;
    *text = ReadUtf16(bytes, count, false);
    return true;
}

bool DecodeCounted(const QByteArray& payload, QString* text, QByteArray* data) {
    std::size_t rest = 0;
    if (!SplitCounted(payload, text, &rest)) return false;
    if (data) *data = payload.mid(static_cast<qsizetype>(rest));
    return true;
}

// Avoids copying the data: the view points into payload, so it is valid only while that array
// lives unchanged.
bool DecodeCountedView(const QByteArray& payload, QString* text, QByteArrayView* data) {
    std::size_t rest = 0;
    if (!SplitCounted(payload, text, &rest)) return false;
    if (data) *data = QByteArrayView(payload).sliced(static_cast<qsizetype>(rest));
    return true;
}

bool DecodeResource(const QByteArray& payload, QString* name, QByteArray* bytes) {
    return DecodeCounted(payload, name, bytes);
}

bool DecodeError(const QByteArray& payload, QString* message, std::uint32_t* errorCode) {
    // A reporter with nothing to say sends no payload at all: an empty message, code 0.
    if (payload.isEmpty()) {
        if (message) message->clear();
        if (errorCode) *errorCode = 0;
        return true;
    }
    std::size_t rest = 0;
    if (!SplitCounted(payload, message, &rest)) return false;
    // The code must be the last four bytes exactly. With the message "no", rest is 4 + 4 = 8 and
    // the payload must be 12 bytes. On a mismatch *message has already been written, so callers
    // should ignore it when this returns false.
    if (static_cast<std::size_t>(payload.size()) != rest + 4) return false;
    if (errorCode) *errorCode = GetU32(Bytes(payload) + rest);
    return true;
}

bool DecodeValue(const QByteArray& payload, std::uint32_t* value) {
    if (payload.size() != 4) return false;
    if (value) *value = GetU32(Bytes(payload));
    return true;
}

bool DecodeFloat(const QByteArray& payload, float* value) {
    std::uint32_t bits = 0;
    if (!DecodeValue(payload, &bits)) return false;
    if (value) std::memcpy(value, &bits, sizeof(bits));
    return true;
}

bool DecodeIdentifier(const QByteArray& payload, Uuid* id) {
    if (payload.size() != static_cast<qsizetype>(Uuid::kSize)) return false;
    if (id) *id = Uuid(Bytes(payload));
    return true;
}

// An empty payload is a valid empty list. The old contents of *ids are replaced on success and
// kept when the size is wrong.
bool DecodeList(const QByteArray& payload, std::vector<Uuid>* ids) {
    if (payload.size() % static_cast<qsizetype>(Uuid::kSize) != 0) return false;
    if (!ids) return true;
    ids->clear();
    ids->reserve(static_cast<std::size_t>(payload.size()) / Uuid::kSize);
    for (qsizetype off = 0; off < payload.size(); off += Uuid::kSize)
        ids->emplace_back(Bytes(payload) + off);
    return true;
}

bool PayloadFitsForm(std::uint32_t code, const QByteArray& payload) {
    return PayloadFitsForm(code, std::uint64_t(payload.size()), payload);
}

// size is that of the whole payload, while head may be just its beginning; it is read for the
// counted and error forms alone.
bool PayloadFitsForm(std::uint32_t code, std::uint64_t size, QByteArrayView head) {
    std::uint64_t rest = 0;
    switch (FormOf(code)) {
        case PayloadForm::Text:
            return size % 2 == 0;
        case PayloadForm::Counted:
        case PayloadForm::Resource:
            return CountedRest(size, head, &rest);
        // A reporter with nothing to say sends no payload at all.
        case PayloadForm::Error:
            return size == 0 || (CountedRest(size, head, &rest) && size == rest + 4);
        case PayloadForm::Value:
        case PayloadForm::Float:
            return size == 4;
        case PayloadForm::Identifier:
            return size == Uuid::kSize;
        case PayloadForm::List:
            return size % Uuid::kSize == 0;
        case PayloadForm::None:
        case PayloadForm::Bytes:
        case PayloadForm::Unknown: return true;
    }
    return true;
}

}  // namespace fhnr

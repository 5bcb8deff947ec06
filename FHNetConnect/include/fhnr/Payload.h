// Payload forms: an encoder and a checked decoder for each form a message can carry.
//
// All text is UTF-16LE. Decoders never trust a length: each returns false when the
// payload does not fit its form (odd text length, a count beyond the payload, a value
// that is not 4 bytes, a list that is not a multiple of 16, an error form that is not
// 8 + 2c bytes). Receivers log such a packet and close the connection.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "fhnr/Uuid.h"

namespace fhnr {

enum class PayloadForm {
    None,        // no payload
    Text,        // characters (with a terminating NUL when sent) fill the payload
    Counted,     // u32 count, count characters, binary data to the end
    Resource,    // u32 count (no NUL), the name, the resource bytes
    Error,       // u32 count, count characters, u32 error code
    Value,       // one u32
    Float,       // one IEEE 754 single
    Identifier,  // one 16-byte id
    List,        // 16-byte ids back to back
    Bytes,       // opaque bytes
    Unknown,     // a code no side uses: its payload is skipped
};

// The form a message code carries.
PayloadForm FormOf(std::uint32_t code);

// Largest payload accepted for a code: text-like forms 1 MiB, data forms 1 GiB.
constexpr std::uint32_t kMaxTextPayload = 1u << 20;
constexpr std::uint32_t kMaxBytesPayload = 1u << 30;
std::uint32_t MaxPayloadFor(std::uint32_t code);

// --- encoders -------------------------------------------------------------------------
// Text form: the characters and a terminating NUL (an empty text is 2 bytes).
QByteArray EncodeText(const QString& text);
// Counted form: count including the terminating NUL, the characters, the NUL, the data.
QByteArray EncodeCounted(const QString& text, const QByteArray& data = QByteArray());
// Resource form: count without NUL, the name, the resource bytes.
QByteArray EncodeResource(const QString& name, const QByteArray& bytes);
// Error form: count, the message characters (no NUL), the error code.
QByteArray EncodeError(const QString& message, std::uint32_t errorCode);
QByteArray EncodeValue(std::uint32_t value);
QByteArray EncodeFloat(float value);
QByteArray EncodeIdentifier(const Uuid& id);
QByteArray EncodeList(const std::vector<Uuid>& ids);

// --- checked decoders -----------------------------------------------------------------
// Text form: the text ends at the first NUL or at the end of the payload.
bool DecodeText(const QByteArray& payload, QString* text);
// Counted and resource forms: the text ends at the first NUL among the count characters.
bool DecodeCounted(const QByteArray& payload, QString* text, QByteArray* data);
bool DecodeResource(const QByteArray& payload, QString* name, QByteArray* bytes);
bool DecodeError(const QByteArray& payload, QString* message, std::uint32_t* errorCode);
bool DecodeValue(const QByteArray& payload, std::uint32_t* value);
bool DecodeFloat(const QByteArray& payload, float* value);
bool DecodeIdentifier(const QByteArray& payload, Uuid* id);
bool DecodeList(const QByteArray& payload, std::vector<Uuid>* ids);

// Checks a payload against the form of its code without keeping the values.
bool PayloadFitsForm(std::uint32_t code, const QByteArray& payload);

}  // namespace fhnr

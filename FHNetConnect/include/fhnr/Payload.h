// Payload forms: an encoder and a checked decoder for each form a message can carry.
//
// All text is UTF-16LE. Decoders never trust a length: each returns false when the
// payload does not fit its form (odd text length, a count beyond the payload, a value
// that is not 4 bytes, a list that is not a multiple of 16, an error form that is not
// 8 + 2c bytes; an empty error form is an empty message with code 0). Receivers log such
// a packet and close the connection.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <vector>

#include "fhnr/MessageCodes.h"
#include "fhnr/Uuid.h"

namespace fhnr {

// The form a message code carries (from the message table in MessageCodes.h).
PayloadForm FormOf(std::uint32_t code);

// Largest payload accepted for a code: text-like forms 1 MiB, data forms 1 GiB, lists of task
// ids kMaxListIds ids (4 MiB; far more tasks than one command is given in practice, and
// senders split a longer list into several commands).
constexpr std::uint32_t kMaxTextPayload = 1u << 20;
constexpr std::uint32_t kMaxBytesPayload = 1u << 30;
constexpr std::uint32_t kMaxListIds = 1u << 18;
constexpr std::uint32_t kMaxListPayload = kMaxListIds * 16;
std::uint32_t MaxPayloadFor(std::uint32_t code);
// Largest payload a peer may send before its CLIENT_CONNECT is accepted: a connect name.
constexpr std::uint32_t kMaxConnectPayload = 64u << 10;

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
// Text form, all of it: NULs at the end are dropped, a NUL with text behind it stays in *text
// (for receivers that must not let a NUL cut a name short unnoticed).
bool DecodeWholeText(const QByteArray& payload, QString* text);
// Counted and resource forms: the text ends at the first NUL among the count characters.
bool DecodeCounted(const QByteArray& payload, QString* text, QByteArray* data);
// The same without copying the data: *data views it inside the payload (valid while the
// payload lives), so a big payload is held once.
bool DecodeCountedView(const QByteArray& payload, QString* text, QByteArrayView* data);
bool DecodeResource(const QByteArray& payload, QString* name, QByteArray* bytes);
bool DecodeError(const QByteArray& payload, QString* message, std::uint32_t* errorCode);
bool DecodeValue(const QByteArray& payload, std::uint32_t* value);
bool DecodeFloat(const QByteArray& payload, float* value);
bool DecodeIdentifier(const QByteArray& payload, Uuid* id);
bool DecodeList(const QByteArray& payload, std::vector<Uuid>* ids);

// Checks a payload against the form of its code without keeping the values.
bool PayloadFitsForm(std::uint32_t code, const QByteArray& payload);
// The same from the payload's size and its first bytes (at least kFormHeadBytes of them, or
// all when it is shorter): every form is told by its size and the count at its head, so a
// payload still in pieces is checked without joining them.
constexpr std::size_t kFormHeadBytes = 4;
bool PayloadFitsForm(std::uint32_t code, std::uint64_t size, QByteArrayView head);

}  // namespace fhnr

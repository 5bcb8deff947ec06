/*
 * Converts ids between raw bytes in RFC 4122 order, text and hash values, using QUuid for
 * generation, parsing and formatting.
 */
#include "fhnr/Uuid.h"

#include <QUuid>
#include <cstring>

namespace fhnr {

// Copies kSize bytes unchecked, so raw16 must point to at least that many.
Uuid::Uuid(const std::uint8_t* raw16) { std::memcpy(bytes_.data(), raw16, kSize); }

Uuid Uuid::createUuid() {
    const QByteArray raw = QUuid::createUuid().toRfc4122();
    return Uuid(reinterpret_cast<const std::uint8_t*>(raw.constData()));
}

Uuid Uuid::fromString(const QString& text) {
    const QUuid parsed = QUuid::fromString(text.trimmed());
    // Unparsable text and the all-zero id both end here, so callers cannot tell them apart.
    if (parsed.isNull()) return Uuid();
    const QByteArray raw = parsed.toRfc4122();
    return Uuid(reinterpret_cast<const std::uint8_t*>(raw.constData()));
}

bool Uuid::isNull() const {
    for (std::uint8_t b : bytes_)
        if (b != 0) return false;
    return true;
}

QString Uuid::toString() const {
    const QByteArray raw(reinterpret_cast<const char*>(bytes_.data()), kSize);
    return QUuid::fromRfc4122(raw).toString(QUuid::WithoutBraces);
}

std::size_t qHash(const Uuid& id, std::size_t seed) noexcept {
    // The bytes are random for every id the system creates; fold them with FNV-1a.
    std::uint64_t h = 1469598103934665603ull ^ seed;
    for (std::size_t i = 0; i < Uuid::kSize; ++i) {
        h ^= id.data()[i];
        // Multiplying after each XOR makes a byte's position count, so reordered bytes hash
        // differently.
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}

}  // namespace fhnr

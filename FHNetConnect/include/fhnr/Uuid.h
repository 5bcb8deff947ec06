// fhnr::Uuid: the 16-byte identifier of sessions, tasks and agents.
//
// A plain value: 16 raw bytes exactly as they travel in a packet header. The null id
// (all bytes zero) is what a default-constructed Uuid holds. Ordering is a byte compare.
// The text form is lower-case 8-4-4-4-12 without braces; parsing also accepts braces and
// upper case and gives the null id for anything else. Thread-safe as any value type.
#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace fhnr {

class Uuid {
public:
    static constexpr std::size_t kSize = 16;

    Uuid() : bytes_{} {}
    explicit Uuid(const std::uint8_t* raw16);

    // A new random id.
    static Uuid createUuid();
    // The id a text names, or the null id when the text is not an id.
    static Uuid fromString(const QString& text);

    bool isNull() const;
    const std::uint8_t* data() const { return bytes_.data(); }

    QString toString() const;
    // Same text as toString(); kept for callers that name the wide form.
    QString toWString() const { return toString(); }

    friend bool operator==(const Uuid& a, const Uuid& b) { return a.bytes_ == b.bytes_; }
    friend bool operator!=(const Uuid& a, const Uuid& b) { return a.bytes_ != b.bytes_; }
    friend bool operator<(const Uuid& a, const Uuid& b) { return a.bytes_ < b.bytes_; }

private:
    std::array<std::uint8_t, kSize> bytes_;
};

std::size_t qHash(const Uuid& id, std::size_t seed = 0) noexcept;

}  // namespace fhnr

template <>
struct std::hash<fhnr::Uuid> {
    std::size_t operator()(const fhnr::Uuid& id) const noexcept { return fhnr::qHash(id); }
};

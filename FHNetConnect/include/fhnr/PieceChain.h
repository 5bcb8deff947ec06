// PieceChain: bytes gathered in pieces that never grow, so that taking more never copies what
// is already held (nginx keeps a request body in a chain of buffers for the same reason);
// joined into one buffer once, when whole, or handed on piece by piece.
//
// A piece is allocated at the size it is given and filled; the next bytes go into a new one.
// NextPieceSize suggests a size: at least kFirstPiece, each piece as large as all before it
// (so the pieces double what is held), at most kLargestPiece, never past what is still to come.
// What a chain holds is then what arrived plus the free end of its last piece: at most twice
// what arrived, and at most one piece more. A reader that counts its memory grants each piece
// before it is added, and may grant less than suggested (the piece is then smaller).
// Not thread-safe: one owner at a time.
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fhnr {

class PieceChain {
public:
    static constexpr std::size_t kFirstPiece = std::size_t(4) << 10;
    // One socket read of the farm's links at most: a big payload's pieces then cost one
    // allocation per read, and its free end one read.
    static constexpr std::size_t kLargestPiece = std::size_t(64) << 10;

    // The size of the next piece, when left bytes are still to come in all and arriving of
    // them are at hand now (a piece for all of them at once saves a few small ones). 0 when
    // nothing is left.
    std::size_t NextPieceSize(std::uint64_t left, std::size_t arriving) const;
    // Adds an empty piece of size bytes (at least 1) once the last one is full (Room() is 0);
    // may throw std::bad_alloc.
    void AddPiece(std::size_t size);
    // Free bytes at the end of the last piece.
    std::size_t Room() const { return m_capacity - m_size; }
    // Copies up to Room() bytes; returns how many.
    std::size_t Append(const char* data, std::size_t size);

    std::size_t Size() const { return m_size; }          // bytes held
    std::size_t Capacity() const { return m_capacity; }  // bytes allocated
    bool IsEmpty() const { return m_size == 0; }
    // The pieces in order, each full but perhaps the last.
    const std::vector<QByteArray>& Pieces() const { return m_pieces; }
    // A copy of the first bytes held, at most n of them.
    QByteArray Head(std::size_t n) const;

    // The bytes as one buffer: one copy of them all, none when a single full piece holds them.
    // The chain is empty afterwards.
    QByteArray Join();
    void Clear();

private:
    std::vector<QByteArray> m_pieces;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

}  // namespace fhnr

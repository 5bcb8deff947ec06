/*
 * Collects a growing payload in separate blocks, so bytes already stored are not copied each time
 * more room is needed. AddPiece makes room, Append fills the last piece and may take less than
 * offered, and Join or Clear empties the chain for reuse.
 */
#include "fhnr/PieceChain.h"

#include <algorithm>
#include <cstring>

namespace fhnr {

// Asks for as much as is already reserved, so the total roughly doubles, within the first and
// largest piece sizes and never beyond what is left. With 1 MB reserved and 300 KB left, the piece
// is 300 KB.
std::size_t PieceChain::NextPieceSize(std::uint64_t left, std::size_t arriving) const {
    const std::size_t size = std::max(
        {kFirstPiece, std::min(m_capacity, kLargestPiece), std::min(arriving, kLargestPiece)});
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
}

void PieceChain::AddPiece(std::size_t size) {
    QByteArray piece;
    piece.reserve(static_cast<qsizetype>(size));
    m_pieces.push_back(std::move(piece));
    m_capacity += size;
}

std::size_t PieceChain::Append(const char* data, std::size_t size) {
    const std::size_t n = std::min(size, Room());
    if (n == 0) return 0;
    m_pieces.back().append(data, static_cast<qsizetype>(n));
    m_size += n;
    return n;
}

QByteArray PieceChain::Head(std::size_t n) const {
    QByteArray head;
    for (const QByteArray& piece : m_pieces) {
        if (std::size_t(head.size()) >= n) break;
        head.append(piece.left(qsizetype(n) - head.size()));
    }
    return head;
}

QByteArray PieceChain::Join() {
    QByteArray whole;
    // A lone piece is moved out without a copy.
    if (m_pieces.size() == 1) {
        whole = std::move(m_pieces.front());
    } else if (!m_pieces.empty()) {
        whole = QByteArray(static_cast<qsizetype>(m_size), Qt::Uninitialized);
        char* at = whole.data();
        for (const QByteArray& piece : m_pieces) {
            std::memcpy(at, piece.constData(), static_cast<std::size_t>(piece.size()));
            at += piece.size();
        }
    }
    Clear();
    return whole;
}

void PieceChain::Clear() {
    m_pieces.clear();
    m_size = 0;
    m_capacity = 0;
}

}  // namespace fhnr

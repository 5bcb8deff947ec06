#include "StreamedPayload.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "NetServer/StoreLanes.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"

namespace {
// The u32 count in front of a counted text.
constexpr std::size_t kCountBytes = 4;
}  // namespace

StreamedPayload::StreamedPayload(std::uint32_t code, std::uint64_t length, bool counted,
                                 std::size_t maxTextBytes, Place place, StoreLanes* lanes,
                                 const void* lane, std::shared_ptr<IncomingBudget> budget,
                                 IncomingBudget::AccountPtr account)
    : m_code(code),
      m_length(length),
      m_maxTextBytes(maxTextBytes),
      m_place(std::move(place)),
      m_lanes(lanes),
      m_lane(lane),
      m_budget(std::move(budget)),
      m_account(std::move(account)),
      m_textDone(!counted) {}

std::size_t StreamedPayload::Take(const char* data, std::size_t size) {
    std::size_t taken = m_textDone ? 0 : TakeText(data, size);
    if (m_malformed) {
        // Dropped: the connection is closed for it, the stream only stays in step.
        m_received += size - taken;
        return size;
    }
    while (taken < size) {
        if (m_pieceClaim == nullptr && !StartPiece()) break;
        const std::size_t filled = static_cast<std::size_t>(m_piece.size());
        const std::size_t n = std::min(m_pieceTarget - filled, size - taken);
        m_piece.append(data + taken, static_cast<qsizetype>(n));
        taken += n;
        m_received += n;
        if (filled + n == m_pieceTarget) PostPiece();
    }
    return taken;
}

std::size_t StreamedPayload::TakeText(const char* data, std::size_t size) {
    std::size_t taken =
        std::min(size, kCountBytes - std::min<std::size_t>(kCountBytes, m_textBytes.size()));
    m_textBytes.append(data, static_cast<qsizetype>(taken));
    if (static_cast<std::size_t>(m_textBytes.size()) >= kCountBytes) {
        const std::uint64_t textBytes =
            2ull * fhnr::GetU32(reinterpret_cast<const std::uint8_t*>(m_textBytes.constData()));
        if (kCountBytes + textBytes > m_length || textBytes > m_maxTextBytes) {
            m_malformed = true;
            m_textDone = true;
        } else {
            const std::size_t want =
                kCountBytes + static_cast<std::size_t>(textBytes) - m_textBytes.size();
            const std::size_t n = std::min(want, size - taken);
            m_textBytes.append(data + taken, static_cast<qsizetype>(n));
            taken += n;
            if (n == want) {
                fhnr::DecodeCounted(m_textBytes, &m_text, nullptr);
                m_textLength = static_cast<std::uint64_t>(m_textBytes.size());
                m_textBytes = QByteArray();
                m_textDone = true;
            }
        }
    }
    m_received += taken;
    return taken;
}

bool StreamedPayload::StartPiece() {
    const std::size_t target =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, m_length - m_received));
    m_pieceClaim = m_budget->TryTake(m_account, target);
    if (!m_pieceClaim) return false;
    {
        std::lock_guard<std::mutex> guard(m_poolMutex);
        if (!m_pool.empty()) {
            m_piece = std::move(m_pool.back());
            m_pool.pop_back();
        }
    }
    m_piece.resize(0);
    if (static_cast<std::size_t>(m_piece.capacity()) < target)
        m_piece.reserve(static_cast<qsizetype>(target));
    m_pieceTarget = target;
    return true;
}

void StreamedPayload::PostPiece() {
    std::shared_ptr<StreamedPayload> self = shared_from_this();
    QByteArray piece = std::exchange(m_piece, QByteArray());
    IncomingBudget::Claim claim = std::exchange(m_pieceClaim, nullptr);
    m_lanes->Post(m_lane, [self, piece, claim]() mutable {
        self->WritePiece(std::exchange(piece, QByteArray()));
        // The piece's memory counts until it is back in the pool.
        claim.reset();
    });
}

void StreamedPayload::WritePiece(QByteArray piece) {
    if (!m_fileOpened) {
        m_file = StagedFile::Open(m_place.folder, m_place.forName);
        m_fileOpened = true;
    }
    m_file.Append(piece.constData(), static_cast<std::size_t>(piece.size()));
    std::lock_guard<std::mutex> guard(m_poolMutex);
    m_pool.push_back(std::move(piece));
}

StagedFile StreamedPayload::TakeFile() {
    if (!m_fileOpened) {
        // A counted payload with no data after its text: an empty file.
        m_file = StagedFile::Open(m_place.folder, m_place.forName);
        m_fileOpened = true;
    }
    m_file.Close();
    {
        std::lock_guard<std::mutex> guard(m_poolMutex);
        m_pool.clear();
    }
    return std::move(m_file);
}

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
    if (!m_textDone) return taken;  // the text waits for room, or for more bytes
    if (m_malformed) {
        // Dropped: the connection is closed for it, the stream only stays in step.
        m_received += size - taken;
        return size;
    }
    while (taken < size) {
        if (!m_pieceStarted) StartPiece();
        const std::size_t filled = static_cast<std::size_t>(m_piece.bytes.size());
        const std::size_t n = MakeRoom(std::min(m_pieceTarget - filled, size - taken));
        if (n == 0) {
            // No room to grow: what the piece holds is written now, and its room comes back
            // for the next bytes once it is (waiting with it could wait for ever).
            if (filled > 0) PostPiece();
            break;
        }
        m_piece.bytes.append(data + taken, static_cast<qsizetype>(n));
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
            const std::size_t arrived = std::min(want, size - taken);
            // The text is held until the handler has it: its memory counts like a piece's.
            if (!m_textClaim) m_textClaim = m_budget->TryTake(m_account, 0);
            const std::size_t n = arrived > 0 ? m_budget->GrowUpTo(m_textClaim, arrived) : 0;
            m_needed = arrived - n;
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

void StreamedPayload::StartPiece() {
    m_pieceTarget =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, m_length - m_received));
    {
        std::lock_guard<std::mutex> guard(m_poolMutex);
        if (!m_pool.empty()) {
            m_piece = std::move(m_pool.back());
            m_pool.pop_back();
        }
    }
    if (!m_piece.claim) m_piece = Piece{QByteArray(), m_budget->TryTake(m_account, 0), 0};
    m_piece.bytes.resize(0);
    m_pieceStarted = true;
}

std::size_t StreamedPayload::MakeRoom(std::size_t want) {
    const std::size_t filled = static_cast<std::size_t>(m_piece.bytes.size());
    if (filled + want <= m_piece.claimed) return want;
    // Grows by doubling from what arrived, never past the piece.
    const std::size_t wanted =
        std::min(m_pieceTarget, std::max({filled + want, 2 * m_piece.claimed, kFirstStep}));
    // Short of room for that, by a step at least, so that small reads do not copy the piece
    // each time; and written pieces waiting for reuse give their room to this one when there
    // is no other.
    const std::size_t step =
        std::min(m_pieceTarget, std::max(filled + want, m_piece.claimed + kPieceStep));
    for (;;) {
        if (m_budget->TryGrow(m_piece.claim, wanted - m_piece.claimed)) {
            GrowPiece(wanted);
            return want;
        }
        const std::size_t grown = m_budget->GrowUpTo(m_piece.claim, step - m_piece.claimed);
        if (grown > 0) {
            GrowPiece(m_piece.claimed + grown);
            return std::min(want, m_piece.claimed - filled);
        }
        if (!DropPooledPiece()) {
            m_needed = filled + want - m_piece.claimed;
            return m_piece.claimed - filled;
        }
    }
}

void StreamedPayload::GrowPiece(std::size_t size) {
    m_piece.claimed = size;
    m_piece.bytes.reserve(static_cast<qsizetype>(size));
}

bool StreamedPayload::DropPooledPiece() {
    Piece dropped;
    {
        std::lock_guard<std::mutex> guard(m_poolMutex);
        if (m_pool.empty()) return false;
        dropped = std::move(m_pool.back());
        m_pool.pop_back();
    }
    return true;
}

void StreamedPayload::PostPiece() {
    std::shared_ptr<StreamedPayload> self = shared_from_this();
    m_lanes->Post(m_lane, [self, piece = std::exchange(m_piece, Piece())]() mutable {
        self->WritePiece(std::exchange(piece, Piece()));
    });
    m_pieceStarted = false;
}

void StreamedPayload::WritePiece(Piece piece) {
    if (!m_fileOpened) {
        m_file = StagedFile::Open(m_place.folder, m_place.forName);
        m_fileOpened = true;
    }
    m_file.Append(piece.bytes.constData(), static_cast<std::size_t>(piece.bytes.size()));
    {
        std::lock_guard<std::mutex> guard(m_poolMutex);
        m_pool.push_back(std::move(piece));
    }
    // A connection waiting for room may go on with this piece.
    m_budget->Nudge(m_account);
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
    // The handler has the text now (it is read before the file is taken).
    m_textClaim.reset();
    return std::move(m_file);
}

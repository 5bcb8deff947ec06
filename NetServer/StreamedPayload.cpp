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
                                 std::size_t maxTextBytes, std::size_t quietBytes, Place place,
                                 StoreLanes* lanes, const void* lane,
                                 std::shared_ptr<IncomingBudget> budget,
                                 IncomingBudget::AccountPtr account)
    : m_code(code),
      m_length(length),
      m_maxTextBytes(maxTextBytes),
      m_quietBytes(quietBytes),
      m_place(std::move(place)),
      m_lanes(lanes),
      m_lane(lane),
      m_budget(std::move(budget)),
      m_account(std::move(account)),
      m_textDone(!counted) {}

std::size_t StreamedPayload::Take(const char* data, std::size_t size) {
    m_waitsForWrites = false;
    std::size_t taken = m_textDone ? 0 : TakeText(data, size);
    if (!m_textDone) return taken;  // the text waits for room, or for more bytes
    if (m_malformed) {
        // Dropped: the connection is closed for it, the stream only stays in step.
        m_received += size - taken;
        return size;
    }
    while (taken < size) {
        if (!m_batch.claim) {
            m_batchTarget = static_cast<std::size_t>(std::min<std::uint64_t>(kBatchBytes, Left()));
            m_batch.claim = m_budget->TryTake(m_account, 0);
        }
        if (m_batch.chain.Room() == 0 && !AddPiece(size - taken)) {
            // No room: what the batch holds is written now, and its room comes back for the
            // next bytes once it is.
            const bool posted = !m_batch.chain.IsEmpty();
            if (posted) PostBatch();
            m_waitsForWrites = posted || m_batchesInFlight.load() > 0;
            break;
        }
        const std::size_t n = m_batch.chain.Append(data + taken, size - taken);
        taken += n;
        m_received += n;
        if (m_batch.chain.Size() == m_batchTarget) PostBatch();
    }
    return taken;
}

void StreamedPayload::Flush() {
    // Beyond what a quiet peer may keep (its batch may have grown into the shared room while
    // nobody waited for it), what is gathered goes to the file.
    if (m_batch.chain.Size() > m_quietBytes) PostBatch();
    // Until the peer sends more, its staged file holds no descriptor: a crowd of uploads that
    // wait for their peers would otherwise take one each beside their sockets.
    if (!m_batchPosted || m_parkPosted) return;
    m_lanes->Post(m_lane, [self = shared_from_this()] { self->ParkFile(); });
    m_parkPosted = true;
}

void StreamedPayload::ParkFile() {
    if (m_fileOpened) m_file.Park();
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

bool StreamedPayload::AddPiece(std::size_t arriving) {
    const std::size_t wanted =
        m_batch.chain.NextPieceSize(m_batchTarget - m_batch.chain.Size(), arriving);
    const std::size_t granted = m_budget->TryGrow(m_batch.claim, wanted)
                                    ? wanted
                                    : m_budget->GrowUpTo(m_batch.claim, wanted);
    if (granted == 0) return false;
    m_batch.chain.AddPiece(granted);
    return true;
}

void StreamedPayload::PostBatch() {
    m_batchPosted = true;
    m_parkPosted = false;
    ++m_batchesInFlight;
    m_lanes->Post(m_lane,
                  [self = shared_from_this(), batch = std::exchange(m_batch, Batch())]() mutable {
                      self->WriteBatch(batch);
                      // The count goes first, then the memory and its claim: a wait for its
                      // own bytes that sees none in flight finds their room back or is woken by
                      // the give-back (IncomingBudget::AwaitOwn).
                      --self->m_batchesInFlight;
                      batch = Batch();
                  });
}

void StreamedPayload::WriteBatch(const Batch& batch) {
    if (!m_fileOpened) {
        m_file = StagedFile::Open(m_place.folder, m_place.forName);
        m_fileOpened = true;
    }
    for (const QByteArray& piece : batch.chain.Pieces())
        m_file.Append(piece.constData(), static_cast<std::size_t>(piece.size()));
}

StagedFile StreamedPayload::TakeFile() {
    if (!m_fileOpened) {
        // A counted payload with no data after its text: an empty file.
        m_file = StagedFile::Open(m_place.folder, m_place.forName);
        m_fileOpened = true;
    }
    m_file.Close();
    // The handler has the text now (it is read before the file is taken).
    m_textClaim.reset();
    return std::move(m_file);
}

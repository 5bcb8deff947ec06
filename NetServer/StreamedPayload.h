// StreamedPayload: one big payload written to a staged file while it arrives, so the server
// never holds it in memory whole (private to NetServer).
//
// The reactor thread hands it the payload's bytes (Take). A counted payload's text (the name
// or type in front of the data) is kept; the data is gathered into a batch of pieces that
// never grow (PieceChain), each piece claimed from the incoming budget before it is added:
// without room, Take takes fewer bytes and the connection stops reading until room frees up,
// so a peer that announces much and sends little holds little, and no growth copies what is
// gathered. A batch goes to the connection's store lane, which appends it to a StagedFile in
// the spool folder behind whatever the connection posted there before and then frees it (its
// room comes back): when it holds kBatchBytes, when there is no room for more (waiting with it
// could wait for ever; the connection then waits for that batch to be written, not for the
// shared room, see WaitsForItsWrites), and when the peer has sent nothing more for now and the
// batch holds more than a quiet peer may keep (Flush), so that a payload waiting for its peer
// holds no shared room and the few bytes a quiet peer trickles wait in memory instead of
// costing a file write each; the staged file then also lets go of its descriptor until the
// next batch.
// Once the last byte has arrived, the message handler (posted behind the last batch on the
// same lane) takes the text and the finished file.
//
// Threads: Take, Flush and Malformed on the reactor thread; the batch writes and TakeFile on
// the connection's lane, one at a time. Shared by the connection and the lane work; the
// staged file goes with the last owner unless taken.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "NetLink/IncomingBudget.h"
#include "NetUtils/FolderHandle.h"
#include "NetUtils/StagedFile.h"
#include "fhnr/PieceChain.h"

class StoreLanes;

class StreamedPayload : public std::enable_shared_from_this<StreamedPayload> {
public:
    // The most data gathered before it is written: a write per MiB keeps the lane's work per
    // byte small while the peer sends at full speed.
    static constexpr std::size_t kBatchBytes = std::size_t(1) << 20;

    struct Place {
        FolderHandle folder;  // the spool folder (on the file system of the session store)
        QString forName;      // what the staged file is named after
    };
    // code, length: the message and its payload's length; counted: the payload starts with a
    // counted text (u32 count, then count UTF-16 characters, at most maxTextBytes of them).
    // quietBytes: what it keeps of its data in memory while its peer is silent (Flush).
    // lane: the key of the connection's lane.
    StreamedPayload(std::uint32_t code, std::uint64_t length, bool counted,
                    std::size_t maxTextBytes, std::size_t quietBytes, Place place,
                    StoreLanes* lanes, const void* lane, std::shared_ptr<IncomingBudget> budget,
                    IncomingBudget::AccountPtr account);

    std::uint32_t Code() const { return m_code; }
    std::uint64_t Length() const { return m_length; }
    // Reactor thread: bytes of the payload still to come.
    std::uint64_t Left() const { return m_length - m_received; }

    // Reactor thread: takes up to size bytes of the payload; fewer when the budget has no
    // room for the next piece (the rest is offered again later).
    std::size_t Take(const char* data, std::size_t size);
    // Reactor thread: the last Take stopped for want of room while a batch of this payload
    // was on its way to the file (posted by that Take or before): its bytes coming back are
    // room enough to go on, so the connection waits for them (IncomingBudget::AwaitOwn).
    bool WaitsForItsWrites() const { return m_waitsForWrites; }
    // Any thread: a batch of this payload is still on its way to the file (its room not yet
    // given back).
    bool BatchesOnTheirWay() const { return m_batchesInFlight.load() > 0; }
    // Reactor thread: the peer has sent nothing more for now; what is gathered goes to the
    // file when it is more than quietBytes.
    void Flush();
    // Reactor thread: the counted text does not fit the payload or is longer than allowed;
    // the bytes are still taken (and dropped) so the stream stays in step.
    bool Malformed() const { return m_malformed; }

    // Lane, after the last batch was written: the counted text (empty for a bytes form) and
    // the file holding the data (its Status says whether every batch reached it).
    const QString& Text() const { return m_text; }
    // Lane, likewise: how many data bytes the peer sent behind the text (the whole payload
    // for a bytes form), whether or not they all reached the file.
    std::uint64_t DataLength() const { return m_length - m_textLength; }
    StagedFile TakeFile();

private:
    // Gathered data and the claim that counts it.
    struct Batch {
        fhnr::PieceChain chain;
        IncomingBudget::Claim claim;
    };
    // The text in front of the data; returns how many bytes it took.
    std::size_t TakeText(const char* data, std::size_t size);
    // Adds a piece for arriving bytes to the batch as far as the budget has room; false when
    // it has none.
    bool AddPiece(std::size_t arriving);
    // Posts the batch to the lane (a new one starts with the next bytes).
    void PostBatch();
    // Lane: appends a batch to the staged file.
    void WriteBatch(const Batch& batch);
    // Lane: the staged file lets go of its descriptor until the next batch.
    void ParkFile();

    const std::uint32_t m_code;
    const std::uint64_t m_length;
    const std::size_t m_maxTextBytes;
    const std::size_t m_quietBytes;
    const Place m_place;
    StoreLanes* const m_lanes;
    const void* const m_lane;
    const std::shared_ptr<IncomingBudget> m_budget;
    const IncomingBudget::AccountPtr m_account;

    // Reactor thread.
    std::uint64_t m_received = 0;
    bool m_textDone;
    QByteArray m_textBytes;             // the count and the characters while they arrive
    IncomingBudget::Claim m_textClaim;  // counts the text while it is held
    bool m_malformed = false;
    Batch m_batch;
    std::size_t m_batchTarget = 0;  // the batch is posted when it holds this many bytes
    bool m_batchPosted = false;     // a batch went to the lane (the file is, or will be, open)
    bool m_parkPosted = false;      // a park went to the lane after the last batch
    bool m_waitsForWrites = false;  // see WaitsForItsWrites
    // Batches posted whose room has not come back yet (counted down on the lane once their
    // claim is gone).
    std::atomic<int> m_batchesInFlight{0};

    // Written by the reactor thread before the first batch or the handler is posted; read on
    // the lane after that (the lane's queue orders the two).
    QString m_text;
    std::uint64_t m_textLength = 0;  // the count and the characters

    // Lane.
    StagedFile m_file;
    bool m_fileOpened = false;
};

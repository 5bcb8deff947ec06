// StreamedPayload: one big payload written to a staged file while it arrives, so the server
// never holds it in memory whole (private to NetServer).
//
// The reactor thread hands it the payload's bytes (Take). A counted payload's text (the name
// or type in front of the data) is kept; the data is gathered into pieces of kPieceBytes, and
// the connection's store lane appends each full piece to a StagedFile in the spool folder,
// behind whatever the connection posted there before. A piece's memory grows with the bytes
// that arrive (doubling from what arrived), each growth claimed from the incoming budget
// before it is made: without room, Take takes fewer bytes and the connection stops reading
// until room frees up, so a peer that announces much and sends little holds little. Written
// pieces are reused for the next ones, so an upload of any size runs through a few pieces of
// warm memory; a piece keeps its claim while it waits for reuse, so the budget counts every
// byte the stream really holds, and its return wakes a connection waiting for room.
// Once the last byte has arrived, the message handler (posted behind the last piece on the
// same lane) takes the text and the finished file.
//
// Threads: Take and Malformed on the reactor thread; the piece writes and TakeFile on the
// connection's lane, one at a time; the pool of written pieces has its own mutex. Shared by the
// connection and the lane work; the staged file goes with the last owner unless taken.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "NetLink/IncomingBudget.h"
#include "NetUtils/StagedFile.h"

class StoreLanes;

class StreamedPayload : public std::enable_shared_from_this<StreamedPayload> {
public:
    // How much data one piece gathers before it is written.
    static constexpr std::size_t kPieceBytes = std::size_t(1) << 20;
    // A new piece's least memory; it grows from what arrived, doubling.
    static constexpr std::size_t kFirstStep = std::size_t(4) << 10;
    // The least a piece grows by when there is no room for doubling: what one read of the
    // socket brings at most.
    static constexpr std::size_t kPieceStep = std::size_t(64) << 10;

    struct Place {
        QString folder;   // the spool folder (on the file system of the session store)
        QString forName;  // what the staged file is named after
    };
    // code, length: the message and its payload's length; counted: the payload starts with a
    // counted text (u32 count, then count UTF-16 characters, at most maxTextBytes of them).
    // lane: the key of the connection's lane.
    StreamedPayload(std::uint32_t code, std::uint64_t length, bool counted,
                    std::size_t maxTextBytes, Place place, StoreLanes* lanes, const void* lane,
                    std::shared_ptr<IncomingBudget> budget, IncomingBudget::AccountPtr account);

    std::uint32_t Code() const { return m_code; }
    std::uint64_t Length() const { return m_length; }

    // Reactor thread: takes up to size bytes of the payload; fewer when the budget has no
    // room for the next piece (the rest is offered again later).
    std::size_t Take(const char* data, std::size_t size);
    // Reactor thread: the counted text does not fit the payload or is longer than allowed;
    // the bytes are still taken (and dropped) so the stream stays in step.
    bool Malformed() const { return m_malformed; }
    // Reactor thread, after Take took fewer bytes than it was given: the room it waits for.
    std::size_t NeededRoom() const { return m_needed; }

    // Lane, after the last piece was written: the counted text (empty for a bytes form) and
    // the file holding the data (its Status says whether every piece reached it).
    const QString& Text() const { return m_text; }
    // Lane, likewise: how many data bytes the peer sent behind the text (the whole payload
    // for a bytes form), whether or not they all reached the file.
    std::uint64_t DataLength() const { return m_length - m_textLength; }
    StagedFile TakeFile();

private:
    // The text in front of the data; returns how many bytes it took.
    std::size_t TakeText(const char* data, std::size_t size);
    // A piece of memory and the claim that counts it.
    struct Piece {
        QByteArray bytes;
        IncomingBudget::Claim claim;
        std::size_t claimed = 0;  // bytes the claim holds
    };
    // Takes a written piece for reuse, or starts an empty one.
    void StartPiece();
    // Room in the current piece for up to want more bytes (growing it as the budget allows);
    // returns how many fit.
    std::size_t MakeRoom(std::size_t want);
    void GrowPiece(std::size_t size);
    // Frees a written piece kept for reuse (and its claim); false when none is kept.
    bool DropPooledPiece();
    // Posts the current piece to the lane.
    void PostPiece();
    // Lane: appends a piece to the staged file and keeps it (with its claim) for the next one.
    void WritePiece(Piece piece);

    const std::uint32_t m_code;
    const std::uint64_t m_length;
    const std::size_t m_maxTextBytes;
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
    Piece m_piece;
    bool m_pieceStarted = false;
    std::size_t m_pieceTarget = 0;  // the piece is posted when it holds this many bytes
    std::size_t m_needed = 0;       // the room the last short Take waits for

    // Written by the reactor thread before the first piece or the handler is posted; read on
    // the lane after that (the lane's queue orders the two).
    QString m_text;
    std::uint64_t m_textLength = 0;  // the count and the characters

    // Lane.
    StagedFile m_file;
    bool m_fileOpened = false;

    // Pieces written and free for reuse (both threads).
    std::mutex m_poolMutex;
    std::vector<Piece> m_pool;
};

// ResourceReceipt: one AGENT_CMD_SETRESOURCEDATA payload, taken in as it arrives.
//
// The head of the payload (the name's count and characters) is gathered first; then the claim
// function says whether a RequestResource waits for that resource. A claimed resource that is
// wanted in a file goes there as it arrives, a read's worth at a time, so it is never held in
// memory; one wanted in memory is gathered in pieces (PieceChain) and joined once. A resource
// nobody claims (a late answer, a push) is gathered whole, head included, to be handled as
// any buffered packet. A head whose count runs past the payload is gathered whole as well: the
// receiver's form check refuses it.
// A receipt destroyed before Finish discards its file, so a link that ends in the middle of a
// payload leaves no file behind.
// Not thread-safe: the connection's reader thread makes it, feeds it and finishes it.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ResourceFile.h"
#include "ResourceRequest.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/PieceChain.h"

namespace fhnr {

class ResourceReceipt {
public:
    // Called once the name is read; returns the request it answers, marked arriving, or null.
    using ClaimFunction =
        std::function<std::shared_ptr<ResourceRequest>(const Uuid& session, const QString& name)>;

    ResourceReceipt(const PacketHeader& header, ClaimFunction claim);

    // The next bytes of the payload, in order; takes them all.
    void Take(const char* data, std::size_t size);

    // The request this payload answers (null while the head is incomplete or when unclaimed).
    const std::shared_ptr<ResourceRequest>& Request() const { return request_; }
    // The payload is complete and claimed: the outcome for its request (ResourceRequest
    // results), with *data (memory target) and *size. A request abandoned meanwhile gets its
    // file discarded.
    unsigned Finish(QByteArray* data, std::uint64_t* size);
    // The payload is complete and unclaimed: all of it.
    QByteArray TakePayload();

private:
    enum class Stage { Head, ToFile, ToMemory, Whole };

    void TakeHead(const char*& data, std::size_t& size);
    void StartBody();
    void Gather(const char* data, std::size_t size);

    const PacketHeader header_;
    ClaimFunction claim_;
    Stage stage_ = Stage::Head;
    QByteArray head_;             // count and name while the stage is Head
    std::uint64_t headSize_ = 0;  // 4 + 2 x count, once the count is read
    std::uint64_t left_ = 0;      // payload bytes still to come
    std::shared_ptr<ResourceRequest> request_;
    std::optional<ResourceFile> file_;
    PieceChain pieces_;
};

}  // namespace fhnr

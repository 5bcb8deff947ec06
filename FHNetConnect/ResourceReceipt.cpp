/*
 * Sorts one payload's bytes into a file, into memory or into a whole-payload buffer while they are
 * still arriving. Take feeds TakeHead until the count and name are complete; StartBody then asks
 * the claim function and sets the stage, which decides where later bytes go and what Finish
 * returns. The stage leaves Head once and then stays as it is. After the last byte the caller uses
 * Finish for a claimed payload and TakePayload for an unclaimed one.
 */
#include "ResourceReceipt.h"

#include <QDebug>
#include <algorithm>
#include <utility>

#include "fhnr/Payload.h"

namespace fhnr {

ResourceReceipt::ResourceReceipt(const PacketHeader& header, ClaimFunction claim)
    : header_(header), claim_(std::move(claim)) {}

void ResourceReceipt::Take(const char* data, std::size_t size) {
    // TakeHead moves data and size past what it used, so a read that holds the end of the head and
    // the start of the body reaches the switch with the body bytes alone.
    if (stage_ == Stage::Head) TakeHead(data, size);
    if (size == 0) return;
    switch (stage_) {
        case Stage::ToFile:
            // A requester that stopped waiting wants nothing more: its file goes at once.
            if (request_->abandoned.load()) file_.reset();
            if (file_) file_->Write(data, size);
            return;
        case Stage::ToMemory:
        case Stage::Whole:
            Gather(data, size);
            return;
        case Stage::Head:
            return;
    }
}

void ResourceReceipt::TakeHead(const char*& data, std::size_t& size) {
    while (size > 0 && stage_ == Stage::Head) {
        const std::size_t want =
            headSize_ > 0 ? static_cast<std::size_t>(headSize_) : kFormHeadBytes;
        const std::size_t n = std::min(size, want - static_cast<std::size_t>(head_.size()));
        head_.append(data, static_cast<qsizetype>(n));
        data += n;
        size -= n;
        // With dataLength 20, a count of 5 gives headSize_ 14 and leaves 6 body bytes. A count of
        // 9 would need 18 of the 16 bytes after the count, so the stage becomes Whole. The count
        // is held in 64 bits, so doubling it cannot wrap.
        if (headSize_ == 0 && head_.size() == qsizetype(kFormHeadBytes)) {
            const std::uint64_t count = GetU32(reinterpret_cast<const std::uint8_t*>(head_.data()));
            // A count past the payload, or a name longer than any text, is no name: the whole
            // payload goes to the form check.
            if (count * 2 > header_.dataLength - kFormHeadBytes || count * 2 > kMaxTextPayload) {
                stage_ = Stage::Whole;
                break;
            }
            headSize_ = kFormHeadBytes + count * 2;
        }
        if (headSize_ > 0 && std::uint64_t(head_.size()) == headSize_) StartBody();
    }
    // The head is part of what TakePayload returns, so it must enter the pieces before the rest of
    // this read.
    if (stage_ == Stage::Whole && !head_.isEmpty()) {
        const QByteArray head = std::exchange(head_, {});
        Gather(head.constData(), static_cast<std::size_t>(head.size()));
    }
}

void ResourceReceipt::StartBody() {
    QString name;
    DecodeCountedView(head_, &name, nullptr);
    request_ = claim_(header_.sessionID, name);
    if (!request_) {
        stage_ = Stage::Whole;
        return;  // the head goes into the pieces with the rest
    }
    head_.clear();
    if (!request_->WantsFile()) {
        stage_ = Stage::ToMemory;
        return;
    }
    stage_ = Stage::ToFile;
    // An answer without bytes (the peer has no such resource) touches no file.
    if (header_.dataLength == headSize_) return;
    file_ = request_->filePath.isEmpty() ? ResourceFile::ForDescriptor(request_->fd)
                                         : ResourceFile::ForPath(request_->filePath);
}

void ResourceReceipt::Gather(const char* data, std::size_t size) {
    // What this stage gathers in all: the body, or the whole payload.
    const std::uint64_t total =
        stage_ == Stage::ToMemory ? header_.dataLength - headSize_ : header_.dataLength;
    while (size > 0) {
        // The total bounds the new piece by what is still to come; it holds as long as the caller
        // feeds no more than dataLength bytes.
        if (pieces_.Room() == 0)
            pieces_.AddPiece(pieces_.NextPieceSize(total - pieces_.Size(), size));
        const std::size_t n = pieces_.Append(data, size);
        data += n;
        size -= n;
    }
}

unsigned ResourceReceipt::Finish(QByteArray* data, std::uint64_t* size) {
    *size = 0;
    if (stage_ == Stage::ToMemory) {
        *data = pieces_.Join();
        *size = static_cast<std::uint64_t>(data->size());
        return data->isEmpty() ? ResourceRequest::kNoSuchResource : ResourceRequest::kDelivered;
    }
    if (stage_ != Stage::ToFile) return ResourceRequest::kNoSuchResource;
    // Checked before file_, because Take drops the file of an abandoned request; past this point a
    // missing file means the answer had no body.
    if (request_->abandoned.load()) {
        file_.reset();
        return ResourceRequest::kFileFailed;
    }
    if (!file_) return ResourceRequest::kNoSuchResource;
    const std::uint64_t written = file_->Written();
    if (!file_->Commit()) {
        qWarning().noquote() << "FHNetConnect: resource" << request_->name
                             << "not stored:" << file_->Error();
        return ResourceRequest::kFileFailed;
    }
    *size = written;
    return ResourceRequest::kDelivered;
}

QByteArray ResourceReceipt::TakePayload() {
    // A complete payload is still in Head when it was too short to hold the count, so head_ is all
    // there is.
    if (stage_ == Stage::Head) return std::exchange(head_, {});
    return pieces_.Join();
}

}  // namespace fhnr

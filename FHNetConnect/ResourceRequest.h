// ResourceRequest: one waiting Agent::RequestResource, as the connection keeps it.
//
// Made by the requesting thread with the resource's session and name and where it wants the
// bytes: in memory, in a file that replaces filePath, or in the requester's open file fd. The
// connection's reader claims it when the answer's name is read (arriving), takes the bytes
// in as they arrive and marks it done with the outcome. Shared by the requester and the
// reader: the fields below the target are guarded by the connection's mutex, except
// abandoned, which the requester sets (once it has stopped waiting) and the reader reads
// between writes.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>

#include "fhnr/Uuid.h"

namespace fhnr {

struct ResourceRequest {
    // Outcomes, as Agent::RequestResource returns them.
    static constexpr unsigned kDelivered = 0;
    static constexpr unsigned kNoSuchResource = 1;  // the peer answered without bytes
    static constexpr unsigned kFileFailed = 5;

    Uuid session;  // null: any session's answer with this name
    QString name;
    QString filePath;  // the file to replace, or
    int fd = -1;       // the open file to write into; memory when neither is set

    bool arriving = false;  // the reader has claimed it: its answer is coming in
    bool done = false;
    unsigned result = kDelivered;
    QByteArray data;         // memory target: the bytes
    std::uint64_t size = 0;  // bytes delivered
    std::atomic<bool> abandoned{false};

    bool WantsFile() const { return !filePath.isEmpty() || fd >= 0; }
};

}  // namespace fhnr

// ResourceFile: the file a requested resource is written to as its bytes arrive.
//
// Either a path or an open descriptor of the requester's. A path is replaced only once every
// byte is there: the bytes go to a temporary file beside it (owner-only), which Commit renames
// over the path and Discard, or the destructor of an uncommitted file, removes; so a transfer
// that ends half-way leaves nothing behind and never a partial file under the path. The file
// is a working copy (a texture, a staged resource): it is not synced to disk. A descriptor is
// written at its offset through a copy of it this object owns, so the requester may close its
// own at any time; the requester owns the file and whatever was written to it.
// The first write that fails makes the file failed: later writes are dropped and Commit fails.
// Not thread-safe: one owner at a time (the connection's reader thread).
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>

namespace fhnr {

class ResourceFile {
public:
    // Opens a temporary file beside path. Failed() when that is not possible.
    static ResourceFile ForPath(const QString& path);
    // Writes into the file fd names now, through a copy of fd (fd itself is not closed here).
    static ResourceFile ForDescriptor(int fd);

    ResourceFile(ResourceFile&& other) noexcept;
    ResourceFile& operator=(ResourceFile&& other) noexcept;
    ResourceFile(const ResourceFile&) = delete;
    ResourceFile& operator=(const ResourceFile&) = delete;
    ~ResourceFile();

    // Appends the bytes; false (and failed from then on) when they could not all be written.
    bool Write(const char* data, std::size_t size);
    // Completes the file: renames a path's temporary file over it. False when the file failed
    // (it is discarded then).
    bool Commit();
    // Removes a path's temporary file; nothing for a descriptor.
    void Discard();

    bool Failed() const { return !error_.isEmpty(); }
    // What failed, for the log (empty while nothing has).
    const QString& Error() const { return error_; }
    std::uint64_t Written() const { return written_; }

private:
    ResourceFile() = default;
    void Fail(const QString& what, int error);
    void CloseOwnDescriptor();

    QString target_;     // the path to replace; empty for a descriptor
    QString temporary_;  // the temporary file beside it while uncommitted
    int fd_ = -1;
    bool ownsFd_ = false;
    std::uint64_t written_ = 0;
    QString error_;
};

}  // namespace fhnr

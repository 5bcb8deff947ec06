// StagedResource: a resource the agent fetched from its server for its worker, kept in an
// unnamed file of the agent's staging folder until it is sent on.
//
// The connection library writes the server's bytes into the file as they arrive and the
// worker link sends them from it as the worker's socket takes them, so the agent holds no
// copy of the resource in memory. The file's name is removed as soon as it is created: it
// takes disk space only while its descriptor is open, and nothing is left behind whatever
// becomes of the agent. Move-only; owns its descriptor until TakeDescriptor hands it on.
// Not thread-safe.
#pragma once

#include <QString>
#include <cstdint>

class StagedResource {
public:
    // An empty unnamed file in folder (created owner-only when missing); an invalid object
    // with *error set when that is not possible.
    static StagedResource Create(const QString& folder, QString* error);

    StagedResource() = default;
    StagedResource(StagedResource&& other) noexcept;
    StagedResource& operator=(StagedResource&& other) noexcept;
    StagedResource(const StagedResource&) = delete;
    StagedResource& operator=(const StagedResource&) = delete;
    ~StagedResource();

    bool IsValid() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    // The resource's bytes in the file (0: none, e.g. the server had no such resource).
    std::uint64_t Size() const { return size_; }
    void SetSize(std::uint64_t size) { size_ = size; }
    // Hands the descriptor on (the caller closes it); the object is invalid afterwards.
    int TakeDescriptor();

private:
    void Close();

    int fd_ = -1;
    std::uint64_t size_ = 0;
};

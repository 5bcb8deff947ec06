#include "NodeAgent/StagedResource.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "NetUtils/Folders.h"

StagedResource StagedResource::Create(const QString& folder, QString* error) {
    StagedResource staged;
    const FileResult made = MakePrivateFolder(folder);
    if (!made) {
        *error = made.error;
        return staged;
    }
    // An unnamed file from the start where the file system allows it; else a named one whose
    // name goes at once.
    const int unnamed = ::open(QFile::encodeName(folder).constData(),
                               O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        staged.fd_ = unnamed;
        return staged;
    }
    QByteArray pattern = QFile::encodeName(folder + QStringLiteral("/resource-XXXXXX"));
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot create a staging file in %1: %2")
                     .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return staged;
    }
    // The open descriptor keeps the file; without a name it goes with the descriptor.
    ::unlink(pattern.constData());
    staged.fd_ = fd;
    return staged;
}

StagedResource::StagedResource(StagedResource&& other) noexcept {
    *this = std::move(other);
}

StagedResource& StagedResource::operator=(StagedResource&& other) noexcept {
    if (this == &other) return *this;
    Close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

StagedResource::~StagedResource() {
    Close();
}

int StagedResource::TakeDescriptor() {
    size_ = 0;
    return std::exchange(fd_, -1);
}

void StagedResource::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

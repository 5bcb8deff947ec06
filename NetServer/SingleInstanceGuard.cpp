#include "NetServer/SingleInstanceGuard.h"

#include <cerrno>

#include "Platform/SingleInstanceSocket.h"

const char SingleInstanceGuard::kGuardName[] = "Global\\{559441A8-3402-43ee-8531-0137532772C3}";

SingleInstanceGuard::SingleInstanceGuard() {
    auto socket = std::make_unique<SingleInstanceSocket>(
        SingleInstanceSocket::NameFromEnvironment(QString::fromLatin1(kGuardName)));
    if (socket->Held()) {
        m_mutex = std::move(socket);
        return;
    }
    switch (socket->Error()) {
        case EADDRINUSE:
            m_error = kErrorAlreadyExists;
            break;
        case EACCES:
        case EPERM:
            m_error = kErrorAccessDenied;
            break;
        default:
            m_error = static_cast<unsigned>(socket->Error());
            break;
    }
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

bool SingleInstanceGuard::IsAnotherInstanceRunning() const {
    return m_error == kErrorAlreadyExists || (!m_mutex && m_error == kErrorAccessDenied);
}

/*
 * Takes a named lock at construction, keeps it for the object's lifetime, and turns a failure into
 * an error code that tells a running instance from other problems.
 */
#include "NetServer/SingleInstanceGuard.h"

#include <QDebug>

#include "Platform/SingleInstanceLock.h"

const char SingleInstanceGuard::kGuardName[] = "Global\\{559441A8-3402-43ee-8531-0137532772C3}";

SingleInstanceGuard::SingleInstanceGuard() {
    auto lock = std::make_unique<SingleInstanceLock>(
        SingleInstanceLock::NameFromEnvironment(QString::fromLatin1(kGuardName)));
    switch (lock->Status()) {
        case SingleInstanceLock::State::Held:
            // Only a lock that is held is kept; in the other two cases the local pointer destroys
            // the lock object on return.
            m_mutex = std::move(lock);
            return;
        case SingleInstanceLock::State::HeldElsewhere:
            m_error = kErrorAlreadyExists;
            return;
        case SingleInstanceLock::State::Failed:
            m_error = static_cast<unsigned>(lock->Error());
            qWarning().noquote() << "Single-instance lock not taken:" << lock->Problem()
                                 << "- another server of this user would not be kept from starting";
            return;
    }
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

bool SingleInstanceGuard::IsAnotherInstanceRunning() const {
    return m_error == kErrorAlreadyExists;
}

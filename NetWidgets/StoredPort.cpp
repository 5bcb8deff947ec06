/*
 * Reads a port number from the settings and reports whether a usable one was found, leaving the
 * caller's value untouched otherwise.
 */
#include "NetWidgets/StoredPort.h"

#include <QDebug>

namespace fhnr {

namespace {
constexpr uint kLowestPort = 1;
constexpr uint kHighestPort = 65535;
}  // namespace

bool ReadStoredPort(const QSettings& settings, const QString& key, quint16* port) {
    if (!settings.contains(key)) return false;
    bool isNumber = false;
    const uint value = settings.value(key).toUInt(&isNumber);
    // Zero, 70000 and "abc" are all refused here; a missing key returned earlier without a
    // warning.
    if (!isNumber || value < kLowestPort || value > kHighestPort) {
        qWarning().noquote() << "Stored" << key << "value" << settings.value(key).toString()
                             << "is not a port number (1-65535); the default is kept";
        return false;
    }
    *port = static_cast<quint16>(value);
    return true;
}

}  // namespace fhnr

// Port numbers kept in a program's settings (the console's and the agent's "DiscoveryPort").
// A stored value may come from an older version or a hand edit, so it is checked on reading.
#pragma once

#include <QSettings>
#include <QString>

namespace fhnr {

// The port stored under key when it is a port number (1-65535): true with *port set. False
// with *port untouched when the key is absent, and false with a warning naming the stored
// text when it is no port, so the caller keeps its default. Any thread; settings is only read.
bool ReadStoredPort(const QSettings& settings, const QString& key, quint16* port);

}  // namespace fhnr

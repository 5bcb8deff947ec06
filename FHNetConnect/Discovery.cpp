/*
 * Writes and reads the two discovery texts and leaves sending them to its callers. Both directions
 * use the same constants, and an answer is checked in full before anything is stored, so a refused
 * one leaves the caller's port and name unchanged.
 */
#include "Discovery.h"

#include <QList>

namespace fhnr {

namespace {
const char kQuery[] = "FHNR-DISCOVER 1";
const char kAnswerPrefix[] = "FHNR-SERVER 1 ";
constexpr int kMaxHostName = 255;
}  // namespace

QByteArray DiscoveryQuery() { return QByteArray(kQuery); }

bool IsDiscoveryQuery(const char* data, std::size_t size) {
    return QByteArray(data, static_cast<qsizetype>(size)) == QByteArray(kQuery);
}

QByteArray DiscoveryAnswer(unsigned short serverPort, const QString& hostName) {
    return QByteArray(kAnswerPrefix) + QByteArray::number(serverPort) + ' ' +
           hostName.left(kMaxHostName).toUtf8();
}

bool ParseDiscoveryAnswer(const char* data, std::size_t size, unsigned short* serverPort,
                          QString* hostName) {
    const QByteArray text(data, static_cast<qsizetype>(size));
    if (!text.startsWith(kAnswerPrefix)) return false;
    // sizeof counts the closing zero, hence the minus one: 14 characters are skipped.
    const QByteArray rest = text.mid(static_cast<qsizetype>(sizeof kAnswerPrefix - 1));
    const qsizetype blank = rest.indexOf(' ');
    if (blank <= 0) return false;
    bool ok = false;
    const uint port = rest.left(blank).toUInt(&ok);
    const QString name = QString::fromUtf8(rest.mid(blank + 1)).trimmed();
    // The range is checked on the uint, because the cast below would turn 70000 into 4464.
    if (!ok || port == 0 || port > 65535 || name.isEmpty() || name.size() > kMaxHostName)
        return false;
    for (QChar c : name)
        if (c.isSpace() || c.category() == QChar::Other_Control) return false;
    *serverPort = static_cast<unsigned short>(port);
    *hostName = name;
    return true;
}

}  // namespace fhnr

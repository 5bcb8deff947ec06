/*
 * Decides whether an agent's type, a name with an optional version after a colon, satisfies a
 * requested one. RequestedAgentType takes the requested type from the front of an options string;
 * AgentTypeMatches then compares names and, for NodeAgent alone, version numbers.
 */
#include "NetServer/AgentTypeMatch.h"

#include <QStringList>
#include <climits>
#include <cstdint>
#include <cwchar>
#include <string>

namespace {

// The leading number of a part as wcstol reads it, clamped to the int range.
int LeadingNumber(const QString& part) {
    // Parsing stops at the first non-digit: "3-x" gives 3, an empty part 0.
    const std::wstring wide = part.toStdWString();
    const long value = std::wcstol(wide.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

QString TypeName(const QString& type) {
    const int colon = type.indexOf(QLatin1Char(':'));
    return colon < 0 ? type : type.left(colon);
}

QString VersionText(const QString& type) {
    const int colon = type.indexOf(QLatin1Char(':'));
    return colon < 0 ? QString() : type.mid(colon + 1);
}

}  // namespace

bool ParseVersion(const QString& text, int version[3]) {
    // Missing parts stay 0, so "7" becomes 7, 0, 0.
    version[0] = version[1] = version[2] = 0;
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    for (int i = 0; i < parts.size() && i < 3; ++i) version[i] = LeadingNumber(parts[i]);
    return true;
}

bool AgentTypeMatches(QString agentType, QString requestedType) {
    if (agentType.isEmpty() || requestedType.isEmpty()) return false;
    const QLatin1Char colon(':');
    if (requestedType.contains(colon) && !agentType.contains(colon)) return false;
    const QString name = TypeName(agentType);
    if (name != TypeName(requestedType)) return false;
    if (!requestedType.contains(colon)) return true;
    // For other names the agent needs some version here, but its value is not compared.
    if (name != QLatin1String("NodeAgent")) return true;

    const QString agentVersion = VersionText(agentType);
    const QString requestedVersion = VersionText(requestedType);
    // Differing hyphen counts never match, whatever the numbers: "2.1-x" does not serve "2.1".
    if (agentVersion.count(QLatin1Char('-')) != requestedVersion.count(QLatin1Char('-')))
        return false;
    int have[3];
    int want[3];
    ParseVersion(agentVersion, have);
    ParseVersion(requestedVersion, want);
    // The third part does not count. 64 bits hold even a part clamped to INT_MAX; 2.1 gives 131073
    // and satisfies 1.9, which gives 65545.
    const std::int64_t haveValue = std::int64_t(have[0]) * 65536 + have[1];
    const std::int64_t wantValue = std::int64_t(want[0]) * 65536 + want[1];
    return haveValue >= wantValue;
}

QString RequestedAgentType(const QString& options) {
    const int bar = options.indexOf(QLatin1Char('|'));
    return bar < 0 ? options : options.left(bar);
}

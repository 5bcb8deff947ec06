/*
 * Joins the version constants below into one dotted string.
 */
#include "NetUtils/Version.h"

namespace {
constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 0;
// Kept as text because a number would lose its leading zeros.
const char kVersionBuild[] = "00000";
}  // namespace

QString VersionString(bool withBuild) {
    QString text = QStringLiteral("%1.%2").arg(kVersionMajor).arg(kVersionMinor);
    if (withBuild) text += QLatin1Char('.') + QLatin1String(kVersionBuild);
    return text;
}

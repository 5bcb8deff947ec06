/*
 * Finds control and bidirectional formatting characters in text and either names the first one or
 * spells each out visibly, testing single UTF-16 units, which is enough because both sets lie
 * below the surrogates.
 */
#include "NetUtils/NameCharacters.h"

namespace {

bool IsControl(char16_t u) {
    return u < 0x20 || (u >= 0x7f && u < 0xa0);
}

bool IsBidiControl(char16_t u) {
    return u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) ||
           (u >= 0x2066 && u <= 0x2069);
}

QString CodePoint(QChar c) {
    // Padded to four digits and uppercased as a whole: 0x7 gives U+0007 and 0x202e gives U+202E.
    return QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

bool IsUnsafeNameCharacter(QChar c) {
    return IsControl(c.unicode()) || IsBidiControl(c.unicode());
}

QString UnsafeCharacterIn(const QString& text) {
    for (const QChar c : text) {
        if (IsControl(c.unicode())) return CodePoint(c) + QStringLiteral(" (a control character)");
        if (IsBidiControl(c.unicode()))
            return CodePoint(c) + QStringLiteral(" (a bidirectional control character)");
    }
    // Empty means that nothing was found.
    return QString();
}

QString WithUnsafeCharactersShown(const QString& text) {
    QString shown;
    // Only a starting capacity: each replaced character grows from one unit to eight, as in
    // <U+0007>.
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (IsUnsafeNameCharacter(c))
            shown += QLatin1Char('<') + CodePoint(c) + QLatin1Char('>');
        else
            shown += c;
    }
    return shown;
}

/*
 * Converts task records, texts of the form #key@value#key@value, into event properties.
 * SplitTaskRecord cuts a record at its separators and unescapes the values, and
 * TaskRecordToProperties gives each known key its number type and keeps the others as strings.
 * Escaping hides the separators inside a value, so unescaping has to come after the cut.
 */
#include "TaskRecord.h"

namespace fhnr {

// Holds no '#', so SplitTaskRecord finds no items in it.
const char* const kTaskListTerminator = "LastTask|NullTerminator|RefreshingTasks";

// The percent sign is escaped too, so that text which already looks like a code survives: "5%#"
// becomes "5%25%23", and a plain "%23" becomes "%2523".
QString EscapeRecordValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        if (c == u'%')
            out += QStringLiteral("%25");
        else if (c == u'#')
            out += QStringLiteral("%23");
        else if (c == u'@')
            out += QStringLiteral("%40");
        else
            out += c;
    }
    return out;
}

QString UnescapeRecordValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        // Decoded text is not looked at again, so "%2523" gives "%23" and not "#". Other codes,
        // and a '%' with fewer than two characters after it, are copied as they are.
        if (value[i] == u'%' && i + 2 < value.size()) {
            const QStringView code = QStringView(value).mid(i + 1, 2);
            QChar decoded;
            if (code == u"25")
                decoded = u'%';
            else if (code == u"23")
                decoded = u'#';
            else if (code == u"40")
                decoded = u'@';
            if (!decoded.isNull()) {
                out += decoded;
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

QList<QPair<QString, QString>> SplitTaskRecord(const QString& record) {
    QList<QPair<QString, QString>> items;
    const QStringList parts = record.split(u'#', Qt::KeepEmptyParts);
    // Starts at 1 because parts[0] is whatever stands before the first '#'. "#Name@a%23b" gives
    // the key Name and the value "a#b". The first '@' ends the key, and a part without one is
    // skipped.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const qsizetype at = parts[i].indexOf(u'@');
        if (at < 0) continue;
        items.append({parts[i].left(at), UnescapeRecordValue(parts[i].mid(at + 1))});
    }
    return items;
}

namespace {

bool ParseUnsigned(const QString& text, unsigned* out) {
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    // The server prints unsigned 32-bit values; a signed form of the same bits is accepted.
    if (!ok || v < -2147483648LL || v > 4294967295LL) return false;
    *out = static_cast<unsigned>(static_cast<std::uint32_t>(v));
    return true;
}

}  // namespace

// A number that does not parse leaves its property unset instead of storing a zero.
void TaskRecordToProperties(const QString& record, EventProperties* properties) {
    for (const auto& item : SplitTaskRecord(record)) {
        const QString& key = item.first;
        const QString& value = item.second;
        unsigned number = 0;
        if (key == u"Progress") {
            bool ok = false;
            const float progress = value.trimmed().toFloat(&ok);
            // A NaN differs from itself, so the comparison keeps it out.
            if (ok && progress == progress) properties->SetFloat(key, progress);
        } else if (key == u"RenderTime" || key == u"ErrorCode") {
            if (ParseUnsigned(value, &number)) properties->SetUInt(key, number);
        } else if (key == u"Warning") {
            if (ParseUnsigned(value, &number)) properties->SetUInt(QStringLiteral("WarningLevel"), number);
        } else if (!key.isEmpty()) {
            properties->SetString(key, value);
        }
    }
}

}  // namespace fhnr

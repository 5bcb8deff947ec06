/*
 * Reads Qt TS documents and .fhx translation documents with one shared pair of streaming readers
 * and hands out their messages as plain records. ReadContexts() walks the contexts and passes each
 * message from ReadMessage() to a callback; Load() files them in the catalogue,
 * ReadTranslationDocuments() in the caller's list. XML errors simply end the loops, so callers
 * must ask Failed() afterwards to tell a broken document from a finished one.
 */
#include "SourceTextCatalogue.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <algorithm>

#include "FarmTestSupport/TestSupport.h"

namespace translationtest {
namespace {

// The elements of <message> (TS and .fhx alike) that this reader needs.
struct MessageFields {
    QString source;
    QString comment;
    QString translation;
};

// Expects the reader on the <message> start tag and leaves it on the matching end tag, which lets
// the caller's loop go on with the next sibling.
MessageFields ReadMessage(QXmlStreamReader& xml) {
    MessageFields fields;
    // The attribute is read first, so a <comment> child element overrides it where both are
    // present.
    fields.comment = xml.attributes().value(QStringLiteral("comment")).toString();
    while (xml.readNextStartElement()) {
        // readElementText() raises a parse error on a nested element by default, so markup inside
        // these three makes the document fail.
        if (xml.name() == QLatin1String("source"))
            fields.source = xml.readElementText();
        else if (xml.name() == QLatin1String("comment"))
            fields.comment = xml.readElementText();
        else if (xml.name() == QLatin1String("translation"))
            fields.translation = xml.readElementText();
        else
            xml.skipCurrentElement();
    }
    return fields;
}

// Calls take(context, message) for every <message> of every <context> below the root element.
// A .fhx document names a context in its "name" attribute, a TS document in a <name> element.
template <typename Take>
void ReadContexts(QXmlStreamReader& xml, Take take) {
    // readNextStartElement() returns false at the end of the current element. Each branch must
    // therefore consume its child completely, or the loops would go on at the wrong depth.
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("context")) {
            xml.skipCurrentElement();
            continue;
        }
        // A <name> element replaces this value only for the messages after it, so it has to come
        // before them.
        QString context = xml.attributes().value(QStringLiteral("name")).toString();
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("name"))
                context = xml.readElementText();
            else if (xml.name() == QLatin1String("message"))
                take(context, ReadMessage(xml));
            else
                xml.skipCurrentElement();
        }
    }
}

bool Failed(const QXmlStreamReader& xml, const QString& path, QString* error) {
    if (!xml.hasError()) return false;
    *error =
        QStringLiteral("%1: line %2: %3").arg(path).arg(xml.lineNumber()).arg(xml.errorString());
    return true;
}

}  // namespace

bool SourceTextCatalogue::Load(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    QXmlStreamReader xml(&file);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("TS")) {
        *error = path + QStringLiteral(": not a TS document");
        return false;
    }
    ReadContexts(xml, [this](const QString& context, const MessageFields& fields) {
        m_texts.append({context, fields.source, fields.comment});
        // One source may occur twice in a context with different comments. Contains() ignores the
        // comment, so either entry satisfies it.
        m_sourcesByContext.insert(context, fields.source);
    });
    return !Failed(xml, path, error);
}

bool SourceTextCatalogue::Contains(const QString& context, const QString& source) const {
    return m_sourcesByContext.contains(context, source);
}

bool ReadTranslationDocuments(const QString& folder, QList<TranslatedText>* texts, QString* error) {
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*.fhx")}, QDir::Files, QDir::Name)) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = path + QStringLiteral(": ") + file.errorString();
            return false;
        }
        QXmlStreamReader xml(&file);
        if (!xml.readNextStartElement()) return !Failed(xml, path, error);
        ReadContexts(xml, [&](const QString& context, const MessageFields& fields) {
            texts->append({name, context, fields.source, fields.translation});
        });
        if (Failed(xml, path, error)) return false;
    }
    return true;
}

QStringList PlaceMarkers(const QString& text) {
    // At most two digits belong to a marker, as in QString::arg(): "%123" yields "%12".
    static const QRegularExpression kMarker(QStringLiteral("%\\d{1,2}"));
    QStringList markers;
    for (auto it = kMarker.globalMatch(text); it.hasNext();) markers << it.next().captured(0);
    // The order is that of text, not of numbers ("%10" before "%2"). That suffices for comparing
    // two lists: "%2 of %1, %1" and "%1/%2" both give %1, %2.
    markers.sort();
    markers.removeDuplicates();
    return markers;
}

QString UiDataFolder(const QString& languageCode) {
    return farmtest::ProgramFolder() + QStringLiteral("/NetData/language/") + languageCode +
           QStringLiteral("/uidata");
}

QString SourceTextCataloguePath() {
    // FARM_SOURCE_TEXTS must expand to a string literal, because QStringLiteral does not take a
    // run-time value.
    return QStringLiteral(FARM_SOURCE_TEXTS);
}

}  // namespace translationtest

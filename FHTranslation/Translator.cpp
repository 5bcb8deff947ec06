// Reading of ".fhx" translation documents and the language-name helpers.
//
// The document is parsed with QXmlStreamReader in one pass; unknown elements are skipped
// so that later additions to the format do not break older readers. Look-ups hash the
// context, source text and optional comment into one key.
#include "FHTranslation/Translator.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QXmlStreamReader>

namespace fh {
namespace {

// Both members point at string literals, so the constexpr table needs no allocation and no
// start-up code.
struct LanguagePair {
    const char* name;
    const char* code;
};

// The farm's language names and their folder codes, one pair per supported language.
constexpr LanguagePair kLanguages[] = {
    {"english_uk", "en_UK"},
    {"english_us", "en_US"},
    {"french", "fr"},
    {"german", "de"},
    {"italian", "it"},
    {"japanese", "ja"},
    {"polish", "pl"},
    {"russian", "ru"},
    {"chinese_simplified", "zh_CN"},
    {"chinese_traditional", "zh_TW"},
    {"spanish", "es"},
    {"korean", "ko"},
    {"portuguese", "pt"},
};

// Must stay a name listed in kLanguages, or FindLanguageShortName would hand it back unchanged
// instead of giving a folder code.
constexpr const char kFallbackLanguage[] = "english_uk";

// Expects the reader on a message's start tag and leaves it on the matching end tag, so the
// caller's loop goes on with the next sibling.
QString ReadMessage(QXmlStreamReader& xml, const QString& context, QHash<QString, QString>& out,
                    QString (*key)(const QString&, const QString&, const QString&)) {
    // Attributes belong to the current start tag, so they are read before the loop moves the
    // reader on.
    const QString comment = xml.attributes().value(QStringLiteral("comment")).toString();
    QString source;
    QString translation;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("source"))
            source = xml.readElementText();
        else if (xml.name() == QLatin1String("translation"))
            translation = xml.readElementText();
        else
            xml.skipCurrentElement();
    }
    // An untranslated message is left out, so that translate misses it and Qt can show the source
    // text. Of two messages with the same key, the later one wins.
    if (!source.isEmpty() && !translation.isEmpty())
        out.insert(key(context, source, comment), translation);
    return source;
}

}  // namespace

Translator::Translator(const QString& fileName, const QString& folderPath, QObject* parent)
    : QTranslator(parent), m_fileName(fileName), m_folderPath(folderPath) {}

Translator::~Translator() = default;

// ReadMessage stores and translate looks up through this one function, so both sides always agree.
// Without separators, context "ab" with source "c" would share a key with "a" and "bc".
QString Translator::Key(const QString& context, const QString& source, const QString& comment) {
    // The separators cannot occur in C-string source texts taken from the code.
    return context + QChar(0x1) + source + QChar(0x1) + comment;
}

// The old content is dropped first, so after a failed load the translator is empty rather than
// holding the previous language.
bool Translator::load(const QString& fileName, const QString& folderPath) {
    m_fileName = fileName;
    m_folderPath = folderPath;
    m_messages.clear();
    m_language.clear();

    const QString path =
        QDir::isAbsolutePath(fileName) ? fileName : QDir(folderPath).filePath(fileName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Translation file cannot be opened:" << path << file.errorString();
        return false;
    }

    QXmlStreamReader xml(&file);
    // The root element and the text inside a message share the name "translation"; only their
    // depth tells them apart.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("translation")) {
        qWarning() << "Not a translation document:" << path;
        return false;
    }
    // Messages gather in a local table, so a document that breaks off halfway leaves none of them
    // in use.
    QHash<QString, QString> messages;
    const QString language = xml.attributes().value(QStringLiteral("language")).toString();
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("context")) {
            xml.skipCurrentElement();
            continue;
        }
        const QString context = xml.attributes().value(QStringLiteral("name")).toString();
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("message"))
                ReadMessage(xml, context, messages, &Translator::Key);
            else
                xml.skipCurrentElement();
        }
    }
    // readNextStartElement returns false both at an end tag and on an error, so only this check
    // tells a finished document from a damaged one.
    if (xml.hasError()) {
        qWarning() << "Translation document" << path << "is damaged at line" << xml.lineNumber()
                   << ":" << xml.errorString();
        return false;
    }
    m_messages = std::move(messages);
    m_language = language;
    return true;
}

// A miss returns a null string, which Qt takes as "no translation here". The number is ignored:
// every count gets the same text.
QString Translator::translate(const char* context, const char* sourceText,
                              const char* disambiguation, int /*n*/) const {
    if (m_messages.isEmpty() || !sourceText) return QString();
    const QString ctx = QString::fromUtf8(context);
    const QString src = QString::fromUtf8(sourceText);
    const QString comment = disambiguation ? QString::fromUtf8(disambiguation) : QString();
    auto it = m_messages.constFind(Key(ctx, src, comment));
    // A request for "Open" with comment "menu" falls back to the "Open" stored without a comment.
    // The reverse does not hold: a request without a comment never finds a commented entry.
    if (it == m_messages.constEnd() && !comment.isEmpty())
        it = m_messages.constFind(Key(ctx, src, QString()));
    return it == m_messages.constEnd() ? QString() : it.value();
}

// True before the first load, after a failed one, and for a document without a single complete
// message.
bool Translator::isEmpty() const {
    return m_messages.isEmpty();
}

QString Translator::DocumentLanguage() const {
    return m_language;
}

// Every name returned is one from kLanguages, so it can go straight to FindLanguageShortName.
QString Translator::FindSystemLocale() {
    const QLocale locale = QLocale::system();
    switch (locale.language()) {
        case QLocale::English:
            // Only the US territory gets the American texts; Australia or Canada, for example, get
            // "english_uk".
            return QLocale::territoryToCode(locale.territory()) == QLatin1String("US")
                       ? QStringLiteral("english_us")
                       : QStringLiteral("english_uk");
        case QLocale::French:
            return QStringLiteral("french");
        case QLocale::German:
            return QStringLiteral("german");
        case QLocale::Italian:
            return QStringLiteral("italian");
        case QLocale::Japanese:
            return QStringLiteral("japanese");
        case QLocale::Polish:
            return QStringLiteral("polish");
        case QLocale::Russian:
            return QStringLiteral("russian");
        case QLocale::Spanish:
            return QStringLiteral("spanish");
        case QLocale::Korean:
            return QStringLiteral("korean");
        case QLocale::Portuguese:
            return QStringLiteral("portuguese");
        case QLocale::Chinese: {
            // Either sign is enough: the script, or a territory that customarily writes it.
            // Singapore with simplified script matches neither and gets "chinese_simplified".
            const bool traditional = locale.script() == QLocale::TraditionalChineseScript ||
                                     locale.territory() == QLocale::Taiwan ||
                                     locale.territory() == QLocale::HongKong ||
                                     locale.territory() == QLocale::Macao;
            return traditional ? QStringLiteral("chinese_traditional")
                               : QStringLiteral("chinese_simplified");
        }
        default:
            return QString::fromLatin1(kFallbackLanguage);
    }
}

// The match is exact, case included: "german" gives "de", while an unlisted name such as "German",
// or a code such as "de", comes back as it was.
QString Translator::FindLanguageShortName(const QString& languageName) {
    for (const LanguagePair& pair : kLanguages) {
        if (languageName == QLatin1String(pair.name)) return QString::fromLatin1(pair.code);
    }
    return languageName;
}

}  // namespace fh

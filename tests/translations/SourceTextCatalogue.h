// The texts the console, the agent and their shared widgets ask to have translated, as the
// build lists them (Qt's lupdate over their sources and forms: tr(), translate(), the
// QT_*_NOOP marks and every text of a .ui form), and the translation documents a language
// ships. Read-only after loading; any thread.
#pragma once

#include <QList>
#include <QMultiHash>
#include <QString>
#include <QStringList>

namespace translationtest {

struct SourceText {
    QString context;
    QString source;
    QString comment;  // disambiguation; usually empty
};

class SourceTextCatalogue {
public:
    // Reads the TS document at path; false with *error set when it cannot be read or parsed.
    bool Load(const QString& path, QString* error);

    const QList<SourceText>& Texts() const { return m_texts; }
    bool Contains(const QString& context, const QString& source) const;

private:
    QList<SourceText> m_texts;
    QMultiHash<QString, QString> m_sourcesByContext;
};

// One message of a translation document (.fhx) as it is written.
struct TranslatedText {
    QString file;
    QString context;
    QString source;
    QString translation;
};

// Every message of every ".fhx" document in folder; false with *error set when one cannot be
// read or parsed.
bool ReadTranslationDocuments(const QString& folder, QList<TranslatedText>* texts, QString* error);

// The place markers (%1 .. %99) a text uses, sorted, each once.
QStringList PlaceMarkers(const QString& text);

// The folder of a language's translation documents next to the programs.
QString UiDataFolder(const QString& languageCode);

// The catalogue the build wrote for these tests.
QString SourceTextCataloguePath();

}  // namespace translationtest

// fh::Translator: a QTranslator that reads the farm's own translation documents.
//
// A translation document (".fhx") is UTF-8 XML:
//   <translation language="de">
//     <context name="fhnr::TaskListWidget">
//       <message><source>User</source><translation>Benutzer</translation></message>
//       <message comment="..."><source>...</source><translation>...</translation></message>
//     </context>
//   </translation>
// Messages with an empty or missing <translation> translate nothing, so Qt goes on to the
// next installed translator. The object is filled by load() and read-only afterwards:
// translate() may then be called from any thread, as Qt's own translators allow.
#pragma once

#include <QHash>
#include <QString>
#include <QTranslator>

namespace fh {

class Translator : public QTranslator {
    Q_OBJECT
public:
    // A translator for one document; nothing is read until load() is called.
    Translator(const QString& fileName, const QString& folderPath, QObject* parent = nullptr);
    ~Translator() override;

    // Reads fileName (relative to folderPath unless absolute). False when the file cannot
    // be opened or is not a translation document; the translator then stays empty.
    virtual bool load(const QString& fileName, const QString& folderPath);

    QString translate(const char* context, const char* sourceText,
                      const char* disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override;
    // The "language" attribute of the loaded document.
    QString DocumentLanguage() const;

    // Number of messages with a translation; what load() produced.
    int messageCount() const { return m_messages.size(); }
    QString fileName() const { return m_fileName; }
    QString folderPath() const { return m_folderPath; }

    // The language name ("english_uk", "german", ...) of the operating system's language;
    // "english_uk" when the system speaks a language the farm has no name for.
    static QString FindSystemLocale();
    // The language code ("en_UK", "de", ...) for a language name. A name the farm does not
    // know is returned unchanged (callers use the result as a folder name only).
    static QString FindLanguageShortName(const QString& languageName);

private:
    static QString Key(const QString& context, const QString& source, const QString& comment);

    QString m_fileName;
    QString m_folderPath;
    QString m_language;
    QHash<QString, QString> m_messages;  // Key(context, source, comment) -> translation
};

}  // namespace fh

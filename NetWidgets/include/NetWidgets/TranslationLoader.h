// TranslationLoader: installs a program's translations once, at start-up.
//
// Load() stores the application name, reads the "Language" setting, settles the current
// language code and installs every ".qm" file and then every ".fhx" file of that
// language's uidata folder into the application. The loader owns the translators it
// installed and deletes them (which uninstalls them) in its destructor, so it must live as
// long as the translations are wanted (the programs keep it on main()'s stack).
// GUI thread only.
#pragma once

#include <QList>
#include <QString>

class QTranslator;

namespace fhnr {

class TranslationLoader {
public:
    // languageRoot: the folder that holds one sub-folder per language code; by default
    // ProgramFolder() + LANGUAGE_FOLDER.
    TranslationLoader();
    explicit TranslationLoader(const QString& languageRoot);
    ~TranslationLoader();

    TranslationLoader(const TranslationLoader&) = delete;
    TranslationLoader& operator=(const TranslationLoader&) = delete;

    void Load(const QString& applicationName);

    // The translators installed by Load(), in installation order.
    const QList<QTranslator*>& Translators() const { return m_translators; }

private:
    void InstallAll(const QString& folder, const QString& pattern, bool farmDocuments);

    QString m_languageRoot;
    QList<QTranslator*> m_translators;
};

// Registers the library's embedded images (button icons). Load() calls it; programs and
// tests that use the widgets without a loader may call it themselves. Idempotent.
void RegisterWidgetResources();

}  // namespace fhnr

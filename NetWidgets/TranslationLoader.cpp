// Start-up translation loading. The order of installation matters: Qt asks the most
// recently installed translator first, so ".fhx" documents (installed after every ".qm"
// file) win, and among them the one that sorts last.
#include "NetWidgets/TranslationLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTranslator>

#include "FHTranslation/Translator.h"
#include "NetWidgets/ProgramIdentity.h"

// Sits outside the namespace because Q_INIT_RESOURCE declares an external function, which would
// otherwise be looked up inside fhnr and fail to link.
static void InitNetWidgetsResources() {
    Q_INIT_RESOURCE(netwidgets);
}

namespace fhnr {

void RegisterWidgetResources() {
    // A function-local static runs its initialiser once, so repeated Load calls register the
    // resources a single time.
    static const bool registered = (InitNetWidgetsResources(), true);
    (void)registered;
}

TranslationLoader::TranslationLoader() : TranslationLoader(ProgramFolder() + LANGUAGE_FOLDER) {}

// languageRoot must end with a separator, since Load appends the language code directly to it.
TranslationLoader::TranslationLoader(const QString& languageRoot) : m_languageRoot(languageRoot) {}

// Deleting a QTranslator also removes it from the application, so no separate removeTranslator
// call is needed.
TranslationLoader::~TranslationLoader() {
    for (QTranslator* translator : m_translators) delete translator;
}

void TranslationLoader::Load(const QString& applicationName) {
    RegisterWidgetResources();
    detail::SetApplicationName(applicationName);

    QSettings settings(OrganisationName(), applicationName);
    QString language = settings.value(QStringLiteral("Language")).toString();
    // An unset language passes through both tests: empty becomes "system", which then becomes the
    // detected locale.
    if (language.isEmpty()) language = QStringLiteral("system");
    if (language == QLatin1String("system")) language = fh::Translator::FindSystemLocale();

    const QString code = fh::Translator::FindLanguageShortName(language);
    detail::SetCurrentLanguageCode(code);

    const QString folder = m_languageRoot + code + QDir::separator() + QStringLiteral("uidata");
    // Without a folder for the code, nothing is installed and the recorded code returns to the
    // default.
    if (!QDir(folder).exists()) {
        detail::SetCurrentLanguageCode(DEFAULT_LANGUAGE_CODE);
        return;
    }
    InstallAll(folder, QStringLiteral("*.qm"), false);
    InstallAll(folder, QStringLiteral("*.fhx"), true);
}

void TranslationLoader::InstallAll(const QString& folder, const QString& pattern,
                                   bool farmDocuments) {
    const QDir dir(folder);
    // Sorting ignores case: "a.fhx" comes before "B.fhx", so B is installed later and is asked
    // first.
    const QStringList names = dir.entryList({pattern}, QDir::AllEntries | QDir::NoDotAndDotDot,
                                            QDir::Name | QDir::IgnoreCase);
    for (const QString& name : names) {
        QTranslator* translator = nullptr;
        if (farmDocuments) {
            auto* document = new fh::Translator(name, dir.path());
            document->load(name, dir.path());
            translator = document;
        } else {
            translator = new QTranslator;
            (void)translator->load(name, dir.path());
        }
        // installTranslator takes no ownership; this list is what lets the destructor free each
        // translator.
        m_translators.append(translator);
        QCoreApplication::installTranslator(translator);
    }
}

}  // namespace fhnr

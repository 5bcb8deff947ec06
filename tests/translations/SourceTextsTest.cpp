// Every text the console, the agent and their shared widgets translate has a text in each
// language shipped besides English, read through the programs' own translator; and every text
// of a translation document still belongs to a source text, with the same place markers, so a
// changed or misplaced text shows up here instead of as English on the screen.
#include <gtest/gtest.h>

#include <QDir>
#include <algorithm>
#include <memory>
#include <vector>

#include "FHTranslation/Translator.h"
#include "FarmTestSupport/TestSupport.h"
#include "SourceTextCatalogue.h"

namespace {

using translationtest::SourceText;
using translationtest::SourceTextCatalogue;
using translationtest::TranslatedText;

// The languages shipped besides English (English is the language of the sources).
QStringList TranslatedLanguages() {
    const QDir root(farmtest::ProgramFolder() + QStringLiteral("/NetData/language"));
    QStringList codes;
    for (const QString& code : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!code.startsWith(QLatin1String("en")) && QDir(root.filePath(code + "/uidata")).exists())
            codes << code;
    }
    return codes;
}

SourceTextCatalogue LoadCatalogue() {
    SourceTextCatalogue catalogue;
    QString error;
    EXPECT_TRUE(catalogue.Load(translationtest::SourceTextCataloguePath(), &error))
        << error.toStdString();
    return catalogue;
}

// The catalogue holds the texts of every part: forms, tr() in widgets and windows, the agent's
// History lines and the status words marked for later translation.
TEST(SourceTexts, CatalogueListsTheTextsOfEveryPart) {
    const SourceTextCatalogue catalogue = LoadCatalogue();
    const struct {
        const char* context;
        const char* source;
    } expected[] = {
        {"MainWindow", "&Unregister Local Service"},   // console form
        {"MainWindow", "Lost connection to server."},  // console History
        {"PreferencesDialog", "Launch Local &Server at startup"},
        {"AgentWindow", "&Quickstart Guide"},  // agent form
        {"fhnr::AgentWindow", "Are you sure you want to shut down the agent?"},
        {"AgentThread", "Connection to server %1 lost"},     // agent History
        {"NetworkAgent", "%1 - next worker start in %2 s"},  // worker start failures
        {"TaskListWidget", "Rendering..."},                  // status word, marked for later
        {"fhnr::ConnectMenu", "C&ustom..."},
    };
    for (const auto& text : expected)
        EXPECT_TRUE(catalogue.Contains(QLatin1String(text.context), QLatin1String(text.source)))
            << text.context << " / " << text.source;
}

TEST(SourceTexts, EverySourceTextHasATextInEachLanguage) {
    const SourceTextCatalogue catalogue = LoadCatalogue();
    ASSERT_FALSE(catalogue.Texts().isEmpty());
    const QStringList languages = TranslatedLanguages();
    ASSERT_TRUE(languages.contains(QStringLiteral("de")));
    for (const QString& code : languages) {
        SCOPED_TRACE(code.toStdString());
        const QDir folder(translationtest::UiDataFolder(code));
        std::vector<std::unique_ptr<fh::Translator>> translators;
        for (const QString& name : folder.entryList({QStringLiteral("*.fhx")}, QDir::Files)) {
            translators.push_back(std::make_unique<fh::Translator>(name, folder.path()));
            ASSERT_TRUE(translators.back()->load(name, folder.path())) << name.toStdString();
        }
        QStringList missing;
        for (const SourceText& text : catalogue.Texts()) {
            const QByteArray context = text.context.toUtf8();
            const QByteArray source = text.source.toUtf8();
            const QByteArray comment = text.comment.toUtf8();
            const bool found =
                std::any_of(translators.begin(), translators.end(), [&](const auto& t) {
                    return !t->translate(context, source,
                                         comment.isEmpty() ? nullptr : comment.constData())
                                .isEmpty();
                });
            if (!found) missing << text.context + QStringLiteral(" / ") + text.source;
        }
        EXPECT_TRUE(missing.isEmpty())
            << missing.size() << " source text(s) without a text in " << code.toStdString()
            << ":\n  " << missing.join(QStringLiteral("\n  ")).toStdString();
    }
}

TEST(SourceTexts, EveryTranslationBelongsToASourceTextAndKeepsItsMarkers) {
    const SourceTextCatalogue catalogue = LoadCatalogue();
    for (const QString& code : TranslatedLanguages()) {
        SCOPED_TRACE(code.toStdString());
        QList<TranslatedText> texts;
        QString error;
        ASSERT_TRUE(translationtest::ReadTranslationDocuments(translationtest::UiDataFolder(code),
                                                              &texts, &error))
            << error.toStdString();
        QStringList stale;
        for (const TranslatedText& text : texts) {
            const QString where = text.file + QStringLiteral(": ") + text.context +
                                  QStringLiteral(" / ") + text.source;
            if (!catalogue.Contains(text.context, text.source)) stale << where;
            EXPECT_EQ(translationtest::PlaceMarkers(text.translation),
                      translationtest::PlaceMarkers(text.source))
                << where.toStdString();
        }
        EXPECT_TRUE(stale.isEmpty())
            << "text(s) no source asks for (changed, removed or in the wrong "
               "context):\n  "
            << stale.join(QStringLiteral("\n  ")).toStdString();
    }
}

}  // namespace

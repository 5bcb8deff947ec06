// fh::Translator: reading translation documents, look-ups, and the language-name helpers.
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "FHTranslation/Translator.h"

namespace {

// Gives each test a temporary folder of its own, so documents written by one test cannot be found
// by another.
class TranslatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Returns the bare name, not the full path, because Translator takes the name and the folder
    // separately. The open is checked with EXPECT since gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    QString Write(const QString& name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return name;
    }

    QTemporaryDir dir;
};

// The two contexts differ only in their namespace prefix, and the two "Open" messages only in
// their comment. The unknown element must be passed over without making the load fail.
const QByteArray kGerman = R"(<?xml version="1.0" encoding="UTF-8"?>
<translation language="de">
 <context name="fhnr::TaskListWidget">
  <message><source>User</source><translation>Benutzer</translation></message>
  <message><source>Empty</source><translation></translation></message>
  <message comment="menu"><source>Open</source><translation>Öffnen (Menü)</translation></message>
  <message><source>Open</source><translation>Öffnen</translation></message>
  <future-element>ignored</future-element>
 </context>
 <context name="TaskListWidget">
  <message><source>Finished</source><translation>Fertig</translation></message>
 </context>
</translation>
)";

TEST_F(TranslatorTest, LoadsDocumentAndTranslatesByContextSourceAndComment) {
    const QString name = Write("widgets_de.fhx", kGerman);
    fh::Translator translator(name, dir.path());
    EXPECT_TRUE(translator.isEmpty()) << "nothing is read before load()";
    ASSERT_TRUE(translator.load(name, dir.path()));
    EXPECT_FALSE(translator.isEmpty());
    EXPECT_EQ(translator.DocumentLanguage(), "de");
    // The document holds five messages, but the one with an empty translation is not counted:
    // "User", both forms of "Open" and "Finished" remain.
    EXPECT_EQ(translator.messageCount(), 4);

    struct Case {
        const char* context;
        const char* source;
        const char* comment;
        QString expected;
    };
    // A context must match in full, so "User" is not found under the name without the prefix. A
    // comment with no message of its own, "other", falls back to the uncommented "Open", while a
    // look-up without a comment must not pick the "menu" form, although that stands first in the
    // document.
    const Case cases[] = {
        {"fhnr::TaskListWidget", "User", nullptr, QStringLiteral("Benutzer")},
        {"TaskListWidget", "Finished", nullptr, QStringLiteral("Fertig")},
        {"TaskListWidget", "User", nullptr, QString()},         // other context
        {"fhnr::TaskListWidget", "Empty", nullptr, QString()},  // empty translation
        {"fhnr::TaskListWidget", "Missing", nullptr, QString()},
        {"fhnr::TaskListWidget", "Open", "menu", QString::fromUtf8("Öffnen (Menü)")},
        {"fhnr::TaskListWidget", "Open", nullptr, QString::fromUtf8("Öffnen")},
        {"fhnr::TaskListWidget", "Open", "other", QString::fromUtf8("Öffnen")},  // falls back
    };
    for (const Case& c : cases)
        EXPECT_EQ(translator.translate(c.context, c.source, c.comment), c.expected) << c.source;
}

TEST_F(TranslatorTest, BadFilesLoadNothing) {
    struct Case {
        const char* name;
        QByteArray content;  // empty: the file is not created
    };
    // The rows fail at different stages: no file, well-formed XML with another root element, a
    // document that breaks off, and bytes that are not XML. The binary row gives its length
    // because it starts with a zero byte; measured as a C string it would be empty, and the file
    // would not be created.
    const Case cases[] = {
        {"missing.fhx", QByteArray()},
        {"wrong-root.fhx", R"(<?xml version="1.0"?><TS><context/></TS>)"},
        {"damaged.fhx", R"(<translation><context name="a"><message><source>x</source>)"},
        {"binary.fhx", QByteArray("\x00\x01\x02", 3)},
    };
    for (const Case& c : cases) {
        if (!c.content.isEmpty()) Write(c.name, c.content);
        fh::Translator translator(c.name, dir.path());
        EXPECT_FALSE(translator.load(c.name, dir.path())) << c.name;
        // A failed load must leave no partial content, even for the damaged document, whose
        // context and source text were readable before it broke off.
        EXPECT_TRUE(translator.isEmpty()) << c.name;
        EXPECT_EQ(translator.translate("a", "x"), QString()) << c.name;
    }
}

TEST_F(TranslatorTest, ReloadReplacesEarlierMessages) {
    Write("a.fhx", kGerman);
    Write(
        "b.fhx",
        R"(<translation language="fr"><context name="c"><message><source>Yes</source><translation>Oui</translation></message></context></translation>)");
    fh::Translator translator("a.fhx", dir.path());
    ASSERT_TRUE(translator.load("a.fhx", dir.path()));
    ASSERT_TRUE(translator.load("b.fhx", dir.path()));
    // The second load replaces the first instead of adding to it: the German text is gone and the
    // document language changes along with the messages.
    EXPECT_EQ(translator.translate("fhnr::TaskListWidget", "User"), QString());
    EXPECT_EQ(translator.translate("c", "Yes"), "Oui");
    EXPECT_EQ(translator.DocumentLanguage(), "fr");
}

TEST(TranslatorLanguages, ShortNamesFollowTheLanguageTable) {
    const QStringList names = {"english_uk",
                               "english_us",
                               "french",
                               "german",
                               "italian",
                               "japanese",
                               "polish",
                               "russian",
                               "chinese_simplified",
                               "chinese_traditional",
                               "spanish",
                               "korean",
                               "portuguese"};
    // Paired with names by position, for example names.at(8), "chinese_simplified", with "zh_CN".
    // A language added to one list needs its partner at the same place in the other.
    const QStringList codes = {"en_UK", "en_US", "fr",    "de", "it", "ja", "pl",
                               "ru",    "zh_CN", "zh_TW", "es", "ko", "pt"};
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(fh::Translator::FindLanguageShortName(names.at(i)), codes.at(i));
    // A name that is not in the table comes back unchanged rather than empty.
    EXPECT_EQ(fh::Translator::FindLanguageShortName("klingon"), "klingon");
    // The result depends on the machine running the test, so it is only required to be one of the
    // long names, not a code such as "de".
    EXPECT_TRUE(names.contains(fh::Translator::FindSystemLocale()));
}

}  // namespace

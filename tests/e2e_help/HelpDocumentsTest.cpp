// The build writes the help documents the Help menus open, for every language shipped, at
// the paths the programs build (NetData/language/<code>/help/jhb_<document>_<code>.pdf). Each
// is read as a PDF: the cross-reference table points at its objects, the page tree counts
// its pages, and the document title is the one of its Markdown source.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include "FarmTestSupport/TestSupport.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/RunAtLogon.h"
#include "NetWidgets/TranslationLoader.h"

namespace {

struct HelpDocument {
    const char* code;
    const char* file;
    const char* title;
};

const HelpDocument kDocuments[] = {
    {"en_UK", "jhb_help_manual_en_UK.pdf", "Tessaril Network Rendering - Help Manual"},
    {"en_UK", "jhb_quickstart_guide_en_UK.pdf", "Tessaril Network Rendering - Quickstart Guide"},
    {"de", "jhb_help_manual_de.pdf", "Tessaril Network Rendering - Handbuch"},
    {"de", "jhb_quickstart_guide_de.pdf", "Tessaril Network Rendering - Schnellstart"},
};

// What a PDF reader needs before it shows a page.
struct PdfFacts {
    bool header = false;
    int objects = 0;        // in-use entries of the cross-reference table
    int misplaced = 0;      // entries whose offset does not start "<n> 0 obj"
    int pageObjects = 0;    // objects of type /Page
    int pageTreeCount = -1; // /Count of the page tree
    QString title;
};

// A literal string "(\xFE\xFF...)" in UTF-16BE as QPdfWriter writes the document info.
QString Utf16Literal(const QByteArray& pdf, const QByteArray& key) {
    const int start = pdf.indexOf("/" + key + " (");
    if (start < 0) return QString();
    const int open = pdf.indexOf('(', start) + 1;
    QByteArray raw;
    for (int i = open; i < pdf.size() && pdf.at(i) != ')'; ++i) {
        if (pdf.at(i) == '\\' && i + 1 < pdf.size()) ++i;  // escaped byte
        raw.append(pdf.at(i));
    }
    if (!raw.startsWith("\xFE\xFF")) return QString::fromLatin1(raw);
    QString text;
    for (int i = 2; i + 1 < raw.size(); i += 2)
        text.append(QChar(ushort((uchar(raw.at(i)) << 8) | uchar(raw.at(i + 1)))));
    return text;
}

PdfFacts ReadPdf(const QByteArray& pdf) {
    PdfFacts facts;
    facts.header = pdf.startsWith("%PDF-1.") && pdf.trimmed().endsWith("%%EOF");
    const int startxref = pdf.lastIndexOf("startxref");
    if (startxref < 0) return facts;
    const int xref = pdf.mid(startxref + 9).trimmed().split('\n').value(0).trimmed().toInt();
    if (!pdf.mid(xref).startsWith("xref")) return facts;
    QList<QByteArray> lines = pdf.mid(xref, startxref - xref).split('\n');
    const QList<QByteArray> range = lines.value(1).trimmed().split(' ');
    const int first = range.value(0).toInt();
    const int count = range.value(1).toInt();
    for (int n = 0; n < count && n + 2 < lines.size(); ++n) {
        const QList<QByteArray> entry = lines.at(n + 2).trimmed().split(' ');
        if (entry.value(2) != "n") continue;
        ++facts.objects;
        const QByteArray expected = QByteArray::number(first + n) + " 0 obj";
        if (!pdf.mid(entry.value(0).toInt()).startsWith(expected)) ++facts.misplaced;
    }
    static const QRegularExpression kPage(QStringLiteral("/Type /Page(?!s)\\b"));
    facts.pageObjects = int(QString::fromLatin1(pdf).count(kPage));
    static const QRegularExpression kCount(QStringLiteral("/Type /Pages[^>]*?/Count (\\d+)"));
    const QRegularExpressionMatch count_ = kCount.match(QString::fromLatin1(pdf));
    if (count_.hasMatch()) facts.pageTreeCount = count_.captured(1).toInt();
    facts.title = Utf16Literal(pdf, "Title");
    return facts;
}

TEST(HelpDocuments, EachLanguageHasBothDocumentsAsReadablePdfs) {
    for (const HelpDocument& d : kDocuments) {
        const QString path = farmtest::ProgramFolder() + QStringLiteral("/NetData/language/") +
                             QLatin1String(d.code) + QStringLiteral("/help/") +
                             QLatin1String(d.file);
        SCOPED_TRACE(path.toStdString());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the build writes every help document";
        const PdfFacts facts = ReadPdf(file.readAll());
        EXPECT_TRUE(facts.header);
        EXPECT_GT(facts.objects, 0);
        EXPECT_EQ(facts.misplaced, 0) << "the cross-reference table points at its objects";
        EXPECT_GE(facts.pageObjects, 1);
        EXPECT_EQ(facts.pageTreeCount, facts.pageObjects);
        EXPECT_EQ(facts.title, QString::fromUtf8(d.title));
    }
}

// The paths the Help menus open, in the language the program settles on, are the built files.
TEST(HelpDocuments, HelpMenusOpenTheBuiltDocumentsOfTheirLanguage) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    int argc = 1;
    char name[] = "HelpE2ETests";
    char* argv[] = {name};
    QCoreApplication app(argc, argv);
    const QString application = QStringLiteral("Help Documents Test");
    const struct {
        const char* language;
        const char* code;
    } cases[] = {{"english_uk", "en_UK"}, {"german", "de"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        QSettings(fhnr::OrganisationName(), application)
            .setValue(QStringLiteral("Language"), QLatin1String(c.language));
        fhnr::TranslationLoader loader;
        loader.Load(application);
        ASSERT_EQ(fhnr::CurrentLanguageCode(), QLatin1String(c.code));
        EXPECT_TRUE(QFile::exists(fhnr::HelpManualPath())) << fhnr::HelpManualPath().toStdString();
        EXPECT_TRUE(QFile::exists(fhnr::QuickstartGuidePath()))
            << fhnr::QuickstartGuidePath().toStdString();
    }
}

}  // namespace

// How the help PDFs read on paper: a command in a code block stays on one line, an option or
// path in the text never breaks inside itself, table cells are padded, and a table row that
// reaches the end of a page moves to the next page whole. Checked on every shipped document
// and on documents made to hit a page end.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextDocument>

#include "HelpLayout.h"
#include "HelpPdfWriter.h"

namespace {

using helpdoc::HelpLayout;
using helpdoc::HelpPdfWriter;

// A document laid out as the build lays it out, on pages of a PDF kept in memory.
struct LaidOut {
    QBuffer output;
    std::unique_ptr<QPdfWriter> pdf;
    QTextDocument document;

    explicit LaidOut(const QString& markdown) {
        output.open(QIODevice::WriteOnly);
        pdf = std::make_unique<QPdfWriter>(&output);
        HelpPdfWriter::SetUpPages(pdf.get());
        HelpPdfWriter::Fill(&document, markdown);
        HelpLayout::Prepare(&document, pdf.get());
    }
};

QString Table(int rows) {
    QString markdown = QStringLiteral("| Option | Meaning |\n|---|---|\n");
    for (int row = 0; row < rows; ++row) {
        markdown += QStringLiteral(
                        "| `--option%1` | Line one of row %1, long enough to wrap: the quick brown "
                        "fox jumps over the lazy dog and then over the lazy dog once "
                        "more, and once more again to take three lines. |\n")
                        .arg(row);
    }
    return markdown;
}

TEST(HelpLayout, ShippedDocumentsHaveNoBrokenCommandsSplitRowsOrBareCells) {
    const QDir root(QStringLiteral(FARM_HELP_SOURCE_DIR));
    int documents = 0;
    for (const QString& code : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir folder(root.filePath(code));
        for (const QString& name : folder.entryList({QStringLiteral("*.md")}, QDir::Files)) {
            SCOPED_TRACE((code + QLatin1Char('/') + name).toStdString());
            QFile file(folder.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            LaidOut laidOut(QString::fromUtf8(file.readAll()));
            const HelpLayout::Faults faults = HelpLayout::Check(laidOut.document);
            SCOPED_TRACE(faults.where.join(QStringLiteral("\n")).toStdString());
            EXPECT_EQ(faults.brokenCodeLines, 0) << "a command too long for the page or wrapped";
            EXPECT_EQ(faults.brokenInlineCode, 0) << "an option or path broken inside itself";
            EXPECT_EQ(faults.splitRows, 0);
            EXPECT_EQ(faults.unpaddedTables, 0);
            EXPECT_EQ(faults.loneHeadings, 0);
            EXPECT_EQ(faults.unshownBlocks, 0);
            ++documents;
        }
    }
    EXPECT_GE(documents, 4);
}

// Tables long enough to cross page ends wherever they start on a page: each row lies on one page.
TEST(HelpLayout, TableRowsAtAPageEndMoveToTheNextPageWhole) {
    for (int lead = 0; lead < 12; lead += 3) {
        SCOPED_TRACE(lead);
        QString markdown = QStringLiteral("# Rows\n\n");
        for (int i = 0; i < lead; ++i)
            markdown += QStringLiteral("A paragraph before the table.\n\n");
        LaidOut laidOut(markdown + Table(40) +
                        QStringLiteral("\n## After the table\n\nText after it.\n"));
        ASSERT_GE(laidOut.document.pageCount(), 3);
        const HelpLayout::Faults faults = HelpLayout::Check(laidOut.document);
        EXPECT_EQ(faults.splitRows, 0);
        EXPECT_EQ(faults.unpaddedTables, 0);
        EXPECT_EQ(faults.unshownBlocks, 0);
    }
}

// A path in the text, wherever the words before it put it on the line, starts a new line
// whole rather than breaking at one of its slashes or hyphens.
TEST(HelpLayout, InlineCodeNeverBreaksInsideItself) {
    QString words;
    for (int count = 0; count < 40; ++count) {
        words += QStringLiteral("word ");
        LaidOut laidOut(
            words + QStringLiteral("`/tmp/node-one/workspace/results/frames/frame-0001.png` and "
                                   "`--discoveryport` end.\n"));
        EXPECT_EQ(HelpLayout::Check(laidOut.document).brokenInlineCode, 0) << count;
    }
}

// A heading that would end a page goes to the next page with the text it heads.
TEST(HelpLayout, HeadingsStayWithTheirText) {
    QString paragraphs;
    for (int count = 0; count < 60; ++count) {
        paragraphs +=
            QStringLiteral("A paragraph of text that fills one line or two of the page.\n\n");
        LaidOut laidOut(paragraphs + QStringLiteral("## A heading\n\nIts text.\n\n") +
                        QStringLiteral("### Another\n\n") + Table(2));
        EXPECT_EQ(HelpLayout::Check(laidOut.document).loneHeadings, 0) << count;
    }
}

TEST(HelpLayout, CodeLinesStayWholeAndTooLongOnesAreReported) {
    LaidOut fits(QStringLiteral(
        "Text\n\n    ./NodeAgent --host localhost --port 5125 --workspace /tmp/node1\n"));
    EXPECT_EQ(HelpLayout::Check(fits.document).brokenCodeLines, 0);

    LaidOut tooLong(
        QStringLiteral("Text\n\n    ./FarmSubmit --host localhost --port 5125 --output "
                       "/tmp/pictures/and/a/long/way/down ../../samples/animation\n"));
    EXPECT_EQ(HelpLayout::Check(tooLong.document).brokenCodeLines, 1);
    // Even a command too long for the page is not wrapped into a second line.
    const QTextBlock command = tooLong.document.lastBlock();
    ASSERT_TRUE(command.text().startsWith(QLatin1String("./FarmSubmit"))) << command.text().toStdString();
    EXPECT_EQ(command.layout()->lineCount(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

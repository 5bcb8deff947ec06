/*
 * Turns a Markdown file into a paged PDF. Write reads the text, prepares the output file, then
 * runs the steps in a fixed order: page setup, fill, layout, painting. Page setup must come first
 * because HelpLayout::Prepare takes the document's page size from the writer's width and height.
 * PrintPages then cuts the laid-out document into slices of that same height.
 */
#include "HelpPdfWriter.h"

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextDocument>

#include "HelpLayout.h"

namespace helpdoc {
namespace {
constexpr int kResolutionDpi = 300;
constexpr qreal kMarginMm = 18.0;
constexpr qreal kBodyPointSize = 10.5;
const char* const kCreator = "Tessaril render farm help builder";
}  // namespace

void HelpPdfWriter::Fill(QTextDocument* document, const QString& markdown) {
    QFont font = document->defaultFont();
    font.setPointSizeF(kBodyPointSize);
    document->setDefaultFont(font);
    document->setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
}

void HelpPdfWriter::SetUpPages(QPdfWriter* pdf) {
    // Resolution and margins together fix the page in device pixels: A4 less two 18 mm margins is
    // 174 mm wide, about 2055 pixels at 300 dpi.
    pdf->setResolution(kResolutionDpi);
    pdf->setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                   QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm),
                                   QPageLayout::Millimeter));
}

void HelpPdfWriter::PrintPages(const QTextDocument& document, QPdfWriter* pdf) {
    // QTextDocument::print draws no page numbers for a document laid out in pages of its own.
    const QSizeF page = document.pageSize();
    QPainter painter(pdf);
    // Binding the font to pdf scales it to the writer's resolution: 10.5 pt becomes about 44
    // pixels.
    painter.setFont(QFont(document.defaultFont(), pdf));
    const QFontMetricsF metrics(painter.font(), pdf);
    for (int index = 0; index < document.pageCount(); ++index) {
        // The painter starts on an open first page, so a new one is needed only between pages.
        if (index > 0) pdf->newPage();
        const QRectF view(0, index * page.height(), page.width(), page.height());
        painter.save();
        // Moves this page's slice up to the origin: with pages 3000 high, index 2 shows 6000 to
        // 9000. The restore below undoes shift and clip, so the number is placed in page
        // coordinates.
        painter.translate(0, -view.top());
        painter.setClipRect(view);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = view;
        context.palette.setColor(QPalette::Text, Qt::black);
        document.documentLayout()->draw(&painter, context);
        painter.restore();
        const QString number = QString::number(index + 1);
        // The point is the text's baseline; raising it by the descent keeps the number inside the
        // bottom margin that Prepare reserves.
        painter.drawText(QPointF(page.width() - metrics.horizontalAdvance(number),
                                 page.height() - metrics.descent()),
                         number);
    }
}

QString HelpPdfWriter::TitleOf(const QString& markdown) {
    static const QRegularExpression kHeading(QStringLiteral("^#\\s+(.+?)\\s*$"),
                                             QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = kHeading.match(markdown);
    return match.hasMatch() ? match.captured(1) : QString();
}

bool HelpPdfWriter::Write(const QString& inputMarkdown, const QString& outputPdf,
                          QString* error) {
    QFile input(inputMarkdown);
    if (!input.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(inputMarkdown, input.errorString());
        return false;
    }
    const QString markdown = QString::fromUtf8(input.readAll());
    if (!QDir().mkpath(QFileInfo(outputPdf).absolutePath())) {
        *error = QStringLiteral("cannot create the folder of %1").arg(outputPdf);
        return false;
    }

    // Written to a temporary file and renamed at the end: a failed build leaves no half PDF
    // behind that a later build would take as up to date.
    QSaveFile output(outputPdf);
    if (!output.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(outputPdf, output.errorString());
        return false;
    }
    {
        // The document is declared after pdf and so destroyed first, while its layout's paint
        // device still exists; both are gone before commit.
        QPdfWriter pdf(&output);
        SetUpPages(&pdf);
        pdf.setTitle(TitleOf(markdown));
        pdf.setCreator(QString::fromLatin1(kCreator));

        QTextDocument document;
        Fill(&document, markdown);
        HelpLayout::Prepare(&document, &pdf);
        PrintPages(document, &pdf);
    }
    // Commit also fails if an earlier write to output failed, so the painting steps report no
    // errors themselves.
    if (!output.commit()) {
        *error = QStringLiteral("cannot finish %1: %2").arg(outputPdf, output.errorString());
        return false;
    }
    return true;
}

}  // namespace helpdoc

#include "HelpPdfWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextDocument>

namespace helpdoc {
namespace {
constexpr int kResolutionDpi = 300;
constexpr qreal kMarginMm = 18.0;
constexpr qreal kBodyPointSize = 10.5;
const char* const kCreator = "Tessaril render farm help builder";
}  // namespace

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
        QPdfWriter pdf(&output);
        pdf.setResolution(kResolutionDpi);
        pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                      QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm),
                                      QPageLayout::Millimeter));
        pdf.setTitle(TitleOf(markdown));
        pdf.setCreator(QString::fromLatin1(kCreator));

        QTextDocument document;
        QFont font = document.defaultFont();
        font.setPointSizeF(kBodyPointSize);
        document.setDefaultFont(font);
        document.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
        document.print(&pdf);
    }
    if (!output.commit()) {
        *error = QStringLiteral("cannot finish %1: %2").arg(outputPdf, output.errorString());
        return false;
    }
    return true;
}

}  // namespace helpdoc

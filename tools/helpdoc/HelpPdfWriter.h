// HelpPdfWriter: turns one help document written in Markdown into a PDF file.
//
// The Markdown is read as UTF-8 and laid out by QTextDocument (GitHub dialect: headings,
// lists, tables, emphasis, code), fitted to A4 pages by HelpLayout, then printed page by page
// through QPdfWriter. The first level-one heading becomes the PDF's title. Needs a
// QGuiApplication (fonts); main thread only. Owns nothing beyond one call.
#pragma once

#include <QString>

class QPdfWriter;
class QTextDocument;

namespace helpdoc {

class HelpPdfWriter {
public:
    // Writes outputPdf from inputMarkdown; false with *error set (what failed, which file)
    // when the input cannot be read or the output cannot be written.
    static bool Write(const QString& inputMarkdown, const QString& outputPdf, QString* error);

    // The text of the first level-one heading ("# Title"), empty when there is none.
    static QString TitleOf(const QString& markdown);

    // The steps of Write, for the tests: the document filled from Markdown in the body font,
    // and the writer's page size, margins and resolution.
    static void Fill(QTextDocument* document, const QString& markdown);
    static void SetUpPages(QPdfWriter* pdf);
    // Draws each page of a document laid out by HelpLayout onto pdf, with its page number.
    static void PrintPages(const QTextDocument& document, QPdfWriter* pdf);
};

}  // namespace helpdoc

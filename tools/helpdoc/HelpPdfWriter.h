// HelpPdfWriter: turns one help document written in Markdown into a PDF file.
//
// The Markdown is read as UTF-8 and laid out by QTextDocument (GitHub dialect: headings,
// lists, tables, emphasis, code), then printed page by page onto A4 through QPdfWriter. The
// first level-one heading becomes the PDF's title. Needs a QGuiApplication (fonts); main
// thread only. Owns nothing beyond one call.
#pragma once

#include <QString>

namespace helpdoc {

class HelpPdfWriter {
public:
    // Writes outputPdf from inputMarkdown; false with *error set (what failed, which file)
    // when the input cannot be read or the output cannot be written.
    static bool Write(const QString& inputMarkdown, const QString& outputPdf, QString* error);

    // The text of the first level-one heading ("# Title"), empty when there is none.
    static QString TitleOf(const QString& markdown);
};

}  // namespace helpdoc

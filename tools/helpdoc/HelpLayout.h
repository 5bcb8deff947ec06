// HelpLayout: lays a help document out on the pages of a PDF so that it reads well on paper.
//
// The document takes the page's size itself, keeps room at the bottom of each page for the
// page number, keeps every line of a code block whole (a command never breaks inside a path)
// and every inline option or path on one line, pads table cells, moves a table row that would
// run over the end of a page to the next page whole (Qt splits rows between their text lines
// otherwise) and keeps a heading on the page of the text it heads. Needs a QGuiApplication
// (fonts); main thread only; owns nothing.
#pragma once

#include <QList>
#include <QStringList>

class QPagedPaintDevice;
class QTextDocument;

namespace helpdoc {

class HelpLayout {
public:
    // Lays document (already filled) out for the pages of device, which becomes the layout's
    // paint device. Call before printing document onto device.
    static void Prepare(QTextDocument* document, QPagedPaintDevice* device);

    // What a reader would find wrong on the printed pages of a prepared document.
    struct Faults {
        int splitRows = 0;         // table rows whose text lines lie on two pages
        int brokenCodeLines = 0;   // code lines laid out on more than one line or past the edge
        int brokenInlineCode = 0;  // inline code (an option, a path) broken other than at a space
        int unpaddedTables = 0;    // tables whose cells have no padding
        int loneHeadings = 0;      // headings at the foot of a page, their text on the next
        int unshownBlocks = 0;     // text the layout left out
        QStringList where;         // the text of each fault, for its report
    };
    static Faults Check(const QTextDocument& document);
};

}  // namespace helpdoc

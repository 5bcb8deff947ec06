// The layout is mended in passes: each pass finds the first fault in reading order (an inline
// option or path broken inside itself, a table row split by a page end, a heading left alone at
// the foot of a page), mends it and lays the document out again. A mend only moves what comes
// after it, so the faults before it stay mended and the passes end.
#include "HelpLayout.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPagedPaintDevice>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace helpdoc {
namespace {

// Cell padding and the space above and below a table, in the layout's device-independent
// pixels (1/96 inch).
constexpr qreal kCellPadding = 4.0;
constexpr qreal kTableMargin = 6.0;
// Room under the text of each page for the page number, in lines of the body font.
constexpr qreal kPageNumberLines = 2.0;
// Each pass mends one fault; a help document has a few per page.
constexpr int kMaxPasses = 200;
// Markdown tables have one header row.
constexpr int kHeaderRows = 1;

// Lays the whole document out again. After a format change inside a table Qt lays out only
// part of what follows (the rest waits for the event loop, which a build step never runs), so
// each change is followed by a full layout before anything is measured or printed.
void LayOutAgain(QTextDocument* document) {
    document->markContentsDirty(0, document->characterCount());
    document->documentLayout()->documentSize();
}

QList<QTextTable*> TablesOf(QTextFrame* frame) {
    QList<QTextTable*> tables;
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child)) tables.append(table);
        tables += TablesOf(child);
    }
    return tables;
}

bool IsCodeBlock(const QTextBlock& block) {
    return block.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage);
}

bool HasLines(const QTextBlock& block) {
    return block.layout() && block.layout()->lineCount() > 0;
}

// Top of each text line of a block, in document coordinates.
QList<qreal> LineTops(const QTextDocument& document, const QTextBlock& block) {
    QList<qreal> tops;
    if (!HasLines(block)) return tops;
    // The rectangle's top is the layout's position in the document; line positions are
    // relative to it (a line Qt moved to the next page keeps its block's position).
    const qreal origin = document.documentLayout()->blockBoundingRect(block).top();
    const QTextLayout* layout = block.layout();
    for (int i = 0; i < layout->lineCount(); ++i) tops.append(origin + layout->lineAt(i).y());
    return tops;
}

QList<QTextTableCell> CellsOfRow(const QTextTable* table, int row) {
    QList<QTextTableCell> cells;
    for (int column = 0; column < table->columns(); ++column) {
        const QTextTableCell cell = table->cellAt(row, column);
        if (cell.row() == row && cell.column() == column) cells.append(cell);
    }
    return cells;
}

// The line tops of every block of a table row, in document coordinates.
QList<qreal> RowLineTops(const QTextDocument& document, const QTextTable* table, int row) {
    QList<qreal> tops;
    for (const QTextTableCell& cell : CellsOfRow(table, row))
        for (auto it = cell.begin(); !it.atEnd(); ++it)
            tops += LineTops(document, it.currentBlock());
    return tops;
}

int PageOf(const QTextDocument& document, qreal y) {
    return int(std::floor(y / document.pageSize().height()));
}

bool OnOnePage(const QTextDocument& document, const QList<qreal>& tops) {
    if (tops.isEmpty()) return true;
    const auto [low, high] = std::minmax_element(tops.begin(), tops.end());
    return PageOf(document, *low) == PageOf(document, *high);
}

// The positions in a block (relative to the block) where one of its inline code fragments
// goes on in a new line although no space precedes: an option or path broken inside itself.
QList<int> InlineCodeBreaks(const QTextBlock& block) {
    QList<int> breaks;
    if (!HasLines(block) || IsCodeBlock(block)) return breaks;
    const QTextLayout* layout = block.layout();
    const QString text = block.text();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.charFormat().fontFixedPitch()) continue;
        const int start = fragment.position() - block.position();
        for (int i = start + 1; i < start + fragment.length(); ++i) {
            const bool newLine = layout->lineForTextPosition(i).lineNumber() !=
                                 layout->lineForTextPosition(i - 1).lineNumber();
            if (newLine && !text.at(i - 1).isSpace()) breaks.append(i);
        }
    }
    return breaks;
}

// A mend of one fault: where the fault is (a document position) and what mends it.
struct Mend {
    int position;
    std::function<void()> apply;
};

// Ends the line before the first word that holds a broken inline code fragment, so the word
// starts the next line whole. A word that fills a line on its own can only break: left alone.
std::optional<Mend> FirstBrokenInlineCode(QTextDocument* document) {
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QList<int> breaks = InlineCodeBreaks(block);
        if (breaks.isEmpty()) continue;
        const QString text = block.text();
        int wordStart = breaks.first();
        while (wordStart > 0 && !text.at(wordStart - 1).isSpace()) --wordStart;
        if (block.layout()->lineForTextPosition(wordStart).textStart() == wordStart) continue;
        const int position = block.position() + wordStart;
        return Mend{position, [document, position] {
                        QTextCursor cursor(document);
                        cursor.setPosition(position);
                        cursor.insertText(QString(QChar::LineSeparator));
                    }};
    }
    return std::nullopt;
}

// The block before a table that shows text, or an invalid block.
QTextBlock ShownBlockBefore(const QTextTable* table) {
    QTextBlock block = table->document()->findBlock(table->firstPosition()).previous();
    while (block.isValid() && (!HasLines(block) || block.text().isEmpty()))
        block = block.previous();
    return block;
}

void BreakPageBefore(QTextBlock block) {
    QTextBlockFormat format = block.blockFormat();
    format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    QTextCursor(block).setBlockFormat(format);
}

void BreakPageBefore(QTextTable* table) {
    QTextTableFormat format = table->format();
    format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    table->setFormat(format);
}

void CopyCell(const QTextTableCell& from, const QTextTableCell& to) {
    QTextCursor source = from.firstCursorPosition();
    source.setPosition(from.lastPosition(), QTextCursor::KeepAnchor);
    to.firstCursorPosition().insertFragment(source.selection());
}

// Ends table before row and puts that row and the ones after it into a table of their own on
// the next page, under a copy of the header row.
void ContinueTableOnNextPage(QTextTable* table, int row) {
    QTextCursor cursor(table->document());
    cursor.setPosition(table->lastPosition() + 1);
    const int rows = table->rows() - row + 1;
    QTextTableFormat format = table->format();
    format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    QTextTable* continued = cursor.insertTable(rows, table->columns(), format);
    for (int column = 0; column < table->columns(); ++column) {
        CopyCell(table->cellAt(0, column), continued->cellAt(0, column));
        for (int from = row; from < table->rows(); ++from)
            CopyCell(table->cellAt(from, column), continued->cellAt(from - row + 1, column));
    }
    table->removeRows(row, table->rows() - row);
}

// Moves the first row split by a page end to the next page. Qt would only move a row whose
// text does not start on the page at all, so the table ends before the row and goes on, under
// its header row, on the next page. A table split at its header or first row moves whole,
// with the heading before it; a row taller than half a page is left to split.
std::optional<Mend> FirstSplitRow(QTextDocument* document) {
    for (QTextTable* table : TablesOf(document->rootFrame())) {
        for (int row = 0; row < table->rows(); ++row) {
            const QList<qreal> tops = RowLineTops(*document, table, row);
            if (OnOnePage(*document, tops)) continue;
            const auto [first, last] = std::minmax_element(tops.begin(), tops.end());
            if (*last - *first >= document->pageSize().height() / 2) continue;
            if (row > kHeaderRows) {
                return Mend{table->cellAt(row, 0).firstPosition(),
                            [table, row] { ContinueTableOnNextPage(table, row); }};
            }
            const QTextBlock before = ShownBlockBefore(table);
            if (before.isValid() && before.blockFormat().headingLevel() > 0)
                return Mend{before.position(), [before] { BreakPageBefore(before); }};
            return Mend{table->firstPosition(), [table] { BreakPageBefore(table); }};
        }
    }
    return std::nullopt;
}

// The first block after block that shows text.
QTextBlock NextShownBlock(QTextBlock block) {
    for (block = block.next(); block.isValid(); block = block.next())
        if (HasLines(block) && !block.text().isEmpty()) return block;
    return block;
}

// Starts a new page with the first heading whose following text begins on the next page.
std::optional<Mend> FirstLoneHeading(QTextDocument* document) {
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.blockFormat().headingLevel() == 0 || !HasLines(block)) continue;
        if (block.blockFormat().pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore) continue;
        const QTextBlock next = NextShownBlock(block);
        if (!next.isValid()) continue;
        const QList<qreal> tops = LineTops(*document, block) + LineTops(*document, next).mid(0, 1);
        if (OnOnePage(*document, tops)) continue;
        return Mend{block.position(), [block] { BreakPageBefore(block); }};
    }
    return std::nullopt;
}

// Mends the first fault in reading order; false when none is left.
bool MendFirstFault(QTextDocument* document) {
    std::optional<Mend> first;
    for (std::optional<Mend> mend :
         {FirstBrokenInlineCode(document), FirstSplitRow(document), FirstLoneHeading(document)}) {
        if (mend && (!first || mend->position < first->position)) first = mend;
    }
    if (!first) return false;
    first->apply();
    LayOutAgain(document);
    return true;
}

void KeepCodeLinesWhole(QTextDocument* document) {
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (!IsCodeBlock(block)) continue;
        QTextBlockFormat format = block.blockFormat();
        format.setNonBreakableLines(true);
        QTextCursor(block).setBlockFormat(format);
    }
}

// Pads the cells and repeats the header row on every page a table runs onto.
void FormatTables(QTextDocument* document) {
    for (QTextTable* table : TablesOf(document->rootFrame())) {
        QTextTableFormat format = table->format();
        format.setHeaderRowCount(kHeaderRows);
        format.setCellPadding(kCellPadding);
        format.setCellSpacing(0);
        format.setBorderCollapse(true);
        format.setTopMargin(kTableMargin);
        format.setBottomMargin(kTableMargin);
        table->setFormat(format);
    }
}

}  // namespace

void HelpLayout::Prepare(QTextDocument* document, QPagedPaintDevice* device) {
    document->documentLayout()->setPaintDevice(device);
    document->setPageSize(QSizeF(device->width(), device->height()));
    QTextFrameFormat root = document->rootFrame()->frameFormat();
    root.setMargin(0);
    root.setBottomMargin(QFontMetricsF(document->defaultFont(), device).height() *
                         kPageNumberLines);
    document->rootFrame()->setFrameFormat(root);
    KeepCodeLinesWhole(document);
    FormatTables(document);
    LayOutAgain(document);
    for (int pass = 0; pass < kMaxPasses && MendFirstFault(document); ++pass) {
    }
}

HelpLayout::Faults HelpLayout::Check(const QTextDocument& document) {
    Faults faults;
    for (QTextTable* table : TablesOf(document.rootFrame())) {
        if (table->format().cellPadding() <= 0) ++faults.unpaddedTables;
        for (int row = 0; row < table->rows(); ++row) {
            if (OnOnePage(document, RowLineTops(document, table, row))) continue;
            ++faults.splitRows;
            faults.where << QStringLiteral("split row: ") +
                                table->cellAt(row, 0).firstCursorPosition().block().text();
        }
    }
    const qreal textWidth = document.pageSize().width();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (!HasLines(block)) {
            if (!block.text().isEmpty()) {
                ++faults.unshownBlocks;
                faults.where << QStringLiteral("not laid out: ") + block.text();
            }
            continue;
        }
        const QTextLayout* layout = block.layout();
        if (IsCodeBlock(block)) {
            const QTextLine line = layout->lineAt(0);
            const bool tooWide =
                layout->position().x() + line.x() + line.naturalTextWidth() > textWidth;
            if (layout->lineCount() > 1 || tooWide) {
                ++faults.brokenCodeLines;
                faults.where << QStringLiteral("code line: ") + block.text();
            }
            continue;
        }
        const int breaks = int(InlineCodeBreaks(block).size());
        faults.brokenInlineCode += breaks;
        if (breaks > 0) faults.where << QStringLiteral("inline code: ") + block.text();
        if (block.blockFormat().headingLevel() > 0) {
            const QTextBlock next = NextShownBlock(block);
            if (next.isValid() && !OnOnePage(document, LineTops(document, block) +
                                                           LineTops(document, next).mid(0, 1))) {
                ++faults.loneHeadings;
                faults.where << QStringLiteral("lone heading: ") + block.text();
            }
        }
    }
    return faults;
}

}  // namespace helpdoc

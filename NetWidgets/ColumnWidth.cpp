#include "NetWidgets/ColumnWidth.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QTableWidget>
#include <algorithm>

namespace fhnr {
namespace {
// Room beyond the text for the cell's frame and grid line.
constexpr int kCellSlack = 4;
}  // namespace

void FitColumnToTexts(QTableWidget* table, int column, const QStringList& texts) {
    // Item delegates keep this margin on either side of a cell's text before they elide it.
    const int margin =
        table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    const QFontMetrics metrics(table->font());
    int widest = 0;
    for (const QString& text : texts) widest = std::max(widest, metrics.horizontalAdvance(text));
    const int needed = std::max(widest + 2 * margin + kCellSlack,
                                table->horizontalHeader()->sectionSizeHint(column));
    if (table->columnWidth(column) < needed) table->setColumnWidth(column, needed);
}

}  // namespace fhnr

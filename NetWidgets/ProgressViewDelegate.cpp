#include "NetWidgets/ProgressViewDelegate.h"

#include <QApplication>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QTableWidget>
#include <algorithm>

namespace fhnr {
namespace {
constexpr int kProgressColumn = 7;
constexpr int kProgressMinimum = 0;
constexpr int kProgressMaximum = 100;
// Room the style keeps between the bar's frame and its label, on both sides together.
constexpr int kLabelMargin = 8;

// The longest label that fits the cell: the full "In Progress ( 60% )", then "60%", then none.
QString LabelFor(int value, const QFontMetrics& metrics, int width) {
    const QString full = QStringLiteral("In Progress ( %1% )").arg(value);
    if (metrics.horizontalAdvance(full) + kLabelMargin <= width) return full;
    const QString shortLabel = QStringLiteral("%1%").arg(value);
    if (metrics.horizontalAdvance(shortLabel) + kLabelMargin <= width) return shortLabel;
    return QString();
}
}  // namespace

ProgressViewDelegate::ProgressViewDelegate(QTableWidget* table)
    : QItemDelegate(table), m_table(table) {}

void ProgressViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const QTableWidgetItem* item =
        index.column() == kProgressColumn ? m_table->item(index.row(), index.column()) : nullptr;
    bool isNumber = false;
    const int value = item ? item->text().toInt(&isNumber) : 0;
    if (!isNumber) {
        QItemDelegate::paint(painter, option, index);
        return;
    }

    QStyleOptionProgressBar bar;
    // Qt 6 takes the bar's orientation from State_Horizontal: without it neither the fill nor
    // the label is drawn.
    bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
    bar.direction = QApplication::layoutDirection();
    bar.rect = option.rect;
    bar.palette = option.palette;
    bar.fontMetrics = QFontMetrics(QApplication::font());
    bar.minimum = kProgressMinimum;
    bar.maximum = kProgressMaximum;
    bar.progress = std::clamp(value, kProgressMinimum, kProgressMaximum);
    bar.text = LabelFor(value, bar.fontMetrics, option.rect.width());
    bar.textVisible = !bar.text.isEmpty();
    bar.textAlignment = Qt::AlignCenter;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}

}  // namespace fhnr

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
    bar.state = QStyle::State_Enabled;
    bar.direction = QApplication::layoutDirection();
    bar.rect = option.rect;
    bar.fontMetrics = QFontMetrics(QApplication::font());
    bar.minimum = kProgressMinimum;
    bar.maximum = kProgressMaximum;
    bar.progress = std::clamp(value, kProgressMinimum, kProgressMaximum);
    bar.text = QStringLiteral("In Progress ( %1% )").arg(value);
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}

}  // namespace fhnr

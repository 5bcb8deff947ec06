// fhnr::ProgressViewDelegate: draws the task list's Progress cells as progress bars.
// A Progress cell whose text is an integer becomes a bar (values outside 0..100 are drawn
// clamped, with the real number in the label); every other cell is painted the default way.
// The label is "In Progress ( n% )" when the column is wide enough, "n%" when only that fits,
// and left out when not even that fits; the fill is drawn at every width.
// Parent and data source: the table it is created for. GUI thread only.
#pragma once

#include <QItemDelegate>

class QTableWidget;

namespace fhnr {

class ProgressViewDelegate : public QItemDelegate {
    Q_OBJECT
public:
    explicit ProgressViewDelegate(QTableWidget* table);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

private:
    QTableWidget* m_table;
};

}  // namespace fhnr

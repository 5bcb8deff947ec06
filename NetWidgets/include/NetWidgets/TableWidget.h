// fhnr::TableWidget: a QTableWidget that reports focus changes as signals, so that its
// owner can follow which of several tables the user works in. GUI thread only.
#pragma once

#include <QTableWidget>

namespace fhnr {

class TableWidget : public QTableWidget {
    Q_OBJECT
public:
    explicit TableWidget(QWidget* parent = nullptr);

signals:
    void focusIn();
    void focusOut();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace fhnr

// Column widths that follow the texts of the language loaded: a status word or a state that
// reads "Wird gerendert..." in German must not be cut to "Wird gerende...".
#pragma once

#include <QStringList>

class QTableWidget;

namespace fhnr {

// Widens column of table, when needed, so that each of texts shows whole as a cell's text in
// the table's font and the column's header text shows whole; a column already wide enough
// keeps its width. GUI thread.
void FitColumnToTexts(QTableWidget* table, int column, const QStringList& texts);

}  // namespace fhnr

// Task list table: row placement, display states, progress, render information, owner
// parsing, highlight colours, header menu and column visibility, selection signals, and the
// task-id index staying right while rows move.
#include <QAction>
#include <QApplication>
#include <QBitArray>
#include <QHeaderView>
#include <QImage>
#include <QItemDelegate>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleOptionProgressBar>
#include <cmath>
#include <memory>

#include "FarmTestSupport/WidgetTestMain.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/ProgressViewDelegate.h"
#include "NetWidgets/TableItems.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"

using fhnr::TaskListWidget;
using fhnr::Uuid;

namespace {

// Keeps the ids of a row that Fill asked for, so a test can still name that row after others were
// added, removed or swapped. The default initialisers run per object, so two Tasks get different
// random ids. The description is not stored: entry i of Fill's result belongs to "task<i>".
struct Task {
    Uuid id = Uuid::createUuid();
    Uuid session = Uuid::createUuid();
    QString owner;
};

// Adds n tasks "task<i>" owned by owner, appended, with the given status.
std::vector<Task> Fill(TaskListWidget& list, int n, int status = TaskListWidget::Queuing,
                       const QString& owner = QStringLiteral("alice@corp:ws1")) {
    // Sizing the vector up front runs the id initialisers once per element; the loop then only has
    // to set the owner.
    std::vector<Task> tasks(n);
    for (int i = 0; i < n; ++i) {
        tasks[i].owner = owner;
        // Passing -1 as the row appends, so in an empty list entry i lands in row i. The list may
        // refuse a task because of its status or owner, and the returned vector still has n
        // entries, so tests check GetTaskCount rather than the vector's size.
        list.AddTask(tasks[i].id, tasks[i].session, QStringLiteral("task%1").arg(i),
                     QStringLiteral("/out/%1.png").arg(i), owner, status, -1);
    }
    return tasks;
}

// Returns a marker for a cell without an item, so that comparing with an empty string fails when
// the item is missing and passes only when an item with empty text exists.
QString CellText(const TaskListWidget& list, int row, int column) {
    const QTableWidgetItem* item = list.Table()->item(row, column);
    return item ? item->text() : QStringLiteral("<no item>");
}

// Paints one cell off screen through the given delegate. State and height are the same on every
// call, so two images of equal width can be compared pixel by pixel and differ only through the
// delegate or the cell's data.
QImage PaintCell(QAbstractItemDelegate* delegate, const QModelIndex& index, int width = 120) {
    QImage image(width, 25, QImage::Format_ARGB32);
    // A new QImage holds uninitialised memory. Without this fill, pixels the delegate leaves alone
    // would make equal cells compare as different.
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = image.rect();
    option.state = QStyle::State_Enabled;
    delegate->paint(&painter, option, index);
    return image;
}

// A bar drawn by the style itself at value with no label: what the cell shows minus its text.
QImage PaintBareBar(int value, int width) {
    // Size, format and white background must match PaintCell, because DifferingPixels compares the
    // two images position by position.
    QImage image(width, 25, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionProgressBar bar;
    // State_Horizontal makes the fill grow along the width, which is the direction FilledShare
    // measures.
    bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
    bar.rect = image.rect();
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = value;
    bar.textVisible = false;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, &painter);
    return image;
}

// Share of the image's columns holding a pixel of the fill colour (the palette's highlight).
double FilledShare(const QImage& image) {
    // Works on columns, not pixels: one matching pixel marks a column as filled, so label text
    // drawn over the bar does not lower the share while some fill shows above or below it. With
    // 240 matching columns out of 400 the result is 0.6.
    const QColor fill = QApplication::palette().color(QPalette::Highlight);
    int filled = 0;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            const QColor pixel = image.pixelColor(x, y);
            // The saturation limit drops white, grey and black pixels, whose hue means nothing.
            // The hue margin of 20 accepts the shades a style may use for gradients and edges
            // around the highlight colour.
            if (pixel.hsvSaturation() > 80 && std::abs(pixel.hsvHue() - fill.hsvHue()) < 20) {
                ++filled;
                break;
            }
        }
    }
    // The cast keeps the division from being done in integers, which would give 0 for any bar that
    // is not completely filled.
    return double(filled) / image.width();
}

// Counts instead of testing for equality because the label check needs to know how much differs.
// The loops run over the size of a, so b must be at least as large.
int DifferingPixels(const QImage& a, const QImage& b) {
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) count += a.pixel(x, y) != b.pixel(x, y);
    return count;
}

}  // namespace

// Qt Test runs each private slot as a test and calls it once for every row of the slot with the
// same name plus _data. Tests that need a list build their own, so rows and column settings do not
// carry over; the application name is shared by the process, and the test that changes it puts it
// back.
class TaskListWidgetTest : public QObject {
    Q_OBJECT
private slots:
    void addTaskPlacesRows_data();
    void addTaskPlacesRows();
    void excludedStatusesAddNothingAndRemoveRows();
    void statusChangeKeepsOrClearsProgress_data();
    void statusChangeKeepsOrClearsProgress();
    void statusWordsForEveryCode();
    void progressCellPaintsBarOnlyForNumbers();
    void progressBarFillsItsShareAndShowsLabel_data();
    void progressBarFillsItsShareAndShowsLabel();
    void renderInformationTexts_data();
    void renderInformationTexts();
    void ownerParsing_data();
    void ownerParsing();
    void highlightModesColourRows();
    void headerMenuHidesAndShowsColumns();
    void agentProgramHidesAgentAndRenderColumns();
    void selectionSignals();
    void queriesOnAbsentTaskGiveEmptyValues();
    void taskIndexFollowsRowMoves();
    void tableReportsFocusChanges();
};

// Each row gives the number of tasks already present, the row asked for and the row where the new
// task must end up. A request of -1, or one at or past the end, appends: 99 with three tasks gives
// row 3, and 5 in an empty table gives row 0.
void TaskListWidgetTest::addTaskPlacesRows_data() {
    QTest::addColumn<int>("existing");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("expected");
    QTest::newRow("-1 appends") << 3 << -1 << 3;
    QTest::newRow("0 goes to the top") << 3 << 0 << 0;
    QTest::newRow("middle") << 3 << 2 << 2;
    QTest::newRow("row count appends") << 3 << 3 << 3;
    QTest::newRow("beyond the end appends") << 3 << 99 << 3;
    QTest::newRow("empty table") << 0 << 5 << 0;
}

void TaskListWidgetTest::addTaskPlacesRows() {
    QFETCH(int, existing);
    QFETCH(int, row);
    QFETCH(int, expected);
    TaskListWidget list(false);
    const auto tasks = Fill(list, existing);
    const Uuid id = Uuid::createUuid();
    const Uuid session = Uuid::createUuid();
    // Owner and status differ from those Fill uses, so a value read from a neighbouring row would
    // not match the checks below.
    list.AddTask(id, session, "new", "/dest/new.png", "bob@corp:ws9", TaskListWidget::Starting,
                 row);

    QCOMPARE(list.GetTaskCount(), existing + 1);
    QCOMPARE(list.FindTask(id), expected);
    QCOMPARE(list.GetTaskIDAt(expected), id);
    // The owner "bob@corp:ws9" is split over two cells and its domain appears in neither.
    QCOMPARE(CellText(list, expected, TaskListWidget::UserColumn), QString("bob"));
    QCOMPARE(CellText(list, expected, TaskListWidget::ComputerColumn), QString("ws9"));
    QCOMPARE(CellText(list, expected, TaskListWidget::DescriptionColumn), QString("new"));
    QCOMPARE(CellText(list, expected, TaskListWidget::TaskIDColumn), id.toString());
    QCOMPARE(CellText(list, expected, TaskListWidget::SessionIDColumn), session.toString());
    // No agent is known yet, but the cell must already hold an item with empty text; a missing
    // item would read as "<no item>".
    QCOMPARE(CellText(list, expected, TaskListWidget::AgentColumn), QString());
    QCOMPARE(CellText(list, expected, TaskListWidget::StatusColumn), QString("Starting..."));
    QCOMPARE(list.Table()->item(expected, TaskListWidget::StatusColumn)->textAlignment(),
             int(Qt::AlignCenter));
    QCOMPARE(CellText(list, expected, TaskListWidget::DestinationColumn), QString("/dest/new.png"));
    // The whole owner string, domain included, must come back, which the user and computer cells
    // alone could not supply.
    QCOMPARE(list.GetTaskOwner(id), QString("bob@corp:ws9"));
    QCOMPARE(list.GetTaskSessionID(id), session);
    QCOMPARE(list.GetTaskDestination(id), QString("/dest/new.png"));
    // Every older task is still found at its (possibly shifted) row.
    for (int i = 0; i < existing; ++i)
        QCOMPARE(list.GetTaskIDAt(list.FindTask(tasks[i].id)), tasks[i].id);
}

// An excluded status works in two ways: a new task with it is not added, and a listed task that
// changes to it loses its row.
void TaskListWidgetTest::excludedStatusesAddNothingAndRemoveRows() {
    // The third argument names columns that stay hidden for good; the header menu test shows that
    // they cannot be switched on again.
    TaskListWidget list(false, nullptr, {TaskListWidget::DestinationColumn});
    QVERIFY(!list.ClearButton()->isHidden());
    for (int status : {TaskListWidget::Finished, TaskListWidget::Cancelled, TaskListWidget::Failed})
        list.ExcludeStatus(status);
    // With all three end states excluded the list holds no finished, cancelled or failed rows, and
    // the clear button must be hidden.
    QVERIFY(list.ClearButton()->isHidden());
    QCOMPARE(list.layout()->contentsMargins(), QMargins(9, 9, 9, 9));

    const auto tasks = Fill(list, 3, TaskListWidget::Rendering);
    list.AddTask(Uuid::createUuid(), Uuid::createUuid(), "done", "", "alice@corp:ws1",
                 TaskListWidget::Finished);
    QCOMPARE(list.GetTaskCount(), 3);

    // The return value is 0 although the row goes away, because the task was found. A result of -1
    // is for a task that is not listed.
    QCOMPARE(list.SetTaskStatus(tasks[1].id, TaskListWidget::Failed), 0);
    QCOMPARE(list.GetTaskCount(), 2);
    QCOMPARE(list.FindTask(tasks[1].id), -1);
    // The third task moves up from row 2 to row 1, so the look-up has to follow the removal.
    QCOMPARE(list.FindTask(tasks[2].id), 1);
    QCOMPARE(list.SetTaskStatus(Uuid::createUuid(), TaskListWidget::Queuing), -1);
    // An allowed status does not bring a removed task back; it now counts as absent, like the
    // random id above.
    QCOMPARE(list.SetTaskStatus(tasks[1].id, TaskListWidget::Queuing), -1);
}

// Each row gives the new status, the word shown for it and the progress text left afterwards,
// starting from a rendering task at 42. Of the codes listed here only Rendering keeps the 42.
void TaskListWidgetTest::statusChangeKeepsOrClearsProgress_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("progress");
    QTest::newRow("rendering keeps") << int(TaskListWidget::Rendering) << "Rendering..."
                                     << "42";
    QTest::newRow("queuing clears") << int(TaskListWidget::Queuing) << "Queuing..."
                                    << "";
    QTest::newRow("stopping clears") << int(TaskListWidget::Stopping) << "Stopping..."
                                     << "";
    QTest::newRow("cancelling clears") << int(TaskListWidget::Cancelling) << "Cancelling..."
                                       << "";
    QTest::newRow("finished clears") << int(TaskListWidget::Finished) << "Finished"
                                     << "";
    QTest::newRow("failed clears") << int(TaskListWidget::Failed) << "Failed"
                                   << "";
    // A code outside the known range is shown as "Unknown", but the number itself is kept: the
    // test reads 77 back from GetTaskStatus.
    QTest::newRow("unknown code clears") << 77 << "Unknown"
                                         << "";
}

void TaskListWidgetTest::statusChangeKeepsOrClearsProgress() {
    QFETCH(int, status);
    QFETCH(QString, word);
    QFETCH(QString, progress);
    TaskListWidget list(true);
    const auto tasks = Fill(list, 2, TaskListWidget::Rendering);
    list.SetTaskProgress(tasks[0].id, 42);
    // Progress can be read as text by task id or as a number by row, and both must agree.
    QCOMPARE(list.GetTaskProgress(tasks[0].id), QString("42"));
    QCOMPARE(list.GetTaskProgressAt(0), 42);
    QVERIFY(
        list.Table()->item(0, TaskListWidget::StatusColumn)->toolTip().startsWith("Last Update: "));

    QCOMPARE(list.SetTaskStatus(tasks[0].id, status), 0);
    QCOMPARE(list.GetTaskStatus(tasks[0].id), status);
    QCOMPARE(CellText(list, 0, TaskListWidget::StatusColumn), word);
    QCOMPARE(list.GetTaskProgress(tasks[0].id), progress);
    // An empty string converts to 0, so this line expects 42 where progress is kept and 0 where it
    // was cleared.
    QCOMPARE(list.GetTaskProgressAt(0), progress.toInt());
    // The second task guards against a change that reaches more than the one row.
    QCOMPARE(list.GetTaskStatus(tasks[1].id), int(TaskListWidget::Rendering));
}

void TaskListWidgetTest::statusWordsForEveryCode() {
    // A word's position in this list is its status code, so the order must match the codes: 0 is
    // "Queuing...", 6 is "Rendering..." and 10 is "Unknown" itself.
    const QStringList words = {"Queuing...", "Stopping...", "Stopped",      "Cancelling...",
                               "Cancelled",  "Starting...", "Rendering...", "Finished",
                               "Failed",     "Deleting...", "Unknown"};
    // The range runs past both ends of the list, so -2, -1, 11 and 12 must fall back to "Unknown"
    // while GetStatus still returns the code that was given.
    for (int code = -2; code <= 12; ++code) {
        const QString expected =
            (code >= 0 && code < words.size()) ? words.at(code) : QString("Unknown");
        fhnr::StatusTableWidgetItem item(code);
        QCOMPARE(item.text(), expected);
        QCOMPARE(item.GetStatus(), code);
    }
    // An id item shows "None" until an id is set, and setting one must update the text as well.
    fhnr::UuidTableWidgetItem none;
    QCOMPARE(none.text(), QString("None"));
    const Uuid id = Uuid::createUuid();
    none.SetUuid(id);
    QCOMPARE(none.text(), id.toWString());
}

void TaskListWidgetTest::progressCellPaintsBarOnlyForNumbers() {
    TaskListWidget list(false);
    const auto tasks = Fill(list, 1, TaskListWidget::Rendering);
    auto* delegate = list.Table()->itemDelegate();
    QVERIFY(qobject_cast<fhnr::ProgressViewDelegate*>(delegate));
    // A plain delegate gives the reference picture of the same cell without a bar: equal images
    // mean no bar was painted, different ones mean that something was.
    QItemDelegate plain;
    // The index can be reused throughout because no rows are added or moved in this test; an
    // ordinary QModelIndex is not kept up to date when they are.
    const QModelIndex progress = list.Table()->model()->index(0, TaskListWidget::ProgressColumn);

    const QImage empty = PaintCell(delegate, progress);
    QCOMPARE(empty, PaintCell(&plain, progress));

    list.SetTaskProgress(tasks[0].id, 50);
    const QImage half = PaintCell(delegate, progress);
    QVERIFY(half != PaintCell(&plain, progress));
    list.SetTaskProgress(tasks[0].id, 100);
    QVERIFY(PaintCell(delegate, progress) != half);
    list.SetTaskProgress(tasks[0].id, 250);  // out of range: still a bar, drawn full
    QVERIFY(PaintCell(delegate, progress) != PaintCell(&plain, progress));

    // Text that is not a number is painted as plain text and reads as 0 when asked for as a
    // number.
    list.Table()->item(0, TaskListWidget::ProgressColumn)->setText("n/a");
    QCOMPARE(PaintCell(delegate, progress), PaintCell(&plain, progress));
    QCOMPARE(list.GetTaskProgressAt(0), 0);

    list.SetTaskProgress(tasks[0].id, 30);
    list.SetTaskStatus(tasks[0].id, TaskListWidget::Queuing);
    // Leaving Rendering must clear the cell so thoroughly that it paints exactly like one that
    // never had progress, without leftover text or bar.
    QCOMPARE(PaintCell(delegate, progress), empty);
}

// Widths run from a roomy cell to one of 14 pixels, where no label fits. The last column says
// whether a label must be visible.
void TaskListWidgetTest::progressBarFillsItsShareAndShowsLabel_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("labelled");
    QTest::newRow("20% wide") << 20 << 400 << true;
    QTest::newRow("60% wide") << 60 << 400 << true;
    QTest::newRow("60% default column") << 60 << 120 << true;
    QTest::newRow("45% narrow: short label") << 45 << 50 << true;
    QTest::newRow("80% too narrow for a label") << 80 << 14 << false;
}

// The fill covers about value% of the bar at every width, and a label is drawn wherever one
// fits (the cell differs from the same bar drawn without text).
void TaskListWidgetTest::progressBarFillsItsShareAndShowsLabel() {
    QFETCH(int, value);
    QFETCH(int, width);
    QFETCH(bool, labelled);
    TaskListWidget list(false);
    const auto tasks = Fill(list, 1, TaskListWidget::Rendering);
    list.SetTaskProgress(tasks[0].id, value);
    const QModelIndex progress = list.Table()->model()->index(0, TaskListWidget::ProgressColumn);
    const QImage cell = PaintCell(list.Table()->itemDelegate(), progress, width);

    const double share = FilledShare(cell);
    // At 14 pixels a single column is already about 7% of the width, nearly the whole normal
    // tolerance of 8%, so borders and rounding need more room. For 80% the narrow case accepts any
    // share from 0.5 upwards.
    const double tolerance = width < 30 ? 0.3 : 0.08;
    QVERIFY2(std::abs(share - value / 100.0) <= tolerance,
             qPrintable(QStringLiteral("filled share %1 for %2%").arg(share).arg(value)));
    // The reference bar has the same value and width but no text, so the differing pixels are
    // those of the label. Where no label fits the count must be 0, which also requires the cell's
    // bar to match the style's own drawing exactly.
    const int labelPixels = DifferingPixels(cell, PaintBareBar(value, width));
    if (labelled)
        QVERIFY2(labelPixels > 20, qPrintable(QString::number(labelPixels)));
    else
        QCOMPARE(labelPixels, 0);
}

void TaskListWidgetTest::renderInformationTexts_data() {
    QTest::addColumn<int>("kind");  // 0 render time, 1 error, 2 start time
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << 0 << quint32(0) << "Render Time: 00:00:00";
    // The value is in milliseconds: 3723000 is 3723 seconds, or 3600 + 120 + 3.
    QTest::newRow("one hour two minutes three seconds")
        << 0 << quint32(3723000) << "Render Time: 01:02:03";
    QTest::newRow("milliseconds dropped") << 0 << quint32(59999) << "Render Time: 00:00:59";
    QTest::newRow("just below a day") << 0 << quint32(86399999) << "Render Time: 23:59:59";
    // Hours keep counting past a day instead of wrapping to 00, and the field grows to three or
    // more digits when needed.
    QTest::newRow("a day") << 0 << quint32(86400000) << "Render Time: 24:00:00";
    QTest::newRow("25 hours") << 0 << quint32(90000000) << "Render Time: 25:00:00";
    QTest::newRow("100 hours") << 0 << quint32(360000000) << "Render Time: 100:00:00";
    // The largest 32-bit value is 4294967 whole seconds: 1193 hours take 4294800 of them, and the
    // remaining 167 are 2 minutes 47 seconds.
    QTest::newRow("largest value") << 0 << quint32(4294967295u) << "Render Time: 1193:02:47";
    // Error codes are written as eight upper-case hexadecimal digits with leading zeros, so 255
    // becomes 000000FF.
    QTest::newRow("error 255") << 1 << quint32(255) << "Error Code 000000FF : boom";
    QTest::newRow("error large") << 1 << quint32(0xDEADBEEF) << "Error Code DEADBEEF : boom";
    QTest::newRow("error zero") << 1 << quint32(0) << "Error Code 00000000 : boom";
    // The value is not used for this kind; the test sets 5 March 2026, which makes the expected
    // text day first, then month and a two-digit year.
    QTest::newRow("start time") << 2 << quint32(0) << "Render Started: 05/03/26 07:08:09";
}

void TaskListWidgetTest::renderInformationTexts() {
    QFETCH(int, kind);
    QFETCH(quint32, value);
    QFETCH(QString, expected);
    TaskListWidget list(true);
    const auto tasks = Fill(list, 1, TaskListWidget::Finished);
    if (kind == 0)
        list.SetTaskRenderTime(tasks[0].id, value);
    else if (kind == 1)
        list.SetTaskError(tasks[0].id, value, "boom");
    else
        list.SetTaskStartTime(tasks[0].id, QDateTime(QDate(2026, 3, 5), QTime(7, 8, 9)));
    QCOMPARE(CellText(list, 0, TaskListWidget::RenderInformationColumn), expected);
    // An error is read in full from the tool tip; the column cuts it off.
    const QString toolTip = list.Table()->item(0, TaskListWidget::RenderInformationColumn)->toolTip();
    // Only errors set a tool tip. For a render time or a start time it must stay empty.
    QCOMPARE(toolTip, kind == 1 ? expected : QString());
}

// The user is the text before the first '@'. The computer is the part after the first ':' up to a
// second one, or, without a colon, the part after the first '@' up to a second one. Each half has
// its own placeholder when its separator is missing.
void TaskListWidgetTest::ownerParsing_data() {
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("computer");
    QTest::newRow("user@domain:computer") << "u@d:c"
                                          << "u"
                                          << "c";
    QTest::newRow("user@computer") << "u@c"
                                   << "u"
                                   << "c";
    QTest::newRow("neither") << "plain"
                             << "<User unknown>"
                             << "<Computer unknown>";
    // Without an '@' there is no user, but the colon is still enough to find the computer.
    QTest::newRow("colon only") << "u:c"
                                << "<User unknown>"
                                << "c";
    QTest::newRow("two colons") << "u@d:c:x"
                                << "u"
                                << "c";
    QTest::newRow("two ats") << "a@b@c"
                             << "a"
                             << "b";
    QTest::newRow("empty") << ""
                           << "<User unknown>"
                           << "<Computer unknown>";
    // Parsing keeps the case as written; ignoring case is left to the comparison with the current
    // user, which the highlight test covers.
    QTest::newRow("case kept") << "Alice@Corp:WS1"
                               << "Alice"
                               << "WS1";
}

void TaskListWidgetTest::ownerParsing() {
    QFETCH(QString, owner);
    QFETCH(QString, user);
    QFETCH(QString, computer);
    QCOMPARE(TaskListWidget::UserFromOwner(owner), user);
    QCOMPARE(TaskListWidget::ComputerFromOwner(owner), computer);
}

void TaskListWidgetTest::highlightModesColourRows() {
    const QColor ownBackground(255, 255, 218), ownText(0, 0, 0);
    const QColor otherBackground(228, 228, 228), otherText(128, 128, 128);
    TaskListWidget list(false);
    QCOMPARE(list.GetHighlightMode(), int(TaskListWidget::HighlightOwnTasks));
    // The case differs from the owner of the first row on purpose: that row must still count as
    // the user's own.
    list.SetCurrentUser("ALICE@corp:ws1");
    Fill(list, 1, TaskListWidget::Queuing, "alice@corp:ws1");
    Fill(list, 1, TaskListWidget::Queuing, "bob@corp:ws2");

    // QCOMPARE returns from the function it stands in, so the lambda must return void, and a
    // mismatch ends the check of that row only while the test carries on.
    auto checkRow = [&](int row, const QColor& background, const QColor& text) {
        for (int column = 0; column < TaskListWidget::ColumnCount; ++column) {
            const QTableWidgetItem* item = list.Table()->item(row, column);
            QCOMPARE(item->background().color(), background);
            QCOMPARE(item->foreground().color(), text);
        }
    };
    checkRow(0, ownBackground, ownText);
    checkRow(1, otherBackground, otherText);

    list.SetHighlightMode(TaskListWidget::NoHighlight);
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < TaskListWidget::ColumnCount; ++column) {
            // Checks that the roles are unset, not merely that some neutral colour was stored, so
            // the view falls back to its own palette.
            QVERIFY(!list.Table()->item(row, column)->data(Qt::BackgroundRole).isValid());
            QVERIFY(!list.Table()->item(row, column)->data(Qt::ForegroundRole).isValid());
        }
    }
    // A row added while highlighting is off must come in without colours too, not just the rows
    // that were there when the mode changed.
    Fill(list, 1, TaskListWidget::Queuing, "bob@corp:ws2");
    QVERIFY(!list.Table()->item(2, 0)->data(Qt::BackgroundRole).isValid());

    list.SetHighlightMode(TaskListWidget::OwnTasksOnly);
    // Switching the mode recolours the rows already present. Tasks of other users that are already
    // listed stay, in the grey colours.
    checkRow(0, ownBackground, ownText);
    checkRow(2, otherBackground, otherText);
    // In this mode a new task of another user is refused, so the count stays at 3. The next one is
    // the current user's in yet another spelling and is added as row 3.
    Fill(list, 1, TaskListWidget::Queuing, "bob@corp:ws2");
    QCOMPARE(list.GetTaskCount(), 3);
    Fill(list, 1, TaskListWidget::Queuing, "Alice@Corp:WS1");
    QCOMPARE(list.GetTaskCount(), 4);
    checkRow(3, ownBackground, ownText);
}

void TaskListWidgetTest::headerMenuHidesAndShowsColumns() {
    TaskListWidget list(false, nullptr, {TaskListWidget::DestinationColumn});
    auto* table = list.Table();
    const QStringList headers = {
        "User",   "Computer", "Description",        "Task ID",    "Session ID", "Agent",
        "Status", "Progress", "Render Information", "Destination"};
    QCOMPARE(table->horizontalHeader()->actions().size(), headers.size());
    for (int column = 0; column < headers.size(); ++column) {
        QCOMPARE(table->horizontalHeaderItem(column)->text(), headers.at(column));
        QCOMPARE(list.HeaderAction(column)->text(), headers.at(column));
        QCOMPARE(list.HeaderAction(column)->data().toInt(), column);
        // Task ID and Session ID start hidden but can be shown by the user; Destination is hidden
        // because the constructor was given it.
        const bool hidden = column == 3 || column == 4 || column == 9;
        QCOMPARE(table->isColumnHidden(column), hidden);
        QCOMPARE(list.HeaderAction(column)->isChecked(), !hidden);
        // Only the permanently hidden column is missing from the menu. Its action still exists, so
        // actions can be looked up by column number without gaps.
        QCOMPARE(list.HeaderAction(column)->isVisible(), column != 9);
    }
    QCOMPARE(table->columnWidth(0), 100);
    QCOMPARE(table->columnWidth(8), 150);
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 25);

    // GetVisibleColumns hands over a new array that the caller must delete, hence the unique_ptr
    // here and the reset further down.
    std::unique_ptr<QBitArray> visible(list.GetVisibleColumns());
    QCOMPARE(visible->size(), 10);
    QCOMPARE(visible->testBit(0), true);
    QCOMPARE(visible->testBit(3), false);

    // Triggering a checkable action flips its check mark and sends the same signals as a click in
    // the menu, so this goes the user's way and not through SetColumnHidden.
    list.HeaderAction(TaskListWidget::TaskIDColumn)->trigger();  // user checks Task ID
    QVERIFY(!table->isColumnHidden(TaskListWidget::TaskIDColumn));
    QCOMPARE(table->columnWidth(TaskListWidget::TaskIDColumn), 150);
    list.HeaderAction(TaskListWidget::UserColumn)->trigger();  // user unchecks User
    QVERIFY(table->isColumnHidden(TaskListWidget::UserColumn));

    // Hide everything but Status through the menu: the last one refuses to go.
    for (int column : {1, 2, 3, 5, 7, 8}) list.HeaderAction(column)->trigger();
    QVERIFY(!table->isColumnHidden(TaskListWidget::StatusColumn));
    // The trigger itself unchecks the action before the list can refuse, so the list has to set
    // the check mark again to keep menu and table in step.
    list.HeaderAction(TaskListWidget::StatusColumn)->trigger();
    QVERIFY(!table->isColumnHidden(TaskListWidget::StatusColumn));
    QVERIFY(list.HeaderAction(TaskListWidget::StatusColumn)->isChecked());

    list.SetColumnHidden(TaskListWidget::DestinationColumn, false);  // fixed: refused
    QVERIFY(table->isColumnHidden(TaskListWidget::DestinationColumn));
    QVERIFY(!list.HeaderAction(TaskListWidget::DestinationColumn)->isChecked());
    // Changing a column from code must move the check mark as well, in both directions.
    list.SetColumnHidden(TaskListWidget::AgentColumn, false);
    QVERIFY(!table->isColumnHidden(TaskListWidget::AgentColumn));
    QVERIFY(list.HeaderAction(TaskListWidget::AgentColumn)->isChecked());
    list.SetColumnHidden(TaskListWidget::AgentColumn, true);
    QVERIFY(!list.HeaderAction(TaskListWidget::AgentColumn)->isChecked());
    list.SetColumnHidden(42, false);  // ignored

    visible.reset(list.GetVisibleColumns());
    for (int column = 0; column < 10; ++column)
        QCOMPARE(visible->testBit(column), !table->isColumnHidden(column));
}

void TaskListWidgetTest::agentProgramHidesAgentAndRenderColumns() {
    // The program's name is shared by the whole process, so it is saved here and put back at the
    // end. Lists built later under an agent's name would hide two more columns, and
    // selectionSignals would count 6 cells per row instead of 8.
    const QString before = fhnr::ApplicationName();
    struct Case {
        QString name;
        bool hides;
    };
    for (const Case& c :
         {Case{"Tessaril Node Agent", true}, Case{"tessaril network rendering AGENT", true},
          Case{"Tessaril Network Rendering Server", false}}) {
        fhnr::detail::SetApplicationName(c.name);
        // The list is built inside the loop, after the name is set, because the name has to be in
        // place when the list chooses its starting columns.
        TaskListWidget list(true);
        QCOMPARE(list.Table()->isColumnHidden(TaskListWidget::AgentColumn), c.hides);
        QCOMPARE(list.Table()->isColumnHidden(TaskListWidget::RenderInformationColumn), c.hides);
        QCOMPARE(list.HeaderAction(TaskListWidget::AgentColumn)->isChecked(), !c.hides);
    }
    fhnr::detail::SetApplicationName(before);
}

void TaskListWidgetTest::selectionSignals() {
    // QSignalSpy stores signal arguments as QVariant, which needs the id type to be registered
    // first.
    qRegisterMetaType<fhnr::Uuid>();
    TaskListWidget list(false);
    const auto tasks = Fill(list, 3);
    QSignalSpy selected(&list, &TaskListWidget::TaskSelected);
    QSignalSpy none(&list, &TaskListWidget::NoTasksSelected);
    QSignalSpy doubleClicked(&list, &TaskListWidget::TaskDoubleClicked);
    auto* table = list.Table();

    table->selectRow(1);
    QCOMPARE(selected.size(), 1);
    // Taking the entry out empties the spy, so later size checks count from zero.
    QCOMPARE(selected.takeFirst().at(0).value<Uuid>(), tasks[1].id);
    QCOMPARE(list.GetSelectedRows(), QList<int>{1});
    // The table reports the selected cells of the shown columns (Task and Session ID are hidden).
    QCOMPARE(list.GetSelectedItemCount(), 8);
    // The signal is emitted for row 2 while row 1 is selected, and the reported task must be the
    // one in row 1.
    emit table->doubleClicked(table->model()->index(2, 0));  // the selected row counts
    QCOMPARE(doubleClicked.size(), 1);
    QCOMPARE(doubleClicked.takeFirst().at(0).value<Uuid>(), tasks[1].id);

    // Select without Clear adds row 2 to the selection. With two rows there is no single task to
    // report, so the list sends NoTasksSelected.
    table->selectionModel()->select(table->model()->index(2, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // How many times the signal comes for one change of selection is left open here; only that it
    // comes at all matters.
    QVERIFY(none.size() >= 1);
    QCOMPARE(list.GetSelectedRows(), (QList<int>{1, 2}));
    QCOMPARE(list.GetSelectedTaskIDs(), (std::vector<Uuid>{tasks[1].id, tasks[2].id}));
    QCOMPARE(list.GetSelectedItemCount(), 16);
    // With several rows selected a double click names no single task, so nothing may be sent.
    emit table->doubleClicked(table->model()->index(2, 0));
    QCOMPARE(doubleClicked.size(), 0);

    // Drops the signals counted so far, so that clearing the selection can be checked for exactly
    // one.
    none.clear();
    table->clearSelection();
    QCOMPARE(none.size(), 1);
    QVERIFY(list.GetSelectedRows().isEmpty());
}

// An unknown id is normal input: getters answer with an empty value, a null id or Unknown, and
// setters leave every row as it was.
void TaskListWidgetTest::queriesOnAbsentTaskGiveEmptyValues() {
    TaskListWidget list(false);
    Fill(list, 2);
    const Uuid absent = Uuid::createUuid();
    QCOMPARE(list.FindTask(absent), -1);
    QVERIFY(list.GetTaskSessionID(absent).isNull());
    QCOMPARE(list.GetTaskDescription(absent), QString());
    QCOMPARE(list.GetTaskStatus(absent), int(TaskListWidget::Unknown));
    QCOMPARE(list.GetTaskDestination(absent), QString());
    QCOMPARE(list.GetTaskOwner(absent), QString());
    QCOMPARE(list.GetTaskProgress(absent), QString());
    QCOMPARE(list.GetTaskAgent(absent), QString());
    // Setters on an absent task change nothing.
    list.SetTaskProgress(absent, 5);
    list.SetTaskAgent(absent, "x");
    list.SetTaskRenderTime(absent, 1);
    list.SetTaskError(absent, 1, "x");
    list.SetTaskWarning(absent, 2);
    list.RemoveTask(absent);
    // One unknown id is enough to make a swap do nothing, even though the other task is listed.
    list.SwapTaskRows(absent, list.GetTaskIDAt(0));
    QCOMPARE(list.GetTaskCount(), 2);
    for (int row = 0; row < 2; ++row) {
        QCOMPARE(CellText(list, row, TaskListWidget::ProgressColumn), QString());
        QCOMPARE(CellText(list, row, TaskListWidget::AgentColumn), QString());
    }

    const Uuid id = list.GetTaskIDAt(1);
    list.SetTaskAgent(id, "render-node01");
    // Agent names are stored in upper case, whatever case they arrive in.
    QCOMPARE(list.GetTaskAgent(id), QString("RENDER-NODE01"));
    list.SetTaskWarning(id, 3);
    // The warning number is kept in the status cell's user data, beside the text, so the status
    // word does not change.
    QCOMPARE(list.Table()->item(1, TaskListWidget::StatusColumn)->data(Qt::UserRole).toInt(), 3);
    QCOMPARE(CellText(list, 1, TaskListWidget::StatusColumn), QString("Queuing..."));

    list.Clear();
    QCOMPARE(list.GetTaskCount(), 0);
    // Clearing must empty the id index along with the rows, or an old id would still lead to a row
    // number.
    QCOMPARE(list.FindTask(id), -1);
}

void TaskListWidgetTest::taskIndexFollowsRowMoves() {
    TaskListWidget list(false);
    std::vector<Task> tasks = Fill(list, 6);
    // Compares two sources that must agree after every change: the id the list reports for a row
    // and the id held by that row's cell. The look-up may give a smaller row than the one being
    // checked, because for a task listed twice it returns the upper one.
    auto checkAll = [&] {
        for (int row = 0; row < list.GetTaskCount(); ++row) {
            const Uuid id = list.GetTaskIDAt(row);
            QCOMPARE(static_cast<const fhnr::UuidTableWidgetItem*>(
                         list.Table()->item(row, TaskListWidget::TaskIDColumn))
                         ->GetUuid(),
                     id);
            QVERIFY(list.FindTask(id) <= row);
        }
    };
    Task top;
    list.AddTask(top.id, top.session, "top", "", "alice@corp:ws1", TaskListWidget::Queuing, 0);
    checkAll();
    // With "top" in row 0, task2 is in row 3. Removing it moves the rows below up by one, so task5
    // goes from row 6 to row 5.
    list.RemoveTask(tasks[2].id);
    checkAll();
    QCOMPARE(list.FindTask(tasks[2].id), -1);
    QCOMPARE(list.FindTask(tasks[5].id), 5);

    // Here task0 is in row 1 and task4 in row 4. They trade places, and the current row follows
    // the first task to row 4.
    list.SwapTaskRows(tasks[0].id, tasks[4].id);
    checkAll();
    QCOMPARE(list.GetTaskDescriptionAt(list.FindTask(tasks[0].id)), QString("task0"));
    QCOMPARE(list.FindTask(tasks[0].id), 4);
    QCOMPARE(list.FindTask(tasks[4].id), 1);
    QCOMPARE(list.Table()->currentRow(), 4);

    // A task added twice: look-ups find the upper row, and the lower one once it goes.
    list.AddTask(tasks[1].id, tasks[1].session, "again", "", "alice@corp:ws1",
                 TaskListWidget::Queuing, -1);
    const int upper = list.FindTask(tasks[1].id);
    QVERIFY(upper < list.GetTaskCount() - 1);
    QCOMPARE(list.GetTaskDescriptionAt(upper), QString("task1"));
    // Removes only the upper of the two rows. The remaining one was in row 6 and is now last, in
    // row 5, and the index must switch to it instead of forgetting the id.
    list.RemoveTask(tasks[1].id);
    QCOMPARE(list.FindTask(tasks[1].id), list.GetTaskCount() - 1);
    QCOMPARE(list.GetTaskDescriptionAt(list.FindTask(tasks[1].id)), QString("again"));
    checkAll();
}

void TaskListWidgetTest::tableReportsFocusChanges() {
    fhnr::TableWidget table;
    QSignalSpy in(&table, &fhnr::TableWidget::focusIn);
    QSignalSpy out(&table, &fhnr::TableWidget::focusOut);
    QFocusEvent focusIn(QEvent::FocusIn, Qt::TabFocusReason);
    // sendEvent delivers the event directly and returns when it is handled, so the test needs
    // neither a visible window nor real keyboard focus.
    QApplication::sendEvent(&table, &focusIn);
    QCOMPARE(in.size(), 1);
    QCOMPARE(out.size(), 0);
    QFocusEvent focusOut(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&table, &focusOut);
    QCOMPARE(out.size(), 1);

    TaskListWidget list(false);
    // With this policy Qt builds the context menu from the table's own actions, which is why
    // AddTableActions only has to add them there.
    QCOMPARE(list.Table()->contextMenuPolicy(), Qt::ActionsContextMenu);
    // The action is declared after the list and so is destroyed first; a QAction removes itself
    // from its widgets when it is destroyed.
    QAction kill("Delete Task");
    list.AddTableActions({&kill});
    QCOMPARE(list.Table()->actions(), QList<QAction*>{&kill});
    QCOMPARE(list.Table()->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list.Table()->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(list.Table()->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(list.Table()->verticalHeader()->isHidden());
    QVERIFY(!list.Table()->horizontalHeader()->sectionsClickable());
}

// The .moc include has to follow the class, because a Q_OBJECT class defined in a .cpp file needs
// its generated code compiled in the same unit.
FARM_WIDGET_TEST_MAIN(TaskListWidgetTest)
#include "TaskListWidgetTest.moc"

// Task list under farm load: changes applied as one batch (buttons refreshed once at its end,
// the visible page repainted only when a row in view changed), and Clear completed removing
// its rows in one pass while still sending one destroy request per task.
#include <QEvent>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>

#include "FarmTestSupport/WidgetTestMain.h"
#include "NetWidgets/TableWidget.h"
#include "NetWidgets/TaskListWidget.h"

using fhnr::TaskListWidget;
using fhnr::Uuid;

namespace {

constexpr int Q = TaskListWidget::Queuing;
constexpr int S = TaskListWidget::Stopped;
constexpr int F = TaskListWidget::Finished;
const QString kOwner = QStringLiteral("alice@corp:ws1");

// Counts the paint events of one widget.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Records the destroy requests; sessions in `closed` hand out no proxy.
class DestroySink : public fhnr::TaskCommandSink {
public:
    std::vector<Uuid> destroyed;
    std::vector<Uuid> closed;
    bool HasSession(const Uuid& s) override {
        return std::find(closed.begin(), closed.end(), s) == closed.end();
    }
    void CancelTask(const Uuid&, const Uuid&) override {}
    void CancelTasks(const Uuid&, const std::vector<Uuid>&) override {}
    void DestroyTask(const Uuid&, const Uuid& t) override { destroyed.push_back(t); }
    void DestroyTasks(const Uuid&, const std::vector<Uuid>& ids) override {
        destroyed.insert(destroyed.end(), ids.begin(), ids.end());
    }
    void PauseTask(const Uuid&, bool) override {}
    void SwapTasks(const Uuid&, const Uuid&) override {}
};

std::vector<Uuid> Fill(TaskListWidget& list, int n, int status, const Uuid& session = Uuid()) {
    std::vector<Uuid> ids(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        ids[std::size_t(i)] = Uuid::createUuid();
        list.AddTask(ids[std::size_t(i)], session, QStringLiteral("task%1").arg(i), QString(),
                     kOwner, status, -1);
    }
    return ids;
}

void SelectRow(TaskListWidget& list, int row) {
    list.Table()->selectionModel()->select(
        list.Table()->model()->index(row, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// A shown active list with more rows than fit on its page, and a paint counter on the page.
struct ShownList {
    ShownList() : list(false) {
        list.SetHighlightMode(TaskListWidget::NoHighlight);
        list.SetCurrentUser(QStringLiteral("ServerAdmin"));
        ids = Fill(list, 40, Q);
        list.resize(600, 300);
        list.show();
        list.Table()->viewport()->installEventFilter(&page);
        QApplication::processEvents();
    }
    // Paints of the page caused by one batch, once the event loop has delivered them.
    int PaintsAfter(const std::function<void()>& changes) {
        QApplication::processEvents();
        const int before = page.paints;
        list.BeginBatch();
        changes();
        list.EndBatch();
        QApplication::processEvents();
        return page.paints - before;
    }
    TaskListWidget list;
    std::vector<Uuid> ids;
    PaintCounter page;
};

}  // namespace

class TaskListBatchTest : public QObject {
    Q_OBJECT
private slots:
    void buttonsFollowTheBatchOnceItEnds();
    void pageRepaintsOnlyForChangesInView();
    void clearCompletedRemovesRangesAndKeepsTheIndex();
    void listFilledWhileOnAHiddenTabPaintsWhenShown();
};

void TaskListBatchTest::buttonsFollowTheBatchOnceItEnds() {
    TaskListWidget list(false);
    list.SetCurrentUser(QStringLiteral("ServerAdmin"));
    const std::vector<Uuid> ids = Fill(list, 3, Q);
    SelectRow(list, 0);
    QVERIFY(list.StopButton()->isEnabled());

    list.BeginBatch();
    list.BeginBatch();  // batches nest
    QCOMPARE(list.SetTaskStatus(ids[0], S), 0);
    QCOMPARE(list.GetTaskStatus(ids[0]), S);  // the data changes at once
    list.EndBatch();
    QVERIFY(list.InBatch());
    QVERIFY(list.StopButton()->isEnabled());  // the buttons wait for the outer end
    list.EndBatch();
    QVERIFY(!list.InBatch());
    QVERIFY(!list.StopButton()->isEnabled());
    QVERIFY(list.StartButton()->isEnabled());

    // A row swap inside a batch ends with the buttons of the moved selection.
    list.BeginBatch();
    list.SwapTaskRows(ids[0], ids[1]);
    list.EndBatch();
    QCOMPARE(list.GetTaskIDAt(1), ids[0]);
    QCOMPARE(list.GetSelectedTaskIDs(), std::vector<Uuid>{ids[0]});
    QVERIFY(list.StartButton()->isEnabled());
    QVERIFY(list.MoveUpButton()->isEnabled());

    list.EndBatch();  // an unmatched end changes nothing
    QVERIFY(!list.InBatch());
}

void TaskListBatchTest::pageRepaintsOnlyForChangesInView() {
    ShownList shown;
    TaskListWidget& list = shown.list;
    const int lastInView = list.Table()->rowAt(list.Table()->viewport()->height() - 1);
    QVERIFY(lastInView > 0 && lastInView < 39);

    // Rows added and changed below the page: the page stays as it is, the scroll bar grows.
    const int scrollMax = list.Table()->verticalScrollBar()->maximum();
    QCOMPARE(shown.PaintsAfter([&] {
        const std::vector<Uuid> more = Fill(list, 20, Q);
        list.SetTaskStatus(shown.ids[39], S);
        list.SetTaskProgress(more[5], 50);
    }),
             0);
    QVERIFY(list.Table()->verticalScrollBar()->maximum() > scrollMax);

    // A progress report that repeats the value a row in view shows has nothing to draw.
    list.SetTaskProgress(shown.ids[2], 30);
    QCOMPARE(shown.PaintsAfter([&] { list.SetTaskProgress(shown.ids[2], 30); }), 0);
    QVERIFY(shown.PaintsAfter([&] { list.SetTaskProgress(shown.ids[2], 31); }) > 0);

    // A change to a row in view, a row removed above the page's end, a row added at the top.
    QVERIFY(shown.PaintsAfter([&] { list.SetTaskStatus(shown.ids[1], S); }) > 0);
    QCOMPARE(list.Table()->item(1, TaskListWidget::StatusColumn)->text(), QString("Stopped"));
    QVERIFY(shown.PaintsAfter([&] { list.RemoveTask(shown.ids[0]); }) > 0);
    QCOMPARE(list.GetTaskIDAt(0), shown.ids[1]);
    QVERIFY(shown.PaintsAfter([&] {
        list.AddTask(Uuid::createUuid(), Uuid(), "top", QString(), kOwner, Q, 0);
    }) > 0);

    // Scrolled to the end, rows removed there move the page: it repaints.
    list.Table()->scrollToBottom();
    QApplication::processEvents();
    QVERIFY(shown.PaintsAfter([&] {
        for (int i = 0; i < 10; ++i) list.RemoveTask(list.GetTaskIDAt(list.GetTaskCount() - 1));
    }) > 0);
}

void TaskListBatchTest::clearCompletedRemovesRangesAndKeepsTheIndex() {
    // Runs of ended rows of every length, at the top, in the middle and at the end, between
    // rows that stay; one session hands out no proxy (its tasks go unannounced but still go).
    const Uuid open = Uuid::createUuid();
    const Uuid closed = Uuid::createUuid();
    TaskListWidget list(true);
    list.SetHighlightMode(TaskListWidget::NoHighlight);
    auto sink = std::make_unique<DestroySink>();
    DestroySink* requests = sink.get();
    requests->closed.push_back(closed);
    list.SetCommandSink(std::move(sink));

    std::vector<Uuid> expectedRequests;
    std::vector<Uuid> kept;
    const int pattern[] = {F, F, Q, F, Q, Q, F, F, F, Q, F};
    for (int round = 0; round < 30; ++round) {
        for (int status : pattern) {
            const Uuid id = Uuid::createUuid();
            const Uuid session = round % 7 == 3 ? closed : open;
            list.AddTask(id, session, "task", QString(), kOwner, status, -1);
            if (status == Q)
                kept.push_back(id);
            else if (session == open)
                expectedRequests.push_back(id);
        }
    }
    const std::vector<Uuid> all = [&] {
        std::vector<Uuid> ids;
        for (int row = 0; row < list.GetTaskCount(); ++row) ids.push_back(list.GetTaskIDAt(row));
        return ids;
    }();
    const Uuid selected = kept[kept.size() / 2];
    SelectRow(list, list.FindTask(selected));

    list.OnClearButtonClicked();

    QVERIFY(requests->destroyed == expectedRequests);  // one per task, top to bottom
    QCOMPARE(list.GetTaskCount(), int(kept.size()));
    for (std::size_t row = 0; row < kept.size(); ++row) {
        QCOMPARE(list.GetTaskIDAt(int(row)), kept[row]);
        QCOMPARE(list.FindTask(kept[row]), int(row));
    }
    for (const Uuid& id : all) {
        if (std::find(kept.begin(), kept.end(), id) == kept.end()) QCOMPARE(list.FindTask(id), -1);
    }
    QCOMPARE(list.GetSelectedTaskIDs(), std::vector<Uuid>{selected});  // selection follows
    QVERIFY(list.ClearButton()->isEnabled());

    // Once nothing ended is left, clearing again sends nothing and keeps every row.
    requests->destroyed.clear();
    list.OnClearButtonClicked();
    QVERIFY(requests->destroyed.empty());
    QCOMPARE(list.GetTaskCount(), int(kept.size()));
}

// The console's lists sit on tabs; a list filled in batches while its tab was hidden must
// paint its rows when its tab is chosen (the tab switch holds and releases repaints too).
void TaskListBatchTest::listFilledWhileOnAHiddenTabPaintsWhenShown() {
    QTabWidget tabs;
    auto* active = new TaskListWidget(false);
    auto* finished = new TaskListWidget(true);
    tabs.addTab(active, "Active");
    tabs.addTab(finished, "Finished");
    tabs.resize(600, 300);
    tabs.show();
    QApplication::processEvents();
    PaintCounter page;
    finished->Table()->viewport()->installEventFilter(&page);

    for (int round = 0; round < 3; ++round) {
        active->BeginBatch();
        finished->BeginBatch();
        Fill(*active, 5, Q);
        Fill(*finished, 5, F);
        finished->EndBatch();
        active->EndBatch();
        QApplication::processEvents();
    }
    QCOMPARE(page.paints, 0);  // hidden: nothing to paint yet
    tabs.setCurrentIndex(1);
    QTRY_VERIFY(page.paints > 0);
    QVERIFY(finished->Table()->viewport()->updatesEnabled());
    tabs.setCurrentIndex(0);
    QApplication::processEvents();
    QVERIFY(active->Table()->viewport()->updatesEnabled());
}

FARM_WIDGET_TEST_MAIN(TaskListBatchTest)
#include "TaskListBatchTest.moc"

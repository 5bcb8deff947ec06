// TaskRowIndex against a plain list of ids: random inserts, removals (one or many rows at a
// time), swaps and clears, with repeated ids, anywhere or mostly at the top (as the agent's
// list grows), must always find the same (upper) row as a linear search.
#include <random>

#include "FarmTestSupport/WidgetTestMain.h"
#include "NetWidgets/TaskRowIndex.h"

using fhnr::TaskRowIndex;
using fhnr::Uuid;

class TaskRowIndexTest : public QObject {
    Q_OBJECT
private slots:
    void matchesLinearSearch_data();
    void matchesLinearSearch();
};

void TaskRowIndexTest::matchesLinearSearch_data() {
    QTest::addColumn<int>("distinctIds");
    QTest::addColumn<unsigned>("seed");
    QTest::addColumn<int>("topPercent");  // inserts and removals at the first row
    QTest::newRow("mostly unique ids") << 100000 << 1u << 0;
    QTest::newRow("some repeats") << 40 << 2u << 0;
    QTest::newRow("many repeats") << 5 << 3u << 0;
    QTest::newRow("unique ids at the top") << 100000 << 4u << 80;
    QTest::newRow("repeats at the top") << 5 << 5u << 80;
}

void TaskRowIndexTest::matchesLinearSearch() {
    QFETCH(int, distinctIds);
    QFETCH(unsigned, seed);
    QFETCH(int, topPercent);
    std::mt19937 random(seed);
    std::vector<Uuid> pool(std::size_t(std::min(distinctIds, 2000)));
    for (Uuid& id : pool) id = Uuid::createUuid();
    auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
    auto pickRow = [&](std::size_t n) {
        return int(random() % 100) < topPercent ? 0 : int(pick(n));
    };

    TaskRowIndex index;
    std::vector<Uuid> model;
    std::size_t nextFresh = 0;
    for (int step = 0; step < 6000; ++step) {
        const unsigned op = random() % 100;
        if (op < 50 || model.empty()) {
            const Uuid id =
                distinctIds > 1000 ? pool[nextFresh++ % pool.size()] : pool[pick(pool.size())];
            const int row = pickRow(model.size() + 1);
            index.Insert(row, id);
            model.insert(model.begin() + row, id);
        } else if (op < 85) {
            const int row = pickRow(model.size());
            index.Remove(row);
            model.erase(model.begin() + row);
        } else if (op < 97) {
            const int a = int(pick(model.size())), b = int(pick(model.size()));
            index.Swap(a, b);
            std::swap(model[std::size_t(a)], model[std::size_t(b)]);
        } else if (op < 99) {
            // Many rows at once: runs and single rows, sometimes the first or the last.
            std::vector<int> rows;
            for (std::size_t row = 0; row < model.size(); ++row)
                if (random() % 3 == 0) rows.push_back(int(row));
            index.RemoveRows(rows);
            for (auto it = rows.rbegin(); it != rows.rend(); ++it) model.erase(model.begin() + *it);
        } else {
            index.Clear();
            model.clear();
        }
        QCOMPARE(index.Size(), int(model.size()));
        if (step % 50 != 0) continue;
        for (std::size_t row = 0; row < model.size(); ++row)
            QCOMPARE(index.IdAt(int(row)), model[row]);
        for (const Uuid& id : pool) {
            const auto it = std::find(model.begin(), model.end(), id);
            QCOMPARE(index.Find(id), it == model.end() ? -1 : int(it - model.begin()));
        }
    }
}

FARM_WIDGET_TEST_MAIN(TaskRowIndexTest)
#include "TaskRowIndexTest.moc"

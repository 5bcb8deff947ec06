// fhnr::EventBatcher: carries calls from any thread to the thread the batcher lives on (a
// program's GUI thread) and runs them there in the order they were made, in batches.
//
// Why batches: a farm reports several events per task, and a window that applies each one as
// its own queued call repaints after nearly every one of them (hundreds of times a second
// during a burst). The batcher runs whatever arrived within one frame together, at most one
// batch every kBatchIntervalMs, and calls the owner's brackets around each batch (a task list's
// BeginBatch/EndBatch), so a burst costs one repaint per frame whatever the event rate.
//
// Post may be called from any thread. Off the batcher's thread it appends the call to the queue
// under a short lock and, when the queue was empty, wakes the batcher's thread once. On the
// batcher's thread a call runs at once: after everything pending when no batch is running, or
// right away when one of the running batch's calls made it (it belongs with that call).
// ApplyPending runs the queue now (for instance before the owner clears what the calls feed);
// DropPending forgets it.
//
// Lifetime: the owner makes sure no thread is inside Post once the batcher is being destroyed;
// calls still queued then are dropped with it. Brackets and ApplyPending: batcher's thread only.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <mutex>
#include <vector>

namespace fhnr {

class EventBatcher : public QObject {
    Q_OBJECT
public:
    // Longest wait between the arrival of a call and its batch; also the shortest time between
    // two batches (about one frame of a busy display).
    static constexpr int kBatchIntervalMs = 50;

    using Call = std::function<void()>;

    explicit EventBatcher(QObject* parent = nullptr);
    ~EventBatcher() override;

    // Run before and after every batch (either may be empty).
    void SetBatchBrackets(Call begin, Call end);

    void Post(Call call);
    void ApplyPending();
    void DropPending();

private:
    // The queue became non-empty: apply it now, or once a frame has passed since the last batch.
    void ScheduleApply();
    std::vector<Call> TakePending();

    std::mutex m_mutex;  // guards m_pending
    std::vector<Call> m_pending;
    Call m_begin;
    Call m_end;
    QTimer m_batchTimer;         // single shot: the next batch
    QElapsedTimer m_sinceBatch;  // time since the last batch ran
    bool m_applying = false;
    bool m_applyAfterBatch = false;  // calls came for a batch while one ran: the next follows it
};

}  // namespace fhnr

// fhnr::EventBatcher: the queue is the only state shared between threads; everything else
// (timer, brackets, the applying flag) belongs to the batcher's own thread.
#include "NetUtils/EventBatcher.h"

#include <QMetaObject>
#include <QThread>

namespace fhnr {

EventBatcher::EventBatcher(QObject* parent) : QObject(parent) {
    m_batchTimer.setSingleShot(true);
    connect(&m_batchTimer, &QTimer::timeout, this, &EventBatcher::ApplyPending);
}

EventBatcher::~EventBatcher() = default;

void EventBatcher::SetBatchBrackets(Call begin, Call end) {
    m_begin = std::move(begin);
    m_end = std::move(end);
}

void EventBatcher::Post(Call call) {
    if (QThread::currentThread() == thread()) {
        if (m_applying) {
            call();  // made by a call of the running batch: it belongs with that call
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending.push_back(std::move(call));
        }
        ApplyPending();  // no reason to wait, but nothing older may land after it
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wake = m_pending.empty();
        m_pending.push_back(std::move(call));
    }
    // One wake-up per non-empty queue; the batch takes everything queued by then. Dropped
    // with the batcher if it is gone before the wake-up runs.
    if (wake)
        QMetaObject::invokeMethod(
            this, [this] { ScheduleApply(); }, Qt::QueuedConnection);
}

std::vector<EventBatcher::Call> EventBatcher::TakePending() {
    std::vector<Call> taken;
    std::lock_guard<std::mutex> lock(m_mutex);
    taken.swap(m_pending);  // the storage leaves with it: a burst's peak is not kept
    return taken;
}

void EventBatcher::DropPending() {
    TakePending();
}

void EventBatcher::ScheduleApply() {
    if (m_batchTimer.isActive()) return;
    const qint64 since = m_sinceBatch.isValid() ? m_sinceBatch.elapsed() : qint64(kBatchIntervalMs);
    const qint64 wait =
        qBound(qint64(0), qint64(kBatchIntervalMs) - since, qint64(kBatchIntervalMs));
    m_batchTimer.start(int(wait));
}

void EventBatcher::ApplyPending() {
    // A call that ran an event loop (a message box) must not start a second batch inside this
    // one: the later calls would overtake the rest of this batch. They wait for its end, and
    // the timer stays off meanwhile (restarted from here it would fire again at once, for as
    // long as the box is open).
    if (m_applying) {
        m_applyAfterBatch = true;
        return;
    }
    std::vector<Call> calls = TakePending();
    if (calls.empty()) return;
    m_applying = true;
    if (m_begin) m_begin();
    for (Call& call : calls) call();
    if (m_end) m_end();
    m_applying = false;
    m_sinceBatch.start();
    if (m_applyAfterBatch) {
        m_applyAfterBatch = false;
        ScheduleApply();
    }
}

}  // namespace fhnr

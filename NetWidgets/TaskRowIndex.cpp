#include "NetWidgets/TaskRowIndex.h"

#include <utility>

namespace fhnr {

int TaskRowIndex::Find(const Uuid& taskID) const {
    const Slot* slot = m_slotOfTask.value(taskID, nullptr);
    return slot ? RowOf(slot) : -1;
}

void TaskRowIndex::Renumber(int from) {
    for (std::size_t i = std::size_t(from); i < m_rows.size(); ++i)
        m_rows[i]->key = m_base + qint64(i);
}

void TaskRowIndex::RebuildHash() {
    // Upwards, so that each id ends at its upper row.
    m_slotOfTask.clear();
    for (std::size_t i = m_rows.size(); i-- > 0;)
        m_slotOfTask.insert(m_rows[i]->id, m_rows[i].get());
}

void TaskRowIndex::Insert(int row, const Uuid& taskID) {
    // At the top every row moves down by one: the base moves up instead.
    if (row == 0) --m_base;
    auto slot = std::make_unique<Slot>(Slot{taskID, m_base + row});
    Slot* raw = slot.get();
    m_rows.insert(m_rows.begin() + row, std::move(slot));
    if (row > 0) Renumber(row + 1);
    auto it = m_slotOfTask.find(taskID);
    if (it == m_slotOfTask.end()) {
        m_slotOfTask.insert(taskID, raw);
        return;
    }
    m_hasDuplicates = true;
    if (row < RowOf(it.value())) it.value() = raw;
}

void TaskRowIndex::Remove(int row) {
    std::unique_ptr<Slot> slot = std::move(m_rows[std::size_t(row)]);
    m_rows.erase(m_rows.begin() + row);
    if (m_rows.empty()) {
        Clear();  // the last row went: hand back the storage a big list grew
        return;
    }
    if (row == 0)
        ++m_base;  // every row moves up by one
    else
        Renumber(row);
    auto it = m_slotOfTask.find(slot->id);
    if (it == m_slotOfTask.end() || it.value() != slot.get()) return;
    m_slotOfTask.erase(it);
    if (!m_hasDuplicates) return;
    for (const auto& other : m_rows) {
        if (other->id == slot->id) {
            m_slotOfTask.insert(slot->id, other.get());
            return;
        }
    }
}

void TaskRowIndex::RemoveRows(const std::vector<int>& rows) {
    if (rows.empty()) return;
    // Compact the survivors towards the top, then renumber and re-hash once.
    std::size_t kept = std::size_t(rows.front());
    std::size_t next = 0;
    for (std::size_t row = kept; row < m_rows.size(); ++row) {
        if (next < rows.size() && std::size_t(rows[next]) == row) {
            ++next;
            continue;
        }
        m_rows[kept++] = std::move(m_rows[row]);
    }
    m_rows.resize(kept);
    if (m_rows.capacity() > 4 * m_rows.size()) m_rows.shrink_to_fit();
    Renumber(rows.front());
    RebuildHash();
    m_hasDuplicates = m_slotOfTask.size() != qsizetype(m_rows.size());
}

void TaskRowIndex::Swap(int row1, int row2) {
    std::swap(m_rows[std::size_t(row1)], m_rows[std::size_t(row2)]);
    m_rows[std::size_t(row1)]->key = m_base + row1;
    m_rows[std::size_t(row2)]->key = m_base + row2;
    if (m_hasDuplicates) RebuildHash();
}

void TaskRowIndex::Clear() {
    // Swapped out rather than cleared, so that the storage of a big list is handed back.
    QHash<Uuid, Slot*>().swap(m_slotOfTask);
    std::vector<std::unique_ptr<Slot>>().swap(m_rows);
    m_base = 0;
    m_hasDuplicates = false;
}

}  // namespace fhnr

// fhnr::TaskRowIndex: which table row holds which task, for the task list.
//
// Mirrors the rows of a table: each row has a slot holding its task id and its row number,
// and a hash maps each task id to the slot of its upper row. A look-up is one hash probe.
// A slot keeps its row relative to a base that all slots share, so a row inserted or removed
// at the top (the agent puts every new task there) moves the base instead of every slot;
// elsewhere an insert or removal renumbers the slots below it in one tight loop (no hashing),
// matching the shift the table itself makes, and appends renumber nothing. A task id may occur
// in several rows; the look-up then finds the upper one. RemoveRows drops many rows in one
// pass (one renumbering, one hash rebuild), and Clear hands the storage back. Not
// thread-safe (GUI thread).
#pragma once

#include <QHash>
#include <memory>
#include <vector>

#include "fhnr/Uuid.h"

namespace fhnr {

class TaskRowIndex {
public:
    // Row of the task (its upper row when it occurs more than once), -1 when absent.
    int Find(const Uuid& taskID) const;
    // The task id of a row; row must be valid.
    const Uuid& IdAt(int row) const { return m_rows[std::size_t(row)]->id; }
    int Size() const { return int(m_rows.size()); }

    void Insert(int row, const Uuid& taskID);
    void Remove(int row);
    // Removes the given rows (ascending, each valid, no repeats) in one pass.
    void RemoveRows(const std::vector<int>& rows);
    void Swap(int row1, int row2);
    void Clear();

private:
    struct Slot {
        Uuid id;
        qint64 key;  // the row is key - m_base
    };
    int RowOf(const Slot* slot) const { return int(slot->key - m_base); }
    void Renumber(int from);
    void RebuildHash();

    std::vector<std::unique_ptr<Slot>> m_rows;
    QHash<Uuid, Slot*> m_slotOfTask;
    qint64 m_base = 0;
    bool m_hasDuplicates = false;  // some id occurs in more than one row
};

}  // namespace fhnr

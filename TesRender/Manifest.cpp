/*
 * Keeps a mutex-guarded list of named entries, reached by name through Add and Find and by
 * position through GetData and SetData. Each call takes the lock on its own, so a Find followed by
 * GetData is two separate steps. No method here removes or reorders entries, so an index from Find
 * keeps pointing at the same entry.
 */
#include "TesRender/Manifest.h"

#include <QMutexLocker>

namespace fhse {

int Manifest::Add(const QString& name, const QString& path, int flags) {
    if (name.isEmpty()) return -1;
    QMutexLocker lock(&lock_);
    // A known name is updated in place, which keeps its index and its fetched value and keeps
    // names unique.
    for (Entry& e : entries_) {
        if (e.name != name) continue;
        e.path = path;
        e.flags = flags;
        return 0;
    }
    entries_.push_back(Entry{name, path, 0, flags});
    return 0;
}

int Manifest::Find(const QString& name, int* index) const {
    QMutexLocker lock(&lock_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name != name) continue;
        *index = static_cast<int>(i);
        return 0;
    }
    *index = -1;
    return -1;
}

int Manifest::GetData(int index, int item, QVariant* value) const {
    QMutexLocker lock(&lock_);
    if (index < 0 || index >= static_cast<int>(entries_.size())) return -1;
    const Entry& e = entries_[index];
    switch (item) {
        case kName:
            *value = e.name;
            return 0;
        // An empty path comes out as a null QVariant, so callers can use isNull to detect an entry
        // without a file.
        case kPath:
            *value = e.path.isEmpty() ? QVariant() : QVariant(e.path);
            return 0;
        case kFetched:
            *value = e.fetched;
            return 0;
        case kFlags:
            *value = e.flags;
            return 0;
        default:
            return -1;
    }
}

int Manifest::SetData(int index, int item, const QVariant& value) {
    QMutexLocker lock(&lock_);
    if (index < 0 || index >= static_cast<int>(entries_.size())) return -1;
    Entry& e = entries_[index];
    // kName has no case and so fails with -1: a rename could break the uniqueness that Add
    // maintains and Find relies on.
    switch (item) {
        case kPath:
            e.path = value.toString();
            return 0;
        case kFetched:
            e.fetched = value.toInt();
            return 0;
        case kFlags:
            e.flags = value.toInt();
            return 0;
        default:
            return -1;
    }
}

int Manifest::Count() const {
    QMutexLocker lock(&lock_);
    return static_cast<int>(entries_.size());
}

}  // namespace fhse

// fhse::Manifest: the texture resources a render session knows, by name.
//
// Each entry has a name (item 0), the path of its file (item 1, null until the file
// exists), a fetched mark (item 2: 1 when a host fetched the file on demand) and the flags
// given to Add (item 3). Entries are never removed; indexes stay valid for the session's
// life. Thread-safe: the host's threads and the render thread may use it at once.
#pragma once

#include <QMutex>
#include <QString>
#include <QVariant>
#include <vector>

namespace fhse {

class Manifest {
public:
    enum Item { kName = 0, kPath = 1, kFetched = 2, kFlags = 3 };

    // Adds the name, or updates its path and flags when it is known. 0, or -1 for an
    // empty name.
    int Add(const QString& name, const QString& path, int flags);
    // 0 and *index when the name is known; -1 and *index = -1 otherwise.
    int Find(const QString& name, int* index) const;
    // 0 with the item's value (a null QVariant for a path not yet known); -1 for a bad
    // index or item.
    int GetData(int index, int item, QVariant* value) const;
    // 0; -1 for a bad index or for the name item, which cannot change.
    int SetData(int index, int item, const QVariant& value);
    int Count() const;

private:
    struct Entry {
        QString name;
        QString path;
        int fetched = 0;
        int flags = 0;
    };
    mutable QMutex lock_;
    std::vector<Entry> entries_;
};

}  // namespace fhse

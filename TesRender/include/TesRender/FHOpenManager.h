// fhopen::FHOpenManager: loads snapshot documents and keeps the loaded snapshots.
//
// A snapshot document is <snapshotdoc><snapshots><snapshot>...</snapshot>...</snapshots>
// </snapshotdoc> (see FORMATS.md). Loading replaces what was loaded before; a document
// that fails to load leaves an empty list. One manager per host thread; not thread-safe.
#pragma once

#include <QString>

#include "TesRender/SnapShot.h"

namespace fhopen {

class FHOpenManager {
public:
    // Prepares the manager; mode and flags are accepted as hosts pass them (3, 0).
    unsigned Initialise(int mode, int flags, const QString& rootFolder);
    // 0, or tessaril::kTesBadDocument (Error() says why) when the file is not a snapshot
    // document or one of its snapshots is malformed.
    unsigned LoadSnapShotDocFromFile(const QString& path);
    // The loaded snapshots; never null (empty before a successful load).
    SnapShots* GetSnapShots() { return &snapshots_; }
    void SetUnitsScale(double scale) { unitsScale_ = scale; }
    double GetUnitsScale() const { return unitsScale_; }
    const QString& Error() const { return error_; }

private:
    SnapShots snapshots_;
    std::unique_ptr<QDomDocument> document_;
    double unitsScale_ = 1.0;
    QString rootFolder_;
    QString error_;
};

}  // namespace fhopen

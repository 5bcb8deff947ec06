/*
 * Loads a snapshot document from an XML file into a list of populated snapshots. A load is all or
 * nothing: it either keeps every snapshot with its document, or leaves both empty with the reason
 * in error_.
 */
#include "TesRender/FHOpenManager.h"

#include "TesRender/Tessaril.h"

namespace fhopen {

unsigned FHOpenManager::Initialise(int, int, const QString& rootFolder) {
    rootFolder_ = rootFolder;
    return tessaril::kTesOk;
}

unsigned FHOpenManager::LoadSnapShotDocFromFile(const QString& path) {
    // The former contents go before the file is read, so a failed load does not leave the previous
    // snapshots in place.
    snapshots_.Clear();
    document_.reset();
    error_.clear();
    std::unique_ptr<QDomDocument> doc = XMLUtils::ReadXmlDocument(path, &error_);
    if (!doc) return tessaril::kTesBadDocument;
    const QDomElement list = doc->documentElement().firstChildElement(QStringLiteral("snapshots"));
    if (list.isNull()) {
        error_ = QStringLiteral("%1 has no <snapshots> element").arg(path);
        return tessaril::kTesBadDocument;
    }
    for (QDomElement e = list.firstChildElement(QStringLiteral("snapshot")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("snapshot"))) {
        auto snapshot = std::make_unique<SnapShot>(e);
        if (snapshot->Populate() != tessaril::kTesOk) {
            // The snapshot is not yet appended, so Count() is its zero-based position: a fault in
            // the third one reports "snapshot 2".
            error_ = QStringLiteral("snapshot %1 of %2: %3")
                         .arg(snapshots_.Count())
                         .arg(path, snapshot->Error());
            snapshots_.Clear();
            return tessaril::kTesBadDocument;
        }
        snapshots_.Append(std::move(snapshot));
    }
    if (snapshots_.Count() == 0) {
        error_ = QStringLiteral("%1 holds no snapshot").arg(path);
        return tessaril::kTesBadDocument;
    }
    // Reached only when each snapshot was populated; the failure paths above leave document_ null.
    document_ = std::move(doc);
    return tessaril::kTesOk;
}

}  // namespace fhopen

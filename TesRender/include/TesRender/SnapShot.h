// fhopen::SnapShot and SnapShots: the snapshots of a document, each with render targets and
// a 2-D scene.
//
// The SnapShots list links its snapshots as siblings (FHOpenNode). A SnapShot is built from
// its XML element and read with Populate(); until then it has no targets and an empty
// scene. Objects belong to their SnapShots list (or, for a lone snapshot, to whoever made
// it). Not thread-safe; a populated snapshot may be read by several threads.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <memory>
#include <vector>

#include "TesRender/FHOpenNode.h"
#include "TesRender/RenderTarget.h"
#include "TesRender/Scene.h"
#include "TesRender/XMLUtils.h"

namespace fhopen {

class SnapShot : public FHOpenNode {
public:
    // Keeps the element (and so its document) alive; reads nothing yet.
    explicit SnapShot(const QDomElement& element);
    // Reads name, render targets and scene. 0, or tessaril::kTesBadDocument with
    // Error() saying why.
    unsigned Populate();

    SnapShot* GetNext() const { return static_cast<SnapShot*>(NextSibling()); }
    // Null when the snapshot has no <rendertargets> element.
    RenderTargets* GetRenderTargets() const { return targets_.get(); }
    const QString& GetName() const { return name_; }
    const tessaril::Scene& GetScene() const { return scene_; }
    const QString& Error() const { return error_; }

private:
    QDomElement element_;
    QString name_;
    std::unique_ptr<RenderTargets> targets_;
    tessaril::Scene scene_;
    QString error_;
};

class SnapShots {
public:
    SnapShots() = default;
    SnapShots(const SnapShots&) = delete;
    SnapShots& operator=(const SnapShots&) = delete;
    void Append(std::unique_ptr<SnapShot> snapshot);
    SnapShot* GetFirstSnapShot() const;
    int Count() const { return static_cast<int>(list_.size()); }
    void Clear();

private:
    std::vector<std::unique_ptr<SnapShot>> owned_;
    std::vector<FHOpenNode*> list_;
};

}  // namespace fhopen

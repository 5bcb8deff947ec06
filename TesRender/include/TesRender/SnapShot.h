// Snapshot documents: a list of snapshots, each with render targets and a 2-D scene.
//
// FHOpenNode links the snapshots of one document as siblings. A SnapShot is built from
// its XML element and read with Populate(); until then it has no targets and an empty
// scene. Objects belong to their SnapShots list (or, for a lone snapshot, to whoever made
// it). Not thread-safe; a populated snapshot may be read by several threads.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <memory>
#include <vector>

#include "TesRender/Scene.h"

namespace fhopen {

class FHOpenNode {
public:
    virtual ~FHOpenNode() = default;
    // The number of nodes in this node's sibling list, itself included (1 when alone).
    int GetNumSiblings() const;

protected:
    friend class SnapShots;
    const std::vector<FHOpenNode*>* siblings_ = nullptr;
    int index_ = 0;
    FHOpenNode* NextSibling() const;
};

class RenderTarget {
public:
    RenderTarget(QString format, int width, int height, double aspect);
    const QString& GetOutputFormat() const { return format_; }
    // Pixel size: with an aspect ratio (> 0) the width is kept and the height follows
    // from it (or the width from the height when no width is given); without one, the
    // width and height as written.
    void GetWidthHeightUsingAspectRatio(int* width, int* height) const;
    RenderTarget* GetNext() const { return next_; }

private:
    friend class RenderTargets;
    QString format_;
    int width_, height_;
    double aspect_;
    RenderTarget* next_ = nullptr;
};

class RenderTargets {
public:
    void Append(std::unique_ptr<RenderTarget> target);
    RenderTarget* GetFirstRenderTarget() const;
    int Count() const { return static_cast<int>(targets_.size()); }

private:
    std::vector<std::unique_ptr<RenderTarget>> targets_;
};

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

// Reading XML files.
class XMLUtils {
public:
    // The parsed document, or null when the file cannot be read or is not XML.
    static std::unique_ptr<QDomDocument> ReadXmlDocument(const QString& path,
                                                         QString* error = nullptr);
};

}  // namespace fhopen

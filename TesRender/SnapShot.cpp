/*
 * Reads a snapshot element into a name, an optional list of render targets and a scene, and keeps
 * snapshots in an ordered, owning list. The constructor only stores the element; Populate does the
 * parsing and has to run before the other data means anything. It returns at the first bad part
 * with the reason in error_.
 */
#include "TesRender/SnapShot.h"

#include <cmath>

#include "TesRender/Tessaril.h"

namespace fhopen {

SnapShot::SnapShot(const QDomElement& element) : element_(element) {}

namespace {

// Largest target accepted: keeps a hostile document from asking for gigabytes.
constexpr int kMaxTargetSide = 16384;
// This limit is separate from the side limit: 8192 x 8192 is exactly the maximum, while 16384 x
// 16384 has four times too many pixels.
constexpr long long kMaxTargetPixels = 64LL * 1024 * 1024;

bool ReadTarget(const QDomElement& e, std::unique_ptr<fhopen::RenderTarget>* out, QString* error) {
    bool okw = true, okh = true, oka = true;
    // The default "0" makes a missing attribute mean unset, while one that is present but not a
    // number is an error.
    const int w = e.attribute(QStringLiteral("width"), QStringLiteral("0")).toInt(&okw);
    const int h = e.attribute(QStringLiteral("height"), QStringLiteral("0")).toInt(&okh);
    const double aspect = e.attribute(QStringLiteral("aspect"), QStringLiteral("0")).toDouble(&oka);
    if (!okw || !okh || !oka || w < 0 || h < 0 || w > kMaxTargetSide || h > kMaxTargetSide ||
        !std::isfinite(aspect) || aspect < 0) {
        *error = QStringLiteral("<rendertarget> has a bad size or aspect");
        return false;
    }
    *out =
        std::make_unique<fhopen::RenderTarget>(e.attribute(QStringLiteral("format")), w, h, aspect);
    // The size is checked again because the aspect can push the derived side out of range: width
    // 16000 with aspect 0.5 gives height 32000. It also rejects targets that leave a side at zero.
    int pw = 0, ph = 0;
    (*out)->GetWidthHeightUsingAspectRatio(&pw, &ph);
    if (pw <= 0 || ph <= 0 || pw > kMaxTargetSide || ph > kMaxTargetSide ||
        static_cast<long long>(pw) * ph > kMaxTargetPixels) {
        *error = QStringLiteral("<rendertarget> gives no usable pixel size");
        return false;
    }
    return true;
}

}  // namespace

unsigned SnapShot::Populate() {
    error_.clear();
    targets_.reset();
    if (element_.isNull() || element_.tagName() != QLatin1String("snapshot")) {
        error_ = QStringLiteral("not a <snapshot> element");
        return tessaril::kTesBadDocument;
    }
    name_ = element_.attribute(QStringLiteral("name"));
    const QDomElement targets = element_.firstChildElement(QStringLiteral("rendertargets"));
    // targets_ stays null without this element, whereas an element with no targets in it gives an
    // empty list.
    if (!targets.isNull()) {
        auto list = std::make_unique<RenderTargets>();
        for (QDomElement t = targets.firstChildElement(QStringLiteral("rendertarget")); !t.isNull();
             t = t.nextSiblingElement(QStringLiteral("rendertarget"))) {
            std::unique_ptr<RenderTarget> target;
            if (!ReadTarget(t, &target, &error_)) return tessaril::kTesBadDocument;
            // Appended in document order, so the first target in the file is the one
            // GetFirstRenderTarget returns.
            list->Append(std::move(target));
        }
        targets_ = std::move(list);
    }
    const QDomElement scene = element_.firstChildElement(QStringLiteral("scene"));
    // Reset first because ParseScene leaves its output alone on failure, and an earlier scene
    // would remain. A snapshot without a scene is accepted and gets this empty one.
    scene_ = tessaril::Scene();
    if (!scene.isNull() && !tessaril::ParseScene(scene, &scene_, &error_))
        return tessaril::kTesBadDocument;
    return tessaril::kTesOk;
}

void SnapShots::Append(std::unique_ptr<SnapShot> snapshot) {
    // The snapshot points at this container's own list_, so the container must stay in place while
    // its snapshots are in use.
    snapshot->siblings_ = &list_;
    // Taken before the push, so the index is the snapshot's own position in list_.
    snapshot->index_ = static_cast<int>(list_.size());
    list_.push_back(snapshot.get());
    owned_.push_back(std::move(snapshot));
}

SnapShot* SnapShots::GetFirstSnapShot() const {
    return owned_.empty() ? nullptr : owned_.front().get();
}

void SnapShots::Clear() {
    // The plain pointers go first, so list_ does not hold dangling ones while the snapshots are
    // destroyed. Pointers handed out earlier end here.
    list_.clear();
    owned_.clear();
}

}  // namespace fhopen

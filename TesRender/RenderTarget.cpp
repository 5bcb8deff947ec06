/*
 * Works out a target's pixel size from its width, height and aspect, and owns the targets in order
 * with each one linked to the next.
 */
#include "TesRender/RenderTarget.h"

#include <cmath>

namespace fhopen {

RenderTarget::RenderTarget(QString format, int width, int height, double aspect)
    : format_(std::move(format)), width_(width), height_(height), aspect_(aspect) {}

void RenderTarget::GetWidthHeightUsingAspectRatio(int* width, int* height) const {
    int w = width_, h = height_;
    // Width wins when both sides are set: 300 x 300 with aspect 1.5 gives 300 x 200. With no
    // aspect, or no side to start from, the stored values are returned.
    if (aspect_ > 0 && w > 0)
        h = static_cast<int>(std::lround(w / aspect_));
    else if (aspect_ > 0 && h > 0)
        w = static_cast<int>(std::lround(h * aspect_));
    *width = w;
    *height = h;
}

void RenderTargets::Append(std::unique_ptr<RenderTarget> target) {
    // Linked before the move below empties target. The raw pointer survives growth of the vector,
    // since only the owning pointers move.
    if (!targets_.empty()) targets_.back()->next_ = target.get();
    targets_.push_back(std::move(target));
}

RenderTarget* RenderTargets::GetFirstRenderTarget() const {
    return targets_.empty() ? nullptr : targets_.front().get();
}

}  // namespace fhopen

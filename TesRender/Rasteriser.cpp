/*
 * Draws a scene of shapes into a 32-bit image. The constructor scales the shapes to pixel units
 * once and stores each with its bounding box. RenderRows then clears each row and paints the items
 * over it in scene order, with SpansAt giving the covered x ranges and FillSpan colouring them. A
 * row depends only on the stored items and background, so the rows can be drawn in bands and in
 * any order.
 */
#include "TesRender/Rasteriser.h"

#include <algorithm>
#include <cmath>

namespace tessaril {
namespace {

// Adding 127 before the division rounds to the nearest value: 255 over 0 at alpha 128 gives (32640
// + 127) / 255 = 128.
inline int Blend(int src, int dst, int alpha) {
    return (src * alpha + dst * (255 - alpha) + 127) / 255;
}

inline QRgb Over(QRgb dst, int r, int g, int b, int a) {
    if (a == 255) return qRgb(r, g, b);
    return qRgb(Blend(r, qRed(dst), a), Blend(g, qGreen(dst), a), Blend(b, qBlue(dst), a));
}

// floor(v) clamped to [0, limit]; NaN and infinities from extreme scenes land on an end.
inline int ClampedIndex(double v, int limit) {
    // The test is negated because NaN compares false with everything; it returns 0 here instead of
    // reaching the cast, which would be undefined for it.
    if (!(v > 0)) return 0;
    if (v >= limit) return limit;
    return static_cast<int>(v);
}

}  // namespace

Rasteriser::Rasteriser(const Scene& scene, int width, int height, double unitsScale,
                       const QHash<QString, QImage>& textures)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), background_(scene.background) {
    // A scene without a size is measured in output pixels, which leaves unitsScale as the whole
    // scale. A scene 100 wide on 200 pixels gives sx = 2 * unitsScale.
    const double sw = scene.width > 0 ? scene.width : width_;
    const double sh = scene.height > 0 ? scene.height : height_;
    const double sx = sw > 0 ? width_ / sw * unitsScale : unitsScale;
    const double sy = sh > 0 ? height_ / sh * unitsScale : unitsScale;
    if (!scene.hasBackground) background_ = Rgba{0, 0, 0, 255};

    for (const Shape& s : scene.shapes) {
        Item it{};
        it.kind = s.kind;
        // White leaves texels unchanged when FillSpan tints them, so a textured shape without a
        // colour shows its texture as it is.
        it.colour = s.hasColour ? s.colour : Rgba{255, 255, 255, 255};
        switch (s.kind) {
            case ShapeKind::Rect:
            case ShapeKind::Quad:
                // A negative size extends the other way: x = 10 with w = -4 covers 6 to 10 before
                // scaling.
                it.x0 = std::min(s.x, s.x + s.w) * sx;
                it.x1 = std::max(s.x, s.x + s.w) * sx;
                it.y0 = std::min(s.y, s.y + s.h) * sy;
                it.y1 = std::max(s.y, s.y + s.h) * sy;
                break;
            case ShapeKind::Disc:
                it.cx = s.cx * sx;
                it.cy = s.cy * sy;
                // The two radii differ when sx and sy do, so a disc can come out as an ellipse.
                it.rx = std::abs(s.r) * sx;
                it.ry = std::abs(s.r) * sy;
                it.x0 = it.cx - it.rx;
                it.x1 = it.cx + it.rx;
                it.y0 = it.cy - it.ry;
                it.y1 = it.cy + it.ry;
                break;
            case ShapeKind::Polygon:
                // The box starts inside out so that the first point sets all four sides. Without
                // points it stays that way and SpansAt finds nothing.
                it.x0 = it.y0 = 1e300;
                it.x1 = it.y1 = -1e300;
                for (const QPointF& p : s.points) {
                    const QPointF q(p.x() * sx, p.y() * sy);
                    it.points.push_back(q);
                    it.x0 = std::min(it.x0, q.x());
                    it.x1 = std::max(it.x1, q.x());
                    it.y0 = std::min(it.y0, q.y());
                    it.y1 = std::max(it.y1, q.y());
                }
                break;
        }
        if (!s.texture.isEmpty()) {
            const auto found = textures.constFind(s.texture);
            // FillSpan reads scan lines as QRgb, which needs ARGB32. An unknown or null image
            // leaves the item's texture null, and the item is then filled with plain colour.
            if (found != textures.constEnd() && !found->isNull())
                it.texture = found->convertToFormat(QImage::Format_ARGB32);
        }
        items_.push_back(std::move(it));
    }
}

// The image is null when its memory cannot be allocated, so callers must test isNull before
// passing it to RenderRows.
QImage Rasteriser::NewImage() const {
    QImage image(width_, height_, QImage::Format_RGB32);
    image.fill(qRgb(background_.r, background_.g, background_.b));
    return image;
}

void Rasteriser::SpansAt(const Item& item, double yc, std::vector<Span>* spans) const {
    spans->clear();
    // The half-open range stops two shapes that share an edge from both taking the same row. It
    // also lets through only boxes with a positive height, which FillSpan divides by.
    if (yc < item.y0 || yc >= item.y1) return;
    switch (item.kind) {
        case ShapeKind::Rect:
        case ShapeKind::Quad:
            spans->push_back({item.x0, item.x1});
            return;
        case ShapeKind::Disc: {
            if (item.ry <= 0) return;
            // t is the distance from the centre as a fraction of the radius: at t = 0.6 half is
            // 0.8 * rx.
            const double t = (yc - item.cy) / item.ry;
            const double half = item.rx * std::sqrt(std::max(0.0, 1.0 - t * t));
            spans->push_back({item.cx - half, item.cx + half});
            return;
        }
        case ShapeKind::Polygon: {
            std::vector<double> xs;
            const std::size_t n = item.points.size();
            for (std::size_t i = 0; i < n; ++i) {
                const QPointF& p = item.points[i];
                const QPointF& q = item.points[(i + 1) % n];
                // An edge includes its end with the smaller y and excludes the other, so an
                // outline running through a vertex is counted once there. Horizontal edges never
                // match, which keeps the divisor below from being zero.
                const bool crosses = (p.y() <= yc && yc < q.y()) || (q.y() <= yc && yc < p.y());
                if (!crosses) continue;
                xs.push_back(p.x() + (yc - p.y()) * (q.x() - p.x()) / (q.y() - p.y()));
            }
            // Sorted crossings pair up as inside ranges: 2, 5, 7, 9 gives [2, 5) and [7, 9), with
            // the gap between left unpainted.
            std::sort(xs.begin(), xs.end());
            for (std::size_t i = 0; i + 1 < xs.size(); i += 2) spans->push_back({xs[i], xs[i + 1]});
            return;
        }
    }
}

void Rasteriser::FillSpan(const Item& item, QRgb* row, double yc, const Span& span) const {
    // Pixel i is covered when its centre i + 0.5 lies in [a, b).
    const int first = ClampedIndex(std::ceil(span.a - 0.5), width_);
    // For the span [1.2, 3.5) first is 1 and end is 3, so pixels 1 and 2 are painted; the centre
    // of pixel 3 lies exactly on the open end.
    const int end = ClampedIndex(std::ceil(span.b - 0.5), width_);
    const Rgba c = item.colour;
    if (item.texture.isNull()) {
        for (int i = first; i < end; ++i) row[i] = Over(row[i], c.r, c.g, c.b, c.a);
        return;
    }
    const int tw = item.texture.width();
    const int th = item.texture.height();
    const double bw = item.x1 - item.x0;
    const double bh = item.y1 - item.y0;
    // The texture is stretched over the bounding box, not the span, so all rows of a disc or
    // polygon line up. The limit th - 1 keeps the index on the last texel row.
    const int ty = ClampedIndex(std::floor((yc - item.y0) / bh * th), th - 1);
    const QRgb* texRow = reinterpret_cast<const QRgb*>(item.texture.constScanLine(ty));
    for (int i = first; i < end; ++i) {
        // Nearest texel without filtering: with a box 4 pixels wide from 0 and 2 texels, pixels 0
        // and 1 take texel 0, pixels 2 and 3 take texel 1.
        const int tx = ClampedIndex(std::floor((i + 0.5 - item.x0) / bw * tw), tw - 1);
        const QRgb t = texRow[tx];
        // The colour tints the texel; both alphas combine.
        const int r = (qRed(t) * c.r + 127) / 255;
        const int g = (qGreen(t) * c.g + 127) / 255;
        const int b = (qBlue(t) * c.b + 127) / 255;
        const int a = (qAlpha(t) * c.a + 127) / 255;
        row[i] = Over(row[i], r, g, b, a);
    }
}

void Rasteriser::RenderRows(QImage* image, int y0, int y1) const {
    const QRgb bg = qRgb(background_.r, background_.g, background_.b);
    std::vector<Span> spans;
    // Clipping here lets a caller pass a last band that reaches past the bottom of the picture.
    for (int y = std::max(0, y0); y < std::min(y1, height_); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image->scanLine(y));
        std::fill(row, row + width_, bg);
        const double yc = y + 0.5;
        for (const Item& item : items_) {
            SpansAt(item, yc, &spans);
            for (const Span& span : spans) FillSpan(item, row, yc, span);
        }
    }
}

}  // namespace tessaril

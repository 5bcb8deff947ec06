// Rasteriser: turns a resolved scene into pixels, a band of rows at a time.
//
// Every shape is mapped once into pixel space at construction; RenderRows then fills the
// rows it is given by computing, for each row's pixel centre, the covered x-spans of each
// shape (rectangles and quads exactly, discs as ellipses when the scale is not uniform,
// polygons by the even-odd rule) and blending the paint over the row (source over).
// Pure integer blending and a fixed evaluation order make the output deterministic.
// Const after construction: several threads may render disjoint rows of one image.
#pragma once

#include <QHash>
#include <QImage>
#include <QString>
#include <vector>

#include "TesRender/Scene.h"

namespace tessaril {

class Rasteriser {
public:
    // scene: shapes with materials already applied (colour and texture filled in).
    // textures: the decoded images by texture name; a shape whose texture is absent is
    // painted with its colour alone. unitsScale multiplies scene coordinates.
    Rasteriser(const Scene& scene, int width, int height, double unitsScale,
               const QHash<QString, QImage>& textures);

    int Width() const { return width_; }
    int Height() const { return height_; }

    // Fills rows [y0, y1) of *image (Format_RGB32, Width() x Height()).
    void RenderRows(QImage* image, int y0, int y1) const;
    // A new image of the right size and format filled with the background.
    QImage NewImage() const;

private:
    struct Span {
        double a, b;
    };
    struct Item {
        ShapeKind kind;
        double x0, y0, x1, y1;  // pixel-space bounds (for textures and rectangles)
        double cx, cy, rx, ry;  // ellipse for discs
        std::vector<QPointF> points;
        Rgba colour;
        QImage texture;  // ARGB32, null when painted with colour
    };

    void SpansAt(const Item& item, double yc, std::vector<Span>* spans) const;
    void FillSpan(const Item& item, QRgb* row, double yc, const Span& span) const;

    int width_, height_;
    Rgba background_;
    std::vector<Item> items_;
};

}  // namespace tessaril

// Scene model of one snapshot: a background and shapes drawn in document order.
//
// Coordinates are scene units with the origin at the top left, x to the right and y down.
// The scene's width and height give the area that maps onto a render target; shapes may
// reach outside it and are clipped. Plain values, no sharing: copy freely between threads.
#pragma once

#include <QDomElement>
#include <QPointF>
#include <QString>
#include <cstdint>
#include <vector>

namespace tessaril {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba& x, const Rgba& y) {
        return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
    }
};

// Reads "#rrggbb" or "#rrggbbaa" (either case). False for anything else.
bool ParseColour(const QString& text, Rgba* out);

enum class ShapeKind { Rect, Disc, Polygon, Quad };

struct Shape {
    ShapeKind kind = ShapeKind::Rect;
    double x = 0, y = 0, w = 0, h = 0;  // Rect and Quad
    double cx = 0, cy = 0, r = 0;       // Disc
    std::vector<QPointF> points;        // Polygon, three or more
    bool hasColour = false;
    Rgba colour;       // fill colour, or the tint of a texture
    QString texture;   // texture name; a Quad always has one (itself or by material)
    QString material;  // material name from the session archive, or empty
};

struct Scene {
    double width = 0, height = 0;  // 0 = the render target's pixel size
    bool hasBackground = false;
    Rgba background;
    std::vector<Shape> shapes;
};

// Parses a <scene> element. On failure returns false and says why in *error.
bool ParseScene(const QDomElement& scene, Scene* out, QString* error);

}  // namespace tessaril

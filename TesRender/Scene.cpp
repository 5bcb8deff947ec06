/*
 * Turns a scene element of an XML document into a Scene. ParseScene walks the child elements,
 * handles backgrounds itself and hands the others to ReadShape, which reads geometry through
 * Number or ReadPoints and paint through ReadPaint. The first bad value stops the whole parse,
 * with a message in *error. Shapes keep their document order, and the rasteriser paints them in
 * that order.
 */
#include "TesRender/Scene.h"

#include <QStringList>
#include <cmath>

namespace tessaril {
namespace {

bool HexByte(const QString& text, int at, std::uint8_t* out) {
    bool ok = false;
    // Two hex digits give at most 255, so the cast to a byte loses nothing.
    const uint v = QStringView(text).mid(at, 2).toUInt(&ok, 16);
    if (!ok) return false;
    *out = static_cast<std::uint8_t>(v);
    return true;
}

// Reads a required number attribute; names the attribute in *error when it is bad.
bool Number(const QDomElement& e, const char* name, double* out, QString* error) {
    bool ok = false;
    const double v = e.attribute(QLatin1String(name)).toDouble(&ok);
    if (!ok || !std::isfinite(v)) {
        *error =
            QStringLiteral("<%1> needs a number in '%2'").arg(e.tagName(), QLatin1String(name));
        return false;
    }
    *out = v;
    return true;
}

bool ReadPaint(const QDomElement& e, Shape* s, QString* error) {
    s->material = e.attribute(QStringLiteral("material"));
    s->texture = e.attribute(QStringLiteral("texture"));
    const QString colour = e.attribute(QStringLiteral("color"));
    // Colour is optional: hasColour is then not set here, and the rasteriser uses white for a
    // shape without it.
    if (colour.isEmpty()) return true;
    if (!ParseColour(colour, &s->colour)) {
        *error = QStringLiteral("<%1> has a bad colour '%2'").arg(e.tagName(), colour);
        return false;
    }
    s->hasColour = true;
    return true;
}

bool ReadPoints(const QDomElement& e, Shape* s, QString* error) {
    const QStringList pairs =
        e.attribute(QStringLiteral("points")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& pair : pairs) {
        const QStringList xy = pair.split(QLatin1Char(','));
        bool okx = false, oky = false;
        // value() gives an empty string past the end, so a pair without a comma fails to convert
        // instead of indexing out of range. Splitting on spaces first also makes "0, 5" an error,
        // because it becomes "0," and "5".
        const double x = xy.value(0).toDouble(&okx);
        const double y = xy.value(1).toDouble(&oky);
        if (xy.size() != 2 || !okx || !oky || !std::isfinite(x) || !std::isfinite(y)) {
            *error = QStringLiteral("<polygon> has a bad point '%1'").arg(pair);
            return false;
        }
        s->points.emplace_back(x, y);
    }
    if (s->points.size() < 3) {
        *error = QStringLiteral("<polygon> needs three or more points");
        return false;
    }
    return true;
}

bool ReadShape(const QDomElement& e, Shape* s, QString* error) {
    const QString tag = e.tagName();
    if (tag == QLatin1String("rect") || tag == QLatin1String("quad")) {
        s->kind = tag == QLatin1String("rect") ? ShapeKind::Rect : ShapeKind::Quad;
        // The chain stops at the first failure, so *error names the first bad attribute in this
        // order.
        if (!Number(e, "x", &s->x, error) || !Number(e, "y", &s->y, error) ||
            !Number(e, "w", &s->w, error) || !Number(e, "h", &s->h, error))
            return false;
        if (!ReadPaint(e, s, error)) return false;
        // This is the one rule that separates a quad from a rect, which may have neither texture
        // nor material.
        if (s->kind == ShapeKind::Quad && s->texture.isEmpty() && s->material.isEmpty()) {
            *error = QStringLiteral("<quad> needs a texture or a material");
            return false;
        }
        return true;
    }
    if (tag == QLatin1String("disc")) {
        s->kind = ShapeKind::Disc;
        return Number(e, "cx", &s->cx, error) && Number(e, "cy", &s->cy, error) &&
               Number(e, "r", &s->r, error) && ReadPaint(e, s, error);
    }
    if (tag == QLatin1String("polygon")) {
        s->kind = ShapeKind::Polygon;
        return ReadPoints(e, s, error) && ReadPaint(e, s, error);
    }
    *error = QStringLiteral("unknown scene element <%1>").arg(tag);
    return false;
}

}  // namespace

bool ParseColour(const QString& text, Rgba* out) {
    // Seven characters are #rrggbb and nine add an alpha pair. "#ff8000" gives 255, 128, 0 and
    // keeps the alpha that Rgba starts with.
    if (!text.startsWith(QLatin1Char('#')) || (text.size() != 7 && text.size() != 9)) return false;
    // Filled locally so that *out stays untouched when a later pair is bad.
    Rgba c;
    if (!HexByte(text, 1, &c.r) || !HexByte(text, 3, &c.g) || !HexByte(text, 5, &c.b)) return false;
    if (text.size() == 9 && !HexByte(text, 7, &c.a)) return false;
    *out = c;
    return true;
}

bool ParseScene(const QDomElement& scene, Scene* out, QString* error) {
    // Built aside and moved out at the end, so a failed parse leaves *out as it was.
    Scene result;
    // A width makes the height required as well; without a width the sizes keep the defaults of
    // Scene.
    if (scene.hasAttribute(QStringLiteral("width")) &&
        (!Number(scene, "width", &result.width, error) ||
         !Number(scene, "height", &result.height, error)))
        return false;
    // Zero is accepted: the rasteriser then uses the output size as the scene size.
    if (result.width < 0 || result.height < 0) {
        *error = QStringLiteral("<scene> has a negative size");
        return false;
    }
    for (QDomElement e = scene.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName() == QLatin1String("background")) {
            // A repeated background replaces the earlier one, and its place among the shapes does
            // not matter.
            if (!ParseColour(e.attribute(QStringLiteral("color")), &result.background)) {
                *error = QStringLiteral("<background> has a bad colour");
                return false;
            }
            result.hasBackground = true;
            continue;
        }
        Shape s;
        if (!ReadShape(e, &s, error)) return false;
        result.shapes.push_back(std::move(s));
    }
    *out = std::move(result);
    return true;
}

}  // namespace tessaril

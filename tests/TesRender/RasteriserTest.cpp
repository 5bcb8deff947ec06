// Pixel checks of the rasteriser: each primitive at known points, blending, scaling and
// determinism across band sizes.
#include <gtest/gtest.h>

#include <QDomDocument>

#include "TesRender/Rasteriser.h"
#include "TesRender/Scene.h"

using namespace tessaril;

namespace {

// ASSERT cannot be used in a function that returns a value, so a scene that does not parse is only
// recorded as a failure, and the caller goes on with whatever was read.
Scene ParseOrDie(const QString& xml) {
    QDomDocument doc;
    EXPECT_TRUE(doc.setContent(xml));
    Scene scene;
    QString error;
    EXPECT_TRUE(ParseScene(doc.documentElement(), &scene, &error)) << error.toStdString();
    return scene;
}

// Without an explicit bandRows the image is drawn in a single band, as 1000 exceeds every height
// used here.
QImage Render(const Scene& scene, int w, int h, int bandRows = 1000,
              const QHash<QString, QImage>& textures = {}) {
    Rasteriser raster(scene, w, h, 1.0, textures);
    QImage image = raster.NewImage();
    // The last band may end below the image: 177 rows in bands of 64 ask for 128 to 192.
    // RenderRows therefore has to cope with an end past the last row.
    for (int y = 0; y < h; y += bandRows) raster.RenderRows(&image, y, y + bandRows);
    return image;
}

// Four different colours let a single pixel tell which quarter of the texture was sampled, so a
// mirrored or swapped axis shows up at once.
QImage Checker2x2() {
    QImage t(2, 2, QImage::Format_ARGB32);
    t.setPixel(0, 0, qRgb(255, 0, 0));
    t.setPixel(1, 0, qRgb(0, 255, 0));
    t.setPixel(0, 1, qRgb(0, 0, 255));
    t.setPixel(1, 1, qRgb(255, 255, 0));
    return t;
}

const char* kScene = R"(<scene width="100" height="50">
  <background color="#101010"/>
  <rect x="10" y="10" w="20" h="10" color="#ff0000"/>
  <disc cx="60" cy="25" r="10" color="#00ff00"/>
  <polygon points="80,5 95,5 95,20" color="#0000ff"/>
  <quad x="0" y="30" w="20" h="20" texture="checker"/>
  <rect x="50" y="40" w="20" h="10" color="#ffffff80"/>
</scene>)";

struct PixelCase {
    const char* what;
    int x, y;
    QRgb expected;
};

}  // namespace

TEST(Rasteriser, EveryPrimitiveCoversItsPixelsAndNothingElse) {
    // The target has the scene's own size, so one unit is one pixel and the expected points follow
    // from the scene. The rect spans columns 10 to 29. The disc's box corner at (51,16) is about
    // 12 units from the centre with a radius of 10. The polygon's long side runs along y = x - 75,
    // so (82,18) lies below it. Each texel of the quad covers 10 x 10 pixels.
    const QImage image = Render(ParseOrDie(kScene), 100, 50, 1000, {{"checker", Checker2x2()}});
    const PixelCase cases[] = {
        {"background corner", 0, 0, qRgb(16, 16, 16)},
        {"rect inside", 15, 15, qRgb(255, 0, 0)},
        {"rect first column", 10, 10, qRgb(255, 0, 0)},
        {"rect right edge is exclusive", 30, 15, qRgb(16, 16, 16)},
        {"rect bottom edge is exclusive", 15, 20, qRgb(16, 16, 16)},
        {"disc centre", 60, 25, qRgb(0, 255, 0)},
        {"disc just inside its radius", 60, 16, qRgb(0, 255, 0)},
        {"disc corner of its box", 51, 16, qRgb(16, 16, 16)},
        {"polygon inside", 93, 7, qRgb(0, 0, 255)},
        {"polygon outside its hypotenuse", 82, 18, qRgb(16, 16, 16)},
        {"texture top left", 2, 32, qRgb(255, 0, 0)},
        {"texture top right", 17, 32, qRgb(0, 255, 0)},
        {"texture bottom left", 2, 47, qRgb(0, 0, 255)},
        {"texture bottom right", 17, 47, qRgb(255, 255, 0)},
        // #ffffff at alpha 0x80 over #101010: (255*128 + 16*127 + 127) / 255 = 136.
        {"half-transparent white", 55, 45, qRgb(136, 136, 136)},
    };
    for (const PixelCase& c : cases) EXPECT_EQ(image.pixel(c.x, c.y), c.expected) << c.what;
}

TEST(Rasteriser, ScalesSceneUnitsToTheTarget) {
    // The same scene on a target twice as large covers twice the pixels.
    const Scene scene = ParseOrDie(
        R"(<scene width="10" height="10"><background color="#000000"/>
           <rect x="5" y="0" w="5" h="5" color="#ffffff"/></scene>)");
    // Ten units on 20 pixels double every coordinate: the rect covers columns 10 to 19 and rows 0
    // to 9. The four points below lie just inside and just outside those edges.
    const QImage image = Render(scene, 20, 20);
    EXPECT_EQ(image.pixel(10, 0), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(19, 9), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(9, 0), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(10, 10), qRgb(0, 0, 0));
}

TEST(Rasteriser, SameSceneGivesSamePixelsWhateverTheBands) {
    const Scene scene = ParseOrDie(kScene);
    const QHash<QString, QImage> textures{{"checker", Checker2x2()}};
    // 333 x 177 is no whole multiple of 100 x 50, so shape edges fall between pixels, where
    // rounding that depended on the band would show. Bands of 7, 16 and 64 rows also leave a
    // shorter last one.
    const QImage whole = Render(scene, 333, 177, 1000, textures);
    for (int rows : {1, 7, 16, 64})
        EXPECT_EQ(Render(scene, 333, 177, rows, textures), whole) << rows << " rows a band";
}

TEST(Rasteriser, ShapesOutsideTheTargetAreClipped) {
    const Scene scene = ParseOrDie(
        R"(<scene><rect x="-50" y="-50" w="60" h="60" color="#ff0000"/>
           <disc cx="100" cy="100" r="1000" color="#00ff00"/>
           <polygon points="-10,-10 500,-10 500,500" color="#0000ff"/></scene>)");
    // Later shapes cover earlier ones. The disc hides the rect over the whole target, and the
    // polygon then covers only what lies above its diagonal from (-10,-10) to (500,500). That
    // makes (7,0) blue, while (0,7) keeps the disc's green.
    const QImage image = Render(scene, 8, 8);
    EXPECT_EQ(image.pixel(7, 0), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(0, 7), qRgb(0, 255, 0));
}

TEST(Rasteriser, ExtremeCoordinatesNeitherCrashNorSpill) {
    const Scene scene = ParseOrDie(
        R"(<scene width="1e-300" height="1e-300"><background color="#000000"/>
           <rect x="1e300" y="-1e300" w="1e300" h="1e300" color="#ffffff"/>
           <polygon points="-1e308,0 1e308,0 0,1e308" color="#ff0000"/>
           <quad x="0" y="0" w="1e-310" h="5" texture="checker"/>
           <disc cx="0" cy="0" r="1e308" color="#00ff0080"/></scene>)");
    // In a scene 1e-300 wide, a coordinate of 1e300 scaled to 16 pixels is beyond the range of a
    // double, and 1e-310 is already below its normal range. Only the size is checked: the test
    // asks that drawing comes to an end, not for particular colours.
    const QImage image = Render(scene, 16, 16, 4, {{"checker", Checker2x2()}});
    EXPECT_EQ(image.size(), QSize(16, 16));
}

TEST(SceneParser, RejectsMalformedScenes) {
    const struct {
        const char* what;
        const char* xml;
    } cases[] = {
        {"text is not a primitive", R"(<scene><text x="1" y="1">hi</text></scene>)"},
        {"missing coordinate", R"(<scene><rect x="1" y="1" w="2"/></scene>)"},
        {"number that is not one", R"(<scene><disc cx="a" cy="1" r="2"/></scene>)"},
        {"bad colour", R"(<scene><rect x="1" y="1" w="2" h="2" color="red"/></scene>)"},
        {"short colour", R"(<scene><background color="#fff"/></scene>)"},
        {"polygon of two points", R"(<scene><polygon points="0,0 1,1"/></scene>)"},
        {"broken point", R"(<scene><polygon points="0,0 1;1 2,2"/></scene>)"},
        {"quad without texture", R"(<scene><quad x="0" y="0" w="1" h="1"/></scene>)"},
        {"negative scene size", R"(<scene width="-1" height="5"/>)"},
        {"infinite number", R"(<scene><rect x="inf" y="1" w="2" h="2"/></scene>)"},
    };
    for (const auto& c : cases) {
        QDomDocument doc;
        ASSERT_TRUE(doc.setContent(QString::fromUtf8(c.xml))) << c.what;
        Scene scene;
        QString error;
        EXPECT_FALSE(ParseScene(doc.documentElement(), &scene, &error)) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
    }
}

TEST(SceneParser, ReadsColoursWithAndWithoutAlpha) {
    Rgba c;
    // Hex digits of either case are accepted, and six digits without alpha mean opaque, 255.
    ASSERT_TRUE(ParseColour("#0A0b0C", &c));
    EXPECT_EQ(c, (Rgba{10, 11, 12, 255}));
    ASSERT_TRUE(ParseColour("#01020304", &c));
    EXPECT_EQ(c, (Rgba{1, 2, 3, 4}));
    // This has the right length but one bad digit; the next has good digits but lacks the leading
    // #.
    EXPECT_FALSE(ParseColour("#01020g", &c));
    EXPECT_FALSE(ParseColour("010203", &c));
}

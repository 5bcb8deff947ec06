// Rasteriser throughput: pixels per second for the sample animation's frames (with the
// reset scene and textures), and the cost of encoding a frame in each output format.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QImage>

#include "TesRender/FHOpenManager.h"
#include "TesRender/ImageFile.h"
#include "TesRender/Rasteriser.h"
#include "TesRender/Session.h"

namespace {

// What both benchmarks draw: a scene whose shapes already carry their material's colour and
// texture name, and the loaded images, keyed by the same string a shape holds in its texture
// field.
struct SampleFrame {
    tessaril::Scene scene;
    QHash<QString, QImage> textures;
};

// The first sample frame composed over the reset scene, materials applied.
SampleFrame LoadFrame() {
    const QDir animation(QStringLiteral(FARM_SAMPLES_DIR "/animation"));
    fhse::Session session;
    session.RestoreQRA(animation.filePath("session.xml"), 0);
    fhopen::FHOpenManager reset, frame;
    reset.LoadSnapShotDocFromFile(animation.filePath("reset.xml"));
    frame.LoadSnapShotDocFromFile(animation.filePath("frames/frame0001.xml"));
    SampleFrame out;
    out.scene = reset.GetSnapShots()->GetFirstSnapShot()->GetScene();
    const tessaril::Scene& own = frame.GetSnapShots()->GetFirstSnapShot()->GetScene();
    // Only the shapes are taken from the frame; everything else in the scene stays as reset.xml
    // set it.
    out.scene.shapes.insert(out.scene.shapes.end(), own.shapes.begin(), own.shapes.end());
    for (tessaril::Shape& s : out.scene.shapes) {
        const fhse::Material* m = s.material.isEmpty() ? nullptr : session.FindMaterial(s.material);
        // A shape's own colour wins; the material only fills a gap. An unknown or empty material
        // leaves the shape as it was.
        if (m && !s.hasColour && m->hasColour) {
            s.colour = m->colour;
            s.hasColour = true;
        }
        // Must come before the image lookup below, so that a texture inherited from the material
        // is loaded too.
        if (m && s.texture.isEmpty()) s.texture = m->texture;
        // Shapes sharing a texture load it once. A file that cannot be read is stored as a null
        // QImage.
        if (!s.texture.isEmpty() && !out.textures.contains(s.texture))
            out.textures.insert(s.texture, QImage(animation.filePath("textures/" + s.texture)));
    }
    return out;
}

void BM_RasteriseSampleFrame(benchmark::State& state) {
    const SampleFrame frame = LoadFrame();
    const int width = static_cast<int>(state.range(0));
    // 16:9 in whole pixels: width 640 gives 360 rows, 1920 gives 1080.
    const int height = width * 9 / 16;
    const tessaril::Rasteriser raster(frame.scene, width, height, 1.0, frame.textures);
    // Allocated outside the timed loop, so each iteration redraws the same image and only
    // rendering is measured.
    QImage image = raster.NewImage();
    for (auto _ : state) {
        raster.RenderRows(&image, 0, height);
        benchmark::DoNotOptimize(image.constBits());
    }
    // Items are pixels, so the reported items per second are pixels per second: 640 x 360 counts
    // 230400 per iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width) * height);
}
BENCHMARK(BM_RasteriseSampleFrame)->Arg(640)->Arg(1920)->Unit(benchmark::kMillisecond);

void BM_EncodeFrame(benchmark::State& state) {
    const SampleFrame frame = LoadFrame();
    const tessaril::Rasteriser raster(frame.scene, 640, 360, 1.0, frame.textures);
    QImage image = raster.NewImage();
    // Drawn once before timing starts, so the loop measures encoding alone.
    raster.RenderRows(&image, 0, 360);
    const int code = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A new, empty buffer each time, so no iteration writes into an earlier one's output; its
        // growth is part of the measured time.
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        benchmark::DoNotOptimize(tessaril::WriteImage(image, code, &buffer));
    }
}
BENCHMARK(BM_EncodeFrame)
    ->Arg(tessaril::kFormatBmp)
    ->Arg(tessaril::kFormatTif)
    ->Arg(tessaril::kFormatJpg)
    ->Arg(tessaril::kFormatTga)
    ->Arg(tessaril::kFormatPng)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Removes the benchmark flags it recognises from argv; arguments left over are ignored.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

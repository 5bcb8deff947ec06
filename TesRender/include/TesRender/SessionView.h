// fhse::SessionView: renders one scene into one output file on a render thread.
//
// A host sets the output (format code and an open file) and the viewport, the driver
// starts the render, and the host waits for it; the image is encoded into the file by
// WaitForRender once every band is drawn. The render thread draws the image in bands of
// BandRows() rows, checks for a cancel before each band and reports progress after each
// band through the installed fhopen::BaseRenderInfo. Textures are looked up on the render
// thread before the first band. IsRendering and RenderCancel may be called from any
// thread; the other calls belong to the host thread that renders.
#pragma once

#include <QHash>
#include <QImage>
#include <QStringList>
#include <atomic>
#include <cstdio>
#include <thread>

#include "TesRender/Scene.h"

namespace fhse {

class Session;

class SessionView {
public:
    static constexpr int kDefaultBandRows = 16;

    explicit SessionView(Session* owner);
    ~SessionView();  // cancels and waits for a running render
    SessionView(const SessionView&) = delete;
    SessionView& operator=(const SessionView&) = delete;

    // Operation 5: where the next render goes (tessaril::ImageFormatCode, an open file
    // that the host closes after WaitForRender).
    unsigned SetOutput(int formatCode, std::FILE* file);
    // Operation 7: the pixel size of the next render. The offsets, crop size and reserved
    // value are accepted as hosts pass them (0); samples > 1 is treated as 1.
    unsigned SetViewport(int width, int height, int offsetX, int offsetY, int cropWidth,
                         int cropHeight, int reserved, int samples);

    // Starts drawing the scene (materials already applied) on the render thread. Fails
    // with tessaril::kTesNotReady while a render runs or without output and viewport.
    unsigned StartRender(const tessaril::Scene& scene, double unitsScale);
    // Waits for the render thread, writes the image to the output file and returns 0 or
    // the render's failure code (kTesRenderCancelled, kTesTextureMissing, ...). Without a
    // started render it returns 0 at once.
    unsigned WaitForRender();
    // Why the render that WaitForRender last waited for failed, in words naming what failed
    // ("texture 'wood.png' not found"); empty after a success, a cancel, a failure without
    // more to say, or a WaitForRender with no render to wait for.
    const QString& Error() const { return error_; }
    bool IsRendering() const { return rendering_.load(); }
    // Asks the running render to stop before its next band; 0 in every case.
    unsigned RenderCancel();

    void SetBandRows(int rows) { bandRows_ = rows > 0 ? rows : kDefaultBandRows; }
    int BandRows() const { return bandRows_; }
    // The number of bands (and so of progress reports) of a render of the current size.
    int BandCount() const;
    // Textures looked up by name on the render thread, in first-use order (for hosts
    // and tests that check which textures a render needed).
    QStringList LastTextures() const { return lastTextures_; }

private:
    void RenderThread(tessaril::Scene scene, double unitsScale);
    unsigned LoadTextures(const tessaril::Scene& scene, QHash<QString, QImage>* textures);
    QString FindTexture(const QString& name);

    Session* owner_;
    int formatCode_ = 0;
    std::FILE* file_ = nullptr;
    int width_ = 0, height_ = 0;
    int bandRows_ = kDefaultBandRows;
    std::thread thread_;
    std::atomic<bool> rendering_{false};
    std::atomic<bool> cancel_{false};
    unsigned result_ = 0;  // written by the render thread, read after join
    QString error_;        // likewise
    QImage image_;
    QStringList lastTextures_;
};

}  // namespace fhse

/*
 * Renders a scene on a background thread and writes the picture to a C file. The caller sets
 * output and viewport, calls StartRender, then WaitForRender, which joins the thread and writes
 * the image. RenderThread loads the textures, then draws band by band so that it can report
 * progress and notice a cancel. While it runs it owns image_, error_ and result_; the setters and
 * StartRender refuse work as long as rendering_ is set.
 */
#include "TesRender/SessionView.h"

#include <QDir>
#include <QFileInfo>

#include "TesRender/Application.h"
#include "TesRender/BaseRenderInfo.h"
#include "TesRender/ImageFile.h"
#include "TesRender/Rasteriser.h"
#include "TesRender/Session.h"
#include "TesRender/Tessaril.h"

namespace fhse {
namespace {

// A texture name may name a file in a search folder only when it is a plain file name.
bool IsPlainFileName(const QString& name) {
    // The two dot names contain no separator but name folders, so they need their own test.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20) return false;
    return true;
}

}  // namespace

SessionView::SessionView(Session* owner) : owner_(owner) {}

SessionView::~SessionView() {
    cancel_ = true;
    // Destroying a joinable std::thread would terminate the program. With cancel_ set, the join
    // waits at most for texture loading or the band in progress.
    if (thread_.joinable()) thread_.join();
}

unsigned SessionView::SetOutput(int formatCode, std::FILE* file) {
    // The render thread reads the size directly from the members, so the setters refuse changes
    // until it has finished.
    if (rendering_) return tessaril::kTesNotReady;
    formatCode_ = formatCode;
    file_ = file;
    return tessaril::kTesOk;
}

unsigned SessionView::SetViewport(int width, int height, int, int, int, int, int, int) {
    if (rendering_) return tessaril::kTesNotReady;
    width_ = width;
    height_ = height;
    return tessaril::kTesOk;
}

int SessionView::BandCount() const {
    // Rounds up so that a partial band counts: 100 rows in bands of 32 give 131 / 32 = 4, and
    // RenderRows trims the last one.
    return height_ <= 0 ? 0 : (height_ + bandRows_ - 1) / bandRows_;
}

unsigned SessionView::StartRender(const tessaril::Scene& scene, double unitsScale) {
    // A finished render stays joinable until WaitForRender collects it, so a new one cannot start
    // and overwrite its result. The file must be set again each time, because WaitForRender drops
    // it.
    if (rendering_ || thread_.joinable() || !file_ || width_ <= 0 || height_ <= 0)
        return tessaril::kTesNotReady;
    cancel_ = false;
    result_ = tessaril::kTesOk;
    error_.clear();
    image_ = QImage();
    lastTextures_.clear();
    // Set before the thread exists; set afterwards, it could overwrite the false of a quick render
    // and block the view for good.
    rendering_ = true;
    // std::thread takes its own copy of scene, so the caller's may go away at once.
    thread_ = std::thread(&SessionView::RenderThread, this, scene, unitsScale);
    return tessaril::kTesOk;
}

QString SessionView::FindTexture(const QString& name) {
    // With a host callback object the manifest is not consulted at all; a null answer goes
    // straight to the search folders. The returned text is copied immediately, since it need not
    // outlive the next call.
    if (fhopen::BaseRenderInfo* info = Application::Instance()->GetRenderInfo()) {
        const char16_t* path = info->TexturePath(reinterpret_cast<const char16_t*>(name.utf16()));
        if (path) return QString::fromUtf16(path);
    } else {
        int index = -1;
        QVariant value;
        if (owner_->GetManifest()->Find(name, &index) == 0 &&
            owner_->GetManifest()->GetData(index, Manifest::kPath, &value) == 0 && !value.isNull())
            return value.toString();
    }
    // Names with a folder part can come only from the host or the manifest. The folders are tried
    // in order and the first file found wins.
    if (!IsPlainFileName(name)) return QString();
    for (const QString& folder : Application::Instance()->TexturePaths()) {
        const QString candidate = QDir(folder).filePath(name);
        if (QFileInfo(candidate).isFile()) return candidate;
    }
    return QString();
}

unsigned SessionView::LoadTextures(const tessaril::Scene& scene, QHash<QString, QImage>* textures) {
    for (const tessaril::Shape& s : scene.shapes) {
        // A texture shared by several shapes is loaded once, under the same name the rasteriser
        // looks it up by.
        if (s.texture.isEmpty() || textures->contains(s.texture)) continue;
        // Noted before the lookup, so the list also includes the texture that failed.
        lastTextures_.append(s.texture);
        const QString path = FindTexture(s.texture);
        QImage image;
        if (path.isEmpty() || !image.load(path)) {
            error_ = (path.isEmpty() ? QStringLiteral("texture '%1' not found")
                                     : QStringLiteral("texture '%1' cannot be read"))
                         .arg(s.texture);
            tessaril::tes_diagnostic(tessaril::kDiagFailure, error_);
            return tessaril::kTesTextureMissing;
        }
        textures->insert(s.texture, image);
    }
    return tessaril::kTesOk;
}

void SessionView::RenderThread(tessaril::Scene scene, double unitsScale) {
    fhopen::BaseRenderInfo* info = Application::Instance()->GetRenderInfo();
    if (info) info->RenderStarting();
    QHash<QString, QImage> textures;
    unsigned result = LoadTextures(scene, &textures);
    if (result == tessaril::kTesOk) {
        const tessaril::Rasteriser raster(scene, width_, height_, unitsScale, textures);
        QImage image = raster.NewImage();
        // StartRender has ruled out an empty size, so a null image here means the allocation
        // failed.
        if (image.isNull()) {
            error_ = QStringLiteral("no memory for a %1x%2 picture").arg(width_).arg(height_);
            tessaril::tes_diagnostic(tessaril::kDiagFailure, error_);
            result = tessaril::kTesNotReady;
        }
        const int bands = result == tessaril::kTesOk ? BandCount() : 0;
        for (int band = 0; band < bands; ++band) {
            // cancel_ is tested only between bands, so a cancel during texture loading takes
            // effect before the first band.
            if (cancel_) {
                result = tessaril::kTesRenderCancelled;
                break;
            }
            raster.RenderRows(&image, band * bandRows_, (band + 1) * bandRows_);
            // Counts finished bands: four bands report 25, 50, 75 and 100.
            if (info) info->Progress(100.0f * static_cast<float>(band + 1) / bands);
        }
        // Only a complete picture is kept; a cancelled one is dropped with the local image.
        if (result == tessaril::kTesOk) image_ = std::move(image);
    }
    // Reached after failure and cancel too, so it always pairs with RenderStarting.
    if (info) info->RenderFinished();
    result_ = result;
    // Cleared last, once the result is stored.
    rendering_ = false;
}

unsigned SessionView::WaitForRender() {
    if (!thread_.joinable()) {
        error_.clear();  // nothing ran: an earlier render's words are no answer
        return tessaril::kTesOk;
    }
    thread_.join();
    // The join makes the thread's writes visible here, so result_ and image_ are read only after
    // it.
    unsigned result = result_;
    if (result == tessaril::kTesOk) result = tessaril::WriteImage(image_, formatCode_, file_);
    image_ = QImage();
    file_ = nullptr;
    return result;
}

unsigned SessionView::RenderCancel() {
    // Only raises the flag; WaitForRender must still be called to join the thread. A cancel before
    // StartRender has no effect, since that resets the flag.
    cancel_ = true;
    return tessaril::kTesOk;
}

}  // namespace fhse

// fhopen::RenderTarget and its list: where and how large a snapshot is rendered.
//
// A target names its output format text and its size; the list owns its targets and links
// each to the next. Plain values once built; read from any thread.
#pragma once

#include <QString>
#include <memory>
#include <vector>

namespace fhopen {

class RenderTarget {
public:
    RenderTarget(QString format, int width, int height, double aspect);
    const QString& GetOutputFormat() const { return format_; }
    // Pixel size: with an aspect ratio (> 0) the width is kept and the height follows
    // from it (or the width from the height when no width is given); without one, the
    // width and height as written.
    void GetWidthHeightUsingAspectRatio(int* width, int* height) const;
    RenderTarget* GetNext() const { return next_; }

private:
    friend class RenderTargets;
    QString format_;
    int width_, height_;
    double aspect_;
    RenderTarget* next_ = nullptr;
};

class RenderTargets {
public:
    void Append(std::unique_ptr<RenderTarget> target);
    RenderTarget* GetFirstRenderTarget() const;
    int Count() const { return static_cast<int>(targets_.size()); }

private:
    std::vector<std::unique_ptr<RenderTarget>> targets_;
};

}  // namespace fhopen

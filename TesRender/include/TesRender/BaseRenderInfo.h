// fhopen::BaseRenderInfo: the callback object a host gives the render driver.
//
// The driver calls it on the render thread while a snapshot renders: Progress after each
// band of rows, TexturePath for every texture the scene uses. The remaining slots are
// queries and notices of the driver whose answers the stand-in ignores; they keep the
// slot order hosts build against. The host owns the object and keeps it alive until it
// withdraws it (fhse::Application::SetRenderInfo(nullptr)).
#pragma once

namespace fhopen {

class BaseRenderInfo {
public:
    virtual ~BaseRenderInfo() = default;
    // 1: asked once before a render starts.
    virtual int RenderStarting() { return 0; }
    // 2: progress in percent (0..100), non-decreasing within one render.
    virtual int Progress(float percent) { return 0; }
    // 3: asked once after the last band.
    virtual int RenderFinished() { return 0; }
    // 4: a driver notice with a text and a value.
    virtual int Notice(const char16_t* text, int value) { return 1; }
    // 5: the region the driver is about to draw.
    virtual int Region(int x0, int y0, int x1, int y1) { return 2; }
    // 6: a driver buffer offered to the host.
    virtual int Buffer(void* data, int size) { return 2; }
    // 7, 8: driver queries without arguments.
    virtual int QueryA() { return 2; }
    virtual int QueryB() { return 2; }
    // 9: the file that holds the named texture, or null when the host has none. The text
    // must stay valid until the next call.
    virtual const char16_t* TexturePath(const char16_t* name) { return nullptr; }
};

}  // namespace fhopen

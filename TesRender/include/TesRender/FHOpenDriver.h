// fhopen::FHOpenDriver: the host's entry to rendering a snapshot.
//
// Static calls on the process-wide fhse::Application. RenderSnapShot composes the reset
// snapshot (drawn first: its background and shapes) with the snapshot (its background,
// when it has one, replaces the reset one; its shapes are drawn on top), applies the
// session's materials and starts the session view's render thread; the host then waits
// with fhse::SessionView::WaitForRender.
#pragma once

#include <QString>
#include <QVariant>

namespace fhse {
class Session;
class SessionView;
}  // namespace fhse

namespace fhopen {

class BaseRenderInfo;
class SnapShot;

// A control value: its type and its value (a number or a text).
struct ControlData {
    int type = 0;
    QVariant value;
};

class FHOpenDriver {
public:
    // Control numbers the stand-in knows.
    static constexpr int kControlQuality = 3;    // kept; the stand-in draws alike at every level
    static constexpr int kControlBuildName = 6;  // read-only: the renderer's build name

    static unsigned AppSetControl(int control, const ControlData& data);
    // 0 and the value, or 1 for a control that has none.
    static unsigned AppGetControl(int control, ControlData* data);
    // Scene units per unit of the host application (always 1 here).
    static double AppGetUnits();
    // Adds a folder searched for textures that neither the manifest nor the callback
    // supplies. 0, or 1 when the folder does not exist.
    static unsigned AppSetTexturePath(const QString& folder);
    static void AppSetRenderInfo(BaseRenderInfo* info);
    // 0 once the render runs; kTesNotReady without a valid session, view, output or
    // populated snapshot; kTesBadDocument for a material the session does not have.
    static unsigned RenderSnapShot(SnapShot* snapshot, SnapShot* reset, fhse::Session* session,
                                   fhse::SessionView* view, double unitsScale = 1.0);
};

}  // namespace fhopen

/*
 * Passes application-wide settings on to fhse::Application and turns snapshots into renders. A
 * render merges an optional reset scene with the snapshot's own, fills in materials from the
 * session, checks that quads have textures and hands the result to the view. The functions return
 * 0 or kTesOk on success, and the first failing step ends a render before the view sees anything.
 */
#include "TesRender/FHOpenDriver.h"

#include <QDir>

#include "TesRender/Application.h"
#include "TesRender/Session.h"
#include "TesRender/SessionView.h"
#include "TesRender/SnapShot.h"
#include "TesRender/Tessaril.h"

namespace fhopen {

unsigned FHOpenDriver::AppSetControl(int control, const ControlData& data) {
    // The build name is fixed in AppGetControl, so setting it is refused.
    if (control == kControlBuildName) return 1;
    fhse::Application::Instance()->SetControl(control, data.value);
    return 0;
}

unsigned FHOpenDriver::AppGetControl(int control, ControlData* data) {
    data->type = control;
    if (control == kControlBuildName) {
        data->value = QStringLiteral("TesRender");
        return 0;
    }
    data->value = fhse::Application::Instance()->Control(control);
    // An invalid value means that the control was never set; data has been overwritten even then.
    return data->value.isValid() ? 0 : 1;
}

double FHOpenDriver::AppGetUnits() {
    return 1.0;
}

unsigned FHOpenDriver::AppSetTexturePath(const QString& folder) {
    if (!QDir(folder).exists()) return 1;
    fhse::Application::Instance()->AddTexturePath(folder);
    return 0;
}

void FHOpenDriver::AppSetRenderInfo(BaseRenderInfo* info) {
    fhse::Application::Instance()->SetRenderInfo(info);
}

namespace {

// Fills each shape's colour and texture from its material where the shape has none.
unsigned ApplyMaterials(const fhse::Session& session, tessaril::Scene* scene) {
    for (tessaril::Shape& s : scene->shapes) {
        // Shapes without a material keep what they have; a named material that the session lacks
        // fails the whole scene.
        if (s.material.isEmpty()) continue;
        const fhse::Material* m = session.FindMaterial(s.material);
        if (!m) {
            tessaril::tes_diagnostic(tessaril::kDiagFailure,
                                     QStringLiteral("Unknown material '%1'").arg(s.material));
            return tessaril::kTesBadDocument;
        }
        // The shape's own colour wins. Setting hasColour marks the material's colour as a real one
        // for later readers.
        if (!s.hasColour && m->hasColour) {
            s.colour = m->colour;
            s.hasColour = true;
        }
        if (s.texture.isEmpty()) s.texture = m->texture;
    }
    return tessaril::kTesOk;
}

}  // namespace

unsigned FHOpenDriver::RenderSnapShot(SnapShot* snapshot, SnapShot* reset, fhse::Session* session,
                                      fhse::SessionView* view, double unitsScale) {
    if (!snapshot || !session || !session->IsValid() || !view) return tessaril::kTesNotReady;
    // Works on a copy, so the merge and the material filling below leave both snapshots unchanged
    // for the next render.
    tessaril::Scene scene = reset ? reset->GetScene() : tessaril::Scene();
    const tessaril::Scene& own = snapshot->GetScene();
    // Width alone decides whether the snapshot brings its own size, and both dimensions are then
    // taken together. Over a 640 by 480 reset, a snapshot of width 0 renders at 640 by 480.
    if (own.width > 0) {
        scene.width = own.width;
        scene.height = own.height;
    }
    if (own.hasBackground) {
        scene.hasBackground = true;
        scene.background = own.background;
    }
    // The reset's shapes stay ahead of the snapshot's own in the list.
    scene.shapes.insert(scene.shapes.end(), own.shapes.begin(), own.shapes.end());
    // Relies on kTesOk being 0: any other code is returned at once.
    if (const unsigned r = ApplyMaterials(*session, &scene)) return r;
    // Must follow ApplyMaterials, since a quad may get its texture only from its material.
    for (const tessaril::Shape& s : scene.shapes) {
        if (s.kind == tessaril::ShapeKind::Quad && s.texture.isEmpty()) {
            tessaril::tes_diagnostic(
                tessaril::kDiagFailure,
                QStringLiteral("A quad's material '%1' has no texture").arg(s.material));
            return tessaril::kTesBadDocument;
        }
    }
    return view->StartRender(scene, unitsScale);
}

}  // namespace fhopen

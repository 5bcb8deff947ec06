// fhse::Session: a render session restored from a session archive.
//
// The archive (see FORMATS.md) names the session's materials and the textures it uses.
// A session owns its manifest and its one session view. Hosts make sessions in memory
// from Base::SEAllocate with placement new, or with plain new; either way `delete`
// returns the memory through SEFree. Restore and look-ups are for one host thread;
// IsValid, the session view's IsRendering/RenderCancel and the manifest may be used from
// any thread.
#pragma once

#include <QHash>
#include <QString>
#include <cstddef>
#include <memory>

#include "TesRender/Entity.h"
#include "TesRender/Manifest.h"
#include "TesRender/Scene.h"

namespace fhse {

class SessionView;

struct Material {
    QString name;
    bool hasColour = false;
    tessaril::Rgba colour;
    QString texture;
};

class Session : public Entity {
public:
    Session();
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // True once an archive was restored.
    bool IsValid() const override;
    // Reads the archive file: 0, or tessaril::kTesBadDocument (Error() says why), after
    // which the session is not valid. flags are accepted as hosts pass them (0).
    unsigned RestoreQRA(const QString& path, int flags);
    // View 0 is the session's one view; any other index gives null.
    SessionView* GetSessionView(int index);
    Manifest* GetManifest();
    const Material* FindMaterial(const QString& name) const;
    QString Name() const;
    QString Error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace fhse

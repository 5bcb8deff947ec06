// fhse::Application: the renderer's process-wide settings.
//
// Holds the render callback object, the folders searched for textures and the driver's
// control values. Thread-safe: the render thread reads what host threads set.
#pragma once

#include <QHash>
#include <QMutex>
#include <QStringList>
#include <QVariant>

namespace fhopen {
class BaseRenderInfo;
}

namespace fhse {

class Application {
public:
    static Application* Instance();

    // The host's callback object, not owned; null withdraws it.
    void SetRenderInfo(fhopen::BaseRenderInfo* info);
    fhopen::BaseRenderInfo* GetRenderInfo() const;

    void AddTexturePath(const QString& folder);
    QStringList TexturePaths() const;
    void ClearTexturePaths();

    void SetControl(int control, const QVariant& value);
    QVariant Control(int control) const;

private:
    Application() = default;
    mutable QMutex lock_;
    fhopen::BaseRenderInfo* renderInfo_ = nullptr;
    QStringList texturePaths_;
    QHash<int, QVariant> controls_;
};

}  // namespace fhse

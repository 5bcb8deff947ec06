/*
 * Holds the settings that the whole process shares: the current render info, the texture folders
 * and the control values. Callers reach the one instance through Instance(), and each accessor
 * takes the same mutex, so calls from several threads do not collide.
 */
#include "TesRender/Application.h"

#include <QMutexLocker>

namespace fhse {

Application* Application::Instance() {
    static Application instance;
    return &instance;
}

void Application::SetRenderInfo(fhopen::BaseRenderInfo* info) {
    QMutexLocker lock(&lock_);
    renderInfo_ = info;
}

// The lock covers the pointer, not the object behind it, which must outlive its use by callers.
fhopen::BaseRenderInfo* Application::GetRenderInfo() const {
    QMutexLocker lock(&lock_);
    return renderInfo_;
}

void Application::AddTexturePath(const QString& folder) {
    QMutexLocker lock(&lock_);
    if (!texturePaths_.contains(folder)) texturePaths_.append(folder);
}

QStringList Application::TexturePaths() const {
    QMutexLocker lock(&lock_);
    return texturePaths_;
}

void Application::ClearTexturePaths() {
    QMutexLocker lock(&lock_);
    texturePaths_.clear();
}

void Application::SetControl(int control, const QVariant& value) {
    QMutexLocker lock(&lock_);
    controls_.insert(control, value);
}

// A control that was never set yields an invalid QVariant.
QVariant Application::Control(int control) const {
    QMutexLocker lock(&lock_);
    return controls_.value(control);
}

}  // namespace fhse

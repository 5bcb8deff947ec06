/*
 * Loads a session archive from XML and holds what a render draws on: materials, a manifest of
 * texture names and a single view. RestoreQRA does the loading and may be called again to replace
 * the materials and name. The view is created with the session and keeps a pointer back to it,
 * through which it reaches the manifest. All state sits behind the Impl pointer, so new fields do
 * not change the size of Session.
 */
#include "TesRender/Session.h"

#include <atomic>

#include "TesRender/SessionView.h"
#include "TesRender/SnapShot.h"
#include "TesRender/Tessaril.h"

namespace fhse {

// Hosts allocate a fixed 64-byte block for a session.
static_assert(sizeof(Session) <= 64, "a session must fit the block hosts allocate");

struct Session::Impl {
    std::atomic<bool> valid{false};  // read by hosts from any thread
    QString name;
    QString error;
    QHash<QString, Material> materials;
    Manifest manifest;
    // Declared last so that it is destroyed first: its destructor joins the render thread, which
    // looks up textures in the manifest.
    std::unique_ptr<SessionView> view;
};

Session::Session() : d_(std::make_unique<Impl>()) {
    d_->view = std::make_unique<SessionView>(this);
}

// Defaulted here, where Impl is a complete type, because unique_ptr needs that to delete it.
Session::~Session() = default;

bool Session::IsValid() const {
    return d_->valid;
}

namespace {

bool ReadMaterial(const QDomElement& e, Material* m, QString* error) {
    m->name = e.attribute(QStringLiteral("name"));
    m->texture = e.attribute(QStringLiteral("texture"));
    if (m->name.isEmpty()) {
        *error = QStringLiteral("a <material> has no name");
        return false;
    }
    const QString colour = e.attribute(QStringLiteral("color"));
    if (colour.isEmpty()) return true;
    if (!tessaril::ParseColour(colour, &m->colour)) {
        *error = QStringLiteral("material '%1' has a bad colour").arg(m->name);
        return false;
    }
    m->hasColour = true;
    return true;
}

}  // namespace

unsigned Session::RestoreQRA(const QString& path, int) {
    // Invalidated first, so every early return leaves the session invalid and without materials.
    d_->valid = false;
    d_->materials.clear();
    d_->error.clear();
    std::unique_ptr<QDomDocument> doc = fhopen::XMLUtils::ReadXmlDocument(path, &d_->error);
    if (!doc) return tessaril::kTesBadDocument;
    const QDomElement root = doc->documentElement();
    if (root.tagName() != QLatin1String("tesarchive")) {
        d_->error = QStringLiteral("%1 is not a session archive").arg(path);
        return tessaril::kTesBadDocument;
    }
    // Collected aside, so the materials read before a bad one do not end up in the session.
    QHash<QString, Material> materials;
    const QDomElement list = root.firstChildElement(QStringLiteral("materials"));
    for (QDomElement e = list.firstChildElement(QStringLiteral("material")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("material"))) {
        Material m;
        if (!ReadMaterial(e, &m, &d_->error)) return tessaril::kTesBadDocument;
        // A repeated name replaces the earlier material.
        materials.insert(m.name, m);
    }
    const QDomElement textures = root.firstChildElement(QStringLiteral("textures"));
    for (QDomElement e = textures.firstChildElement(QStringLiteral("texture")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("texture"))) {
        int index = -1;
        const QString name = e.attribute(QStringLiteral("name"));
        // Add would overwrite the path and flags of a known entry, so only new names are added.
        // Their empty path reads back as null, which sends SessionView::FindTexture on to the
        // search folders. Entries from earlier loads stay.
        if (!name.isEmpty() && d_->manifest.Find(name, &index) != 0)
            d_->manifest.Add(name, QString(), 0);
    }
    d_->name = root.attribute(QStringLiteral("name"));
    d_->materials = std::move(materials);
    // Set after the name and materials are in place, so a thread that sees true does not catch a
    // half-loaded session.
    d_->valid = true;
    return tessaril::kTesOk;
}

SessionView* Session::GetSessionView(int index) {
    return index == 0 ? d_->view.get() : nullptr;
}

Manifest* Session::GetManifest() {
    return &d_->manifest;
}

// The pointer leads into the hash, so it must not be kept across another RestoreQRA. Null means
// there is no such material.
const Material* Session::FindMaterial(const QString& name) const {
    const auto found = d_->materials.constFind(name);
    return found == d_->materials.constEnd() ? nullptr : &found.value();
}

QString Session::Name() const {
    return d_->name;
}

QString Session::Error() const {
    return d_->error;
}

}  // namespace fhse

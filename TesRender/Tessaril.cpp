/*
 * Holds the process-wide core state: the setup flag, root folder, locale and diagnostic sink. The
 * Tessaril methods and the diagnostic functions share one static CoreState and reach it under one
 * mutex, so they can be called from several threads. A diagnostic goes to the sink if one is set
 * and to stderr otherwise.
 */
#include "TesRender/Tessaril.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

namespace tessaril {
namespace {

// Guards the sink and the core's session setup; both are touched rarely.
QMutex& StateLock() {
    static QMutex lock;
    return lock;
}

struct CoreState {
    bool initialised = false;
    QString root;
    QString locale;
    DiagnosticSink sink;
};

CoreState& State() {
    // A function-local static is built on first use, so it is ready even for calls made during
    // static initialisation.
    static CoreState state;
    return state;
}

}  // namespace

const char* tes_version(int which) {
    return which == 0 ? "1" : "TesRender 3.0.1";
}

void tes_diagnostic(int level, const QString& text) {
    DiagnosticSink sink;
    {
        QMutexLocker lock(&StateLock());
        // Copied under the lock and called outside it, because a sink that calls SetDiagnosticSink
        // would otherwise deadlock on this non-recursive mutex. The sink runs on the calling
        // thread, which can be the render thread.
        sink = State().sink;
    }
    if (sink) {
        sink(level, text);
        return;
    }
    std::fprintf(stderr, "[tessaril:%d] %s\n", level, text.toLocal8Bit().constData());
}

void SetDiagnosticSink(DiagnosticSink sink) {
    QMutexLocker lock(&StateLock());
    State().sink = std::move(sink);
}

unsigned Tessaril::Initialise(const QString& root, const char* locale, int, int, int) {
    // Checked before anything is stored, so a bad folder leaves the earlier setup intact. An empty
    // root is accepted.
    if (!root.isEmpty() && !QDir(root).exists()) return kTesBadRootFolder;
    QMutexLocker lock(&StateLock());
    State().initialised = true;
    State().root = root;
    // A null locale is stored as an empty string, since the pointer is not tested again.
    State().locale = QString::fromLocal8Bit(locale ? locale : "");
    return kTesOk;
}

unsigned Tessaril::Reset() {
    QMutexLocker lock(&StateLock());
    // The root folder and the sink keep their values; only the flag and locale are reset.
    State().initialised = false;
    State().locale.clear();
    return kTesOk;
}

QString Tessaril::RootFolder() const {
    QMutexLocker lock(&StateLock());
    return State().root;
}

bool Tessaril::IsInitialised() const {
    QMutexLocker lock(&StateLock());
    return State().initialised;
}

QString Tessaril::Locale() const {
    QMutexLocker lock(&StateLock());
    return State().locale;
}

Tessaril& GetTessaril() {
    static Tessaril core;
    return core;
}

}  // namespace tessaril

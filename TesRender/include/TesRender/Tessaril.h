// The renderer core: version text, diagnostics and the process-wide renderer instance.
//
// The core is a singleton reached through GetTessaril(). It is initialised once per
// render session with a root data folder and a locale, and reset when the session ends.
// All calls are thread-safe; diagnostics may be emitted from the render thread.
#pragma once

#include <QString>
#include <functional>

namespace tessaril {

// Diagnostic levels: 0 progress notes, 1 warnings, 2 failures.
constexpr int kDiagNote = 0;
constexpr int kDiagWarning = 1;
constexpr int kDiagFailure = 2;

// Status codes returned by the renderer libraries (0 is success).
constexpr unsigned kTesOk = 0;
constexpr unsigned kTesBadRootFolder = 0x40000001;
constexpr unsigned kTesBadDocument = 0x40000004;
constexpr unsigned kTesTextureMissing = 0x40000010;
constexpr unsigned kTesBadOutputFormat = 0x40000020;
constexpr unsigned kTesRenderCancelled = 0x40000040;
constexpr unsigned kTesWriteFailed = 0x40000100;
constexpr unsigned kTesNotReady = 0x40000200;

// Build text of the renderer; which = 0 gives the build number used in version texts.
const char* tes_version(int which);

// Sends one diagnostic line to the installed sink (standard error when none is set).
void tes_diagnostic(int level, const QString& text);

// Replaces the diagnostic sink; an empty function restores the default. The sink may be
// called from any thread and must not call tes_diagnostic itself.
using DiagnosticSink = std::function<void(int level, const QString& text)>;
void SetDiagnosticSink(DiagnosticSink sink);

class Tessaril {
public:
    // Operation 0: prepares the core for a session. root is the renderer's data folder
    // (empty = current folder), locale its message language; mode, threads and flags are
    // accepted as the worker passes them (0, 6, 0). Fails with kTesBadRootFolder when a
    // non-empty root folder does not exist.
    unsigned Initialise(const QString& root, const char* locale, int mode, int threads, int flags);
    // Operation 1: forgets the session setup; always succeeds.
    unsigned Reset();
    // Operation 3: the root data folder given at the last successful Initialise.
    QString RootFolder() const;
    bool IsInitialised() const;
    QString Locale() const;

private:
    friend Tessaril& GetTessaril();
    Tessaril() = default;
};

Tessaril& GetTessaril();

}  // namespace tessaril

/*
 * Switches starting at logon on or off for a program in the application's folder, and opens the
 * PDF guides in the current language. The logon entry itself is left to the platform layer. Guide
 * paths are built afresh on each call, so a change of language takes effect at the next opening.
 */
#include "NetWidgets/RunAtLogon.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>

#include "NetWidgets/DesktopOpener.h"
#include "NetWidgets/ProgramIdentity.h"
#include "Platform/StartAtLogon.h"

namespace fhnr {
namespace {

// Drops a trailing ".exe" in any letter case: "Tool.EXE" becomes "Tool", and "Tool" stays as it
// is.
QString ProgramFileName(const QString& executableFileName) {
    static const QString kWindowsSuffix = QStringLiteral(".exe");
    if (executableFileName.endsWith(kWindowsSuffix, Qt::CaseInsensitive))
        return executableFileName.left(executableFileName.size() - kWindowsSuffix.size());
    return executableFileName;
}

// The language code appears twice, as folder and as file name ending: with "fr", the manual is
// help/jhb_help_manual_fr.pdf inside the fr folder.
QString HelpDocumentPath(const QString& baseName) {
    const QString code = CurrentLanguageCode();
    const QString separator = QDir::separator();
    return ProgramFolder() + LANGUAGE_FOLDER + code + separator + QStringLiteral("help") +
           separator + baseName + code + QStringLiteral(".pdf");
}

}  // namespace

bool SetRunAtLogon(bool enable, const QString& valueName, const QString& executableFileName) {
    const QString program = QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                            ProgramFileName(executableFileName);
    const bool done = platform::SetStartAtLogon(enable, valueName, program);
    if (!done) {
        qWarning() << (enable ? "Could not write the start-at-logon entry"
                              : "Could not remove the start-at-logon entry")
                   << valueName;
    }
    return done;
}

bool IsRunAtLogon(const QString& valueName) {
    return platform::IsStartAtLogonSet(valueName);
}

QString HelpManualPath() {
    return HelpDocumentPath(QStringLiteral("jhb_help_manual_"));
}

QString QuickstartGuidePath() {
    return HelpDocumentPath(QStringLiteral("jhb_quickstart_guide_"));
}

void OpenHelpManual(QWidget* parent) {
    OpenWithDesktop(parent, HelpManualPath());
}

void OpenQuickstartGuide(QWidget* parent) {
    OpenWithDesktop(parent, QuickstartGuidePath());
}

}  // namespace fhnr

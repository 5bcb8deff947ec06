// Start-at-logon entries and the help-document openers shared by the console and the agent.
//
// A start-at-logon entry starts a program of the calling program's own folder when the user
// logs on (an XDG autostart file written by the platform layer). The help openers show the
// user manual and the quick-start guide of the current language in the desktop's viewer.
// GUI thread (the help openers use the desktop services).
#pragma once

#include <QString>

class QWidget;

namespace fhnr {

// enable: writes the entry named valueName so that <application folder>/executableFileName
// starts at logon (a Windows ".exe" suffix is dropped: programs here have none); otherwise
// removes it (nothing happens when it is absent). False when the entry could not be written
// or removed; the reason goes to the Qt warning output.
bool SetRunAtLogon(bool enable, const QString& valueName, const QString& executableFileName);
// True when an entry named valueName exists.
bool IsRunAtLogon(const QString& valueName);

// <program folder>/NetData/language/<code>/help/jhb_help_manual_<code>.pdf for the current
// language code, and the same for "jhb_quickstart_guide_".
QString HelpManualPath();
QString QuickstartGuidePath();
// Open them in the desktop's viewer; where there is none, a warning box over parent says so
// (OpenWithDesktop).
void OpenHelpManual(QWidget* parent);
void OpenQuickstartGuide(QWidget* parent);

}  // namespace fhnr

// Start-at-logon entries: the Linux form of a value in the user's Run key. Each entry is an
// XDG autostart file <config>/autostart/<id>.desktop whose Exec line starts one program with
// its arguments, quoted as the Desktop Entry format requires (so paths with blanks, quotes,
// backslashes, '$' or '%' start the right program). One helper for every program.
// Stateless; config is a seam (empty = $XDG_CONFIG_HOME, else ~/.config).
#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// The file of the entry named entryName (the Run value's name), e.g.
// ~/.config/autostart/Tessaril_Network_Rendering_Server.desktop.
QString StartAtLogonPath(const QString& entryName, const QString& configFolder = QString());

// The Exec value for program and arguments, quoted and escaped for a desktop file.
QString DesktopExecLine(const QString& program, const QStringList& arguments = {});

// enable: writes the entry (atomically) so that programPath starts at logon; otherwise removes
// it (nothing happens when it is absent). Returns false when the file could not be written or
// removed.
bool SetStartAtLogon(bool enable, const QString& entryName, const QString& programPath,
                     const QStringList& arguments = {}, const QString& configFolder = QString());

// True when an entry named entryName exists.
bool IsStartAtLogonSet(const QString& entryName, const QString& configFolder = QString());

}  // namespace platform

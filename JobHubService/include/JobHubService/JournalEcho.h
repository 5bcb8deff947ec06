// The journal copy of the service's Qt messages: when systemd runs the service, every Qt
// debug, warning and error message also goes to stderr as one line, marked with the syslog
// priority prefix the journal reads ("<7>" debug, "<6>" info, "<4>" warning, "<3>" critical,
// "<2>" fatal), before the previous message handler (the logger library's file) gets it.
//
// Install once, after the logger library has installed its handler. The handler may be
// called from any thread; each line goes whole through the process's echo of stderr, which
// never waits for the journal (see OutputEcho).
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Installs the copying handler in front of the current one.
void InstallJournalEcho();

// The line written for a message, ending in a newline; line breaks inside become blanks.
QByteArray JournalLine(QtMsgType type, const QString& message);

// The console's command line. Arguments after the program name are read one by one; an
// argument is an option only when it starts with '-' (any number of dashes, letter case
// ignored). "launchserveratstartup" takes the next argument as its value and ignores it;
// "discoveryport" makes the preferences offer the discovery port; "help" or "?" asks for the
// usage text. Everything else is ignored; the unknown options are listed so that the program
// names each one. Stateless.
#pragma once

#include <QString>
#include <QStringList>

struct ConsoleOptions {
    bool discoveryPort = false;
    bool help = false;  // print ConsoleUsageText and end with 0, before any window exists
    QStringList ignored;  // unknown options, as typed (a typo must not pass unnoticed)
};

// arguments: the whole command line, program name first, already converted from the local
// 8-bit encoding.
ConsoleOptions ParseConsoleOptions(const QStringList& arguments);

// The usage text: the program's name and every option, each line ending in a line break.
QString ConsoleUsageText();

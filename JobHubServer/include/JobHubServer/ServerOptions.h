// The desktop server's command line: port, discoveryport, local, log, testing, help / ?.
//
// Option names are compared after lower-casing and removing every leading '-'; arguments that
// do not start with '-' and unknown options are ignored, the unknown options listed in
// `ignored` so that the program can name them; a value is the next argument as given (not
// lower-cased). A port value outside 1..65535 (or no number) is refused with a
// message in `problems` and the default (0 = "not given") stays. Pure function; any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

struct ServerOptions {
    quint16 port = 0;           // 0: take the port from the settings document
    quint16 discoveryPort = 0;  // 0: the user setting "DiscoveryPort", else the library default
    bool local = false;
    QString logFile;  // empty: no log file
    bool testing = false;
    bool help = false;     // "help" or "?": print the usage text and stop
    QStringList problems;  // one message per refused option value
    QStringList ignored;   // unknown options, as typed (a typo must not pass unnoticed)
};

// Parses the program's arguments (the first one, the program path, is ignored like any other
// argument that does not start with '-').
ServerOptions ParseServerOptions(const QStringList& arguments);

// The usage text: the program's name and every option, each line ending in a line break.
QString ServerUsageText();

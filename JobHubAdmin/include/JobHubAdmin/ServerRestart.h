// The arguments the console starts the desktop server with again after a port change: the
// options the running server was started with, so that a server started with --local still
// listens on 127.0.0.1 only and one started with --log keeps its log file, on the new port.
//
// The command line is read as the server reads its own: an argument that starts with '-' is
// an option, named after lower-casing and removing every leading '-'; port, discoveryport and
// log take the next argument as their value. Every port option goes with its value (also one
// left without a value, which the server ignored) and "--port <port>" comes first; every other
// argument stays as it was, in its order, including those the server ignored (it ignores them
// again). Pure function; any thread.
#pragma once

#include <QStringList>
#include <QtGlobal>

// commandLine: the running server's command line, its program first (not part of the result).
QStringList ServerRestartArguments(const QStringList& commandLine, quint16 port);

// How the console starts the desktop server again after a port change: with the options the
// running server was started with, so that a server started with --local still listens on
// 127.0.0.1 only and one started with --log keeps its log file, on the new port; and with the
// environment variables that choose its folders as the running server had them, so that it
// comes back on the same working folder, settings, render bin and single-instance lock.
// Pure functions; any thread.
#pragma once

#include <QProcessEnvironment>
#include <QStringList>
#include <QtGlobal>

// The arguments the server is started with again. The command line is read as the server
// reads its own: an argument that starts with '-' is an option, named after lower-casing and
// removing every leading '-'; port, discoveryport and log take the next argument as their
// value. Every port option goes with its value (also one left without a value, which the
// server ignored) and "--port <port>" comes first; every other argument stays as it was, in
// its order, including those the server ignored (it ignores them again).
// commandLine: the running server's command line, its program first (not part of the result).
QStringList ServerRestartArguments(const QStringList& commandLine, quint16 port);

// The environment variables that choose where the server keeps and finds its files: its
// working folder (JOBHUB_WORKDIR, else XDG_DATA_HOME or HOME), its Qt settings and the render
// bin's default (XDG_CONFIG_HOME, HOME), and its single-instance lock (XDG_RUNTIME_DIR,
// XDG_STATE_HOME, JOBHUB_GUARD_NAME).
QStringList ServerFolderVariables();

// The environment the server is started with again: the console's own, with each of
// ServerFolderVariables() as the running server had it (its value, or absent when it had
// none). Everything else (the display above all) is the console's.
QProcessEnvironment ServerRestartEnvironment(const QProcessEnvironment& console,
                                             const QProcessEnvironment& server);

// Quit signals: a signal such as SIGTERM ends a desktop program through its event loop, so its
// normal teardown runs (windows save their settings, servers shut down in order) and the
// program exits with its usual code instead of being killed by the signal.
//
// SIGHUP (the terminal the program was started from closed) is one of them, except where the
// program was started with SIGHUP ignored (nohup): then it stays ignored, as nohup asks.
//
// The handler only writes the signal number to a self-pipe (async-signal-safe); a socket
// notifier on the thread that installs it reads the pipe and calls quit there. Install once per
// process, on the GUI thread, after the application object exists; owner (normally the
// application) owns the notifier.
#pragma once

#include <functional>
#include <initializer_list>

class QObject;

// False when the pipe or a handler could not be set up (the signals then keep their default
// action). A second call in the same process changes nothing and returns true.
bool InstallQuitSignals(QObject* owner, std::initializer_list<int> signalNumbers,
                        std::function<void()> quit);

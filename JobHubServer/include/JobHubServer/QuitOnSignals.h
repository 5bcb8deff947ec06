// SIGINT and SIGTERM act as the tray menu's "&Quit": the handler only writes to a self-pipe
// (async-signal-safe) and a socket notifier on the GUI thread quits the application there.
// Install once, on the GUI thread, after the application object exists.
#pragma once

class QCoreApplication;

// Returns false when the pipe or the handlers could not be set up.
bool InstallQuitOnSignals(QCoreApplication* app);

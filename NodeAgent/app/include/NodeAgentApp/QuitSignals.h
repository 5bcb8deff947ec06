// SIGINT and SIGTERM end the node agent at the first signal, tray or not.
//
// The handler only writes a byte to a pipe; the returned notifier reads it on the thread that
// installs it (the GUI thread) and ends the event loop with AgentWindow::QuitAgent, after
// which the program's orderly stop runs. Install once, after the application object exists;
// null when the pipe cannot be made (the signals then keep their default action).
#pragma once

#include <QSocketNotifier>
#include <memory>

namespace nodeagent {

std::unique_ptr<QSocketNotifier> InstallQuitSignals();

}  // namespace nodeagent

// SIGINT, SIGTERM and SIGHUP (the terminal it was started from closed; not under nohup) end
// the node agent at the first signal, tray or not: the event loop ends
// through AgentWindow::QuitAgent, after which the program's orderly stop runs. Install once,
// on the GUI thread, after the application object exists; false when the signals could not
// be caught (they then keep their default action).
#pragma once

namespace nodeagent {

bool InstallQuitSignals();

}  // namespace nodeagent

// AgentMain: the node agent program's main body. Creates, in this order, the logger, the
// application, the translations, the window, the agent, the connection thread, the handler and
// the task listener, runs the event loop and tears everything down in reverse. SIGINT,
// SIGTERM and SIGHUP end the event loop like the tray menu's Quit. Returns the process exit
// code: 0 after the event loop and for the usage text.
#pragma once

namespace nodeagent {

int AgentMain(int argc, char** argv);

}  // namespace nodeagent

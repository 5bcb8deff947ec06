// NodeAgent: the render-node agent program (window, tray icon, connection to a render-queue
// server, and the render worker it starts for each task).
#include <cstdlib>

#include "NetUtils/StandardDescriptors.h"
#include "NodeAgentApp/AgentMain.h"

int main(int argc, char* argv[]) {
    // Before anything is opened: the agent's log file must never become its standard output.
    if (!OpenStandardDescriptors("NodeAgent")) return EXIT_FAILURE;
    return nodeagent::AgentMain(argc, argv);
}

// NodeAgent: the render-node agent program (window, tray icon, connection to a render-queue
// server, and the render worker it starts for each task).
#include "NodeAgentApp/AgentMain.h"

int main(int argc, char* argv[]) {
    return nodeagent::AgentMain(argc, argv);
}

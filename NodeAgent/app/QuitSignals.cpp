#include "NodeAgentApp/QuitSignals.h"

#include <QCoreApplication>
#include <csignal>

#include "NetUtils/QuitSignals.h"
#include "NetWidgets/AgentWindow.h"

namespace nodeagent {

bool InstallQuitSignals() {
    // Not quit(): with a tray the window refuses to close and Qt's quit() would give up.
    return ::InstallQuitSignals(QCoreApplication::instance(), {SIGINT, SIGTERM, SIGHUP},
                                &fhnr::AgentWindow::QuitAgent);
}

}  // namespace nodeagent

#include "NodeAgentApp/QuitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include "NetWidgets/AgentWindow.h"

namespace nodeagent {
namespace {

int g_signalPipe[2] = {-1, -1};

void OnQuitSignal(int) {
    const char byte = 1;
    const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    (void)written;
}

}  // namespace

std::unique_ptr<QSocketNotifier> InstallQuitSignals() {
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    auto notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, QCoreApplication::instance(), [] {
        char byte;
        while (::read(g_signalPipe[0], &byte, 1) > 0) {
        }
        // Not quit(): with a tray the window refuses to close and Qt's quit() would give up.
        fhnr::AgentWindow::QuitAgent();
    });
    return notifier;
}

}  // namespace nodeagent

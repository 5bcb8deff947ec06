#include "NetUtils/QuitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace {

int g_signalPipe[2] = {-1, -1};

extern "C" void WriteSignalByte(int signo) {
    const int savedErrno = errno;
    const char byte = char(signo);
    if (::write(g_signalPipe[1], &byte, 1) < 0) {
    }  // a full pipe already holds a pending quit
    errno = savedErrno;
}

// A program started with "nohup" (or by anything else that ignores SIGHUP for it) was asked to
// outlive its terminal: SIGHUP stays ignored for it.
bool KeepsInheritedIgnore(int signo) {
    if (signo != SIGHUP) return false;
    struct sigaction current = {};
    return ::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

bool InstallQuitSignals(QObject* owner, std::initializer_list<int> signalNumbers,
                        std::function<void()> quit) {
    if (g_signalPipe[0] >= 0) return true;
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [quit = std::move(quit)] {
        char buffer[64];
        while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        quit();
    });
    struct sigaction action = {};
    action.sa_handler = WriteSignalByte;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool installed = true;
    for (int signo : signalNumbers) {
        if (KeepsInheritedIgnore(signo)) continue;
        installed = ::sigaction(signo, &action, nullptr) == 0 && installed;
    }
    return installed;
}

// FarmSubmit: submits a sample scene to a render-queue server and collects the pictures.
#include <pthread.h>

#include <QCoreApplication>
#include <QTextStream>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "NetUtils/StandardDescriptors.h"
#include "tools/SubmitOptions.h"
#include "tools/Submitter.h"

int main(int argc, char* argv[]) {
    // Before anything is opened: a picture or scene file must never take the number of a
    // closed standard descriptor.
    if (!OpenStandardDescriptors("FarmSubmit")) return EXIT_FAILURE;
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Fernhollows"));
    QCoreApplication::setApplicationName(QStringLiteral("FarmSubmit"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    farmsubmit::SubmitOptions options;
    QString error;
    const bool parsed = farmsubmit::ParseSubmitOptions(app.arguments().mid(1), &options, &error);
    if (options.help) {
        out << farmsubmit::SubmitUsage();
        return farmsubmit::kExitOk;
    }
    if (!parsed) {
        err << "FarmSubmit: " << error << "\n\n" << farmsubmit::SubmitUsage();
        return farmsubmit::kExitUsage;
    }
    // SIGINT, SIGTERM and SIGHUP are taken by a thread of their own (blocked everywhere else,
    // before any other thread exists), which asks the run to cancel what it submitted.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    farmsubmit::Submitter submitter(options, out);
    static std::mutex runningMutex;
    static farmsubmit::Submitter* running = &submitter;  // null once the run is over
    std::thread([stopSignals] {
        int signal = 0;
        while (sigwait(&stopSignals, &signal) == 0) {
            std::lock_guard<std::mutex> lock(runningMutex);
            if (running) running->Interrupt();
        }
    }).detach();
    const int result = submitter.Run();
    std::lock_guard<std::mutex> lock(runningMutex);
    running = nullptr;
    return result;
}

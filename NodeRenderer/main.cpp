// NodeRenderer: the render worker a node agent starts. It connects back to the agent on
// localhost, renders the tasks the agent forwards and exits with a code that tells the
// agent why it stopped (0 link ended, -1 incompatible, -2 root data missing, -3 no
// connection).
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "NetUtils/StandardDescriptors.h"
#include "NodeRenderer/PrintMessage.h"
#include "NodeRenderer/RunWorker.h"
#include "Platform/ConsoleTitle.h"
#include "TesRender/Tessaril.h"

int main(int argc, char** argv) {
    // Before anything is opened: the --log file must never become the worker's standard output.
    if (!OpenStandardDescriptors("NodeRenderer")) return EXIT_FAILURE;
    platform::SetConsoleTitle(QStringLiteral("Tessaril NodeRenderer"));
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Fernhollows"));
    QCoreApplication::setApplicationName(QStringLiteral("Tessaril NodeRenderer"));

    noderenderer::WorkerSettings settings;
    settings.workspaceFolder = noderenderer::DefaultWorkspaceFolder();
    noderenderer::ParseWorkerOptions(QCoreApplication::arguments(), &settings);
    if (settings.help) {
        std::fputs(noderenderer::WorkerUsageText(), stdout);
        // Only a person at a terminal can press a key; a pipe or a service has none.
        if (isatty(STDIN_FILENO)) {
            std::fputs("\nPress any key to exit...\n", stdout);
            std::fflush(stdout);
            std::getchar();
        }
        std::fflush(stdout);
        return 0;
    }
    noderenderer::SetPrintLogFile(settings.logFile);
    tessaril::SetDiagnosticSink([](int, const QString& text) {
        noderenderer::PrintMessage("%s\n", text.trimmed().toLocal8Bit().constData());
    });
    return noderenderer::RunWorker(settings);
}

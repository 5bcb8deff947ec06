// HelpPdf: the build step that turns the help documents (Markdown) into the PDF files the
// console and the agent open from their Help menus.
//
//   HelpPdf <input.md> <output.pdf>
//
// Runs without a display (offscreen platform). Exit 0 when the PDF was written, 1 on a wrong
// command line, 2 when reading or writing failed (the reason on standard error).
#include <QGuiApplication>
#include <cstdio>

#include "HelpPdfWriter.h"

namespace {
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;

// A build step has no session: Qt's note that XDG_RUNTIME_DIR is unset is noise in the build
// output. Every other message is printed as usual.
void PrintMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg && message.contains(QLatin1String("XDG_RUNTIME_DIR"))) return;
    std::fprintf(stderr, "HelpPdf: %s\n", qPrintable(message));
}
}  // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(PrintMessage);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fputs("Usage: HelpPdf <input.md> <output.pdf>\n", stderr);
        return kExitUsage;
    }
    QString error;
    if (!helpdoc::HelpPdfWriter::Write(arguments.at(1), arguments.at(2), &error)) {
        std::fprintf(stderr, "HelpPdf: %s\n", qPrintable(error));
        return kExitFailed;
    }
    return kExitOk;
}

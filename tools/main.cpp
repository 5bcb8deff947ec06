// FarmSubmit: submits a sample scene to a render-queue server and collects the pictures.
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

#include "tools/SubmitOptions.h"
#include "tools/Submitter.h"

int main(int argc, char* argv[]) {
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
    farmsubmit::Submitter submitter(options, out);
    return submitter.Run();
}

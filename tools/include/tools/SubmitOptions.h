// The command line of FarmSubmit. Options are compared without regard to case after any
// number of leading dashes, as in the farm's other programs; a value option takes the next
// argument as typed.
#pragma once

#include <QString>
#include <QStringList>

namespace farmsubmit {

struct SubmitOptions {
    QString scene;                      // --scene (or the first argument that is no option)
    QString host = QStringLiteral("localhost");  // --host
    unsigned short port = 5125;         // --port
    QString agentType = QStringLiteral("NodeAgent");  // --agent
    QString output;                     // --output (default: <current folder>/<scene name>-results)
    QString owner;                      // --owner (default: the user's login name)
    int timeoutSeconds = 0;             // --timeout: give up after this long (0: wait as long as it takes)
    int connectTimeoutMs = 5000;
    bool keepSession = false;           // --keep: leave the session on the server
    bool help = false;                  // --help, -?
};

// Parses arguments (without the program name). False with *error for a bad command line.
bool ParseSubmitOptions(const QStringList& arguments, SubmitOptions* options, QString* error);

QString SubmitUsage();

}  // namespace farmsubmit

/*
 * Parses the command line into SubmitOptions and holds the usage text. ParseSubmitOptions() goes
 * through the arguments once, left to right, with TakeValue() moving the index past an option's
 * value. The first error stops it with a message, and what was stored before stays in the options.
 * Checks that need the whole line, such as a missing scene, follow the loop.
 */
#include "tools/SubmitOptions.h"

namespace farmsubmit {

namespace {

// Expects *i on the option and leaves it on the value, so the caller's ++i goes on behind both.
// The value is taken as it stands, even with a leading dash: "--owner --keep" sets the owner to
// "--keep".
bool TakeValue(const QStringList& args, int* i, const QString& name, QString* value, QString* error) {
    if (*i + 1 >= args.size()) {
        *error = QStringLiteral("option --%1 needs a value").arg(name);
        return false;
    }
    *value = args[++*i];
    return true;
}

}  // namespace

bool ParseSubmitOptions(const QStringList& args, SubmitOptions* options, QString* error) {
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (!arg.startsWith(u'-')) {
            // A bare argument is the scene folder and is accepted only while none is set. "--scene
            // a b" is refused, whereas in "b --scene a" the later option replaces b.
            if (!options->scene.isEmpty()) {
                *error = QStringLiteral("unexpected argument '%1'").arg(arg);
                return false;
            }
            options->scene = arg;
            continue;
        }
        // Dashes are stripped and case is ignored, so -host, --host and --HOST are the same
        // option. A lone "-" leaves an empty name and ends as an unknown option.
        QString name = arg;
        while (name.startsWith(u'-')) name.remove(0, 1);
        name = name.toLower();
        QString value;
        if (name == u"help" || name == u"?") {
            options->help = true;
        } else if (name == u"keep") {
            options->keepSession = true;
        } else if (name == u"scene" || name == u"host" || name == u"agent" || name == u"output" ||
                   name == u"owner") {
            // The value is fetched once for all five names; the tests below then store it in the
            // one field that matches. A repeated option overwrites its earlier value.
            if (!TakeValue(args, &i, name, &value, error)) return false;
            if (name == u"scene") options->scene = value;
            if (name == u"host") options->host = value;
            if (name == u"agent") options->agentType = value;
            if (name == u"output") options->output = value;
            if (name == u"owner") options->owner = value;
        } else if (name == u"port") {
            if (!TakeValue(args, &i, name, &value, error)) return false;
            bool ok = false;
            const int port = value.toInt(&ok);
            // The range is checked while the number is still an int. Cast first, 70000 would wrap
            // to 4464 and pass as a valid port.
            if (!ok || port < 1 || port > 65535) {
                *error = QStringLiteral("port '%1' is outside 1..65535").arg(value);
                return false;
            }
            options->port = static_cast<unsigned short>(port);
        } else if (name == u"timeout") {
            if (!TakeValue(args, &i, name, &value, error)) return false;
            bool ok = false;
            const int seconds = value.toInt(&ok);
            // Zero is allowed and means no limit, as Submitter::Follow() sets a deadline only for
            // values above 0.
            if (!ok || seconds < 0) {
                *error = QStringLiteral("time-out '%1' is not a number of seconds").arg(value);
                return false;
            }
            options->timeoutSeconds = seconds;
        } else {
            *error = QStringLiteral("unknown option '%1'").arg(arg);
            return false;
        }
    }
    // Asking for help needs no scene, so "--help" alone parses successfully.
    if (!options->help && options->scene.isEmpty()) {
        *error = QStringLiteral("no scene folder given");
        return false;
    }
    // Reached with an explicit empty value such as --agent "". The type is sent with each task for
    // the scheduler to match.
    if (options->agentType.isEmpty()) {
        *error = QStringLiteral("the agent type must not be empty");
        return false;
    }
    return true;
}

// Defaults and exit codes are written out here as plain text. Whoever changes one in the code must
// change it here as well.
QString SubmitUsage() {
    return QStringLiteral(
        "Usage: FarmSubmit [options] <scene folder>\n"
        "Submits a scene to a render-queue server: one session with the scene's archive and\n"
        "resources, one task per snapshot document; shows each task's progress and fetches\n"
        "every result into the output folder.\n"
        "\n"
        "  --scene <folder>    scene folder; it must hold session.xml (the session archive),\n"
        "                      reset.xml (the reset snapshot drawn under every frame),\n"
        "                      frames/*.xml (one snapshot document per task) and, in\n"
        "                      textures/ or resources/, every texture session.xml names;\n"
        "                      a folder lacking one is refused before anything is sent\n"
        "  --host <host>       server host (default localhost)\n"
        "  --port <port>       server port (default 5125)\n"
        "  --agent <type>      agent type the tasks need (default NodeAgent)\n"
        "  --output <folder>   where results are written (default ./<scene>-results)\n"
        "  --owner <name>      owner shown for the session, as user@domain:computer\n"
        "                      (default: your login name and this computer)\n"
        "  --timeout <s>       give up after this many seconds (default 0: no limit)\n"
        "  --keep              leave the session on the server afterwards\n"
        "  --help, -?          this text\n"
        "\n"
        "Exit status: 0 every task completed and its results were saved; 1 bad command line;\n"
        "2 no connection; 3 the server refused the protocol version; 4 the scene cannot be\n"
        "read or the output folder written; 5 a task failed or was cancelled, or a result is\n"
        "missing; 6 the connection was lost; 7 time-out; 8 interrupted (SIGINT, SIGTERM or\n"
        "SIGHUP: the unfinished tasks are cancelled and the session removed).\n");
}

}  // namespace farmsubmit

// WorkerOptions: the command line the node agent gives its render worker.
//
// The agent's own command line passes every option it does not know through to the worker.
// Only the options the worker itself understands may reach it: --root, --workspace,
// --locale and --log with the value that follows each, and --hangtest alone. Everything else
// (unknown options, words that are not the value of a kept option, a value option with no
// value after it) is dropped, and each dropped argument is reported so the caller can log it.
// Option names match after any number of leading dashes and without regard to letter case,
// and are passed on as "--" and the lower-case name; values keep their letter case.
#pragma once

#include <QString>
#include <QStringList>

namespace fhnr {

// The pass-through list reduced to the worker's own options; dropped arguments are appended
// to *dropped when it is given.
QStringList FilterWorkerOptions(const QStringList& passThrough, QStringList* dropped = nullptr);

// The argument FilterWorkerOptions dropped and why, in words for the user: "--hots: not an
// option of the agent or of its worker (--root, ...)", "--root: it needs a value", "'host':
// not the value of a worker option".
QString WhyNotPassedToWorker(const QString& argument);

// The worker's argument list (without the program itself): "--host" "localhost" "--port"
// <port> "--local", then the pass-through options as FilterWorkerOptions keeps them. The list
// goes to the worker as separate arguments; no shell ever sees it.
QStringList BuildWorkerArguments(quint16 port, const QStringList& passThrough);

// One line for the console showing the program and its arguments, each argument that
// contains a blank or a quote shown in double quotes.
QString WorkerCommandLineText(const QString& program, const QStringList& arguments);

}  // namespace fhnr

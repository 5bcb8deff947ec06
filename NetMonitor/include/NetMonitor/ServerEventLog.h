// The console's log category for per-event lines ("fhnr.console.events").
//
// A farm sends tens of events per task; one log line (or several) for each of them made the
// console's own log grow by megabytes per run. Those lines go to this category, whose debug
// output is off unless switched on with the Qt logging rules, for example
//   QT_LOGGING_RULES="fhnr.console.events.debug=true"
// Connection changes, warnings and errors stay in the default category and are always logged.
#pragma once

#include <QLoggingCategory>

namespace fhnr {

Q_DECLARE_LOGGING_CATEGORY(lcServerEvents)

}  // namespace fhnr

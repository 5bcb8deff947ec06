// The program version shown in the server's banner and the console's About box.
#pragma once

#include <QString>

// Major and minor number joined by a point ("2.0"); with withBuild the build component
// follows after another point ("2.0.00000"). Thread-safe.
QString VersionString(bool withBuild = false);

#include "TestSupport.h"

#include <QFileInfo>

namespace testsupport {

QString ProgramsFolder() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath(); }

}  // namespace testsupport

// Opening local files and folders with the desktop's own programs (the PDF viewer for the help
// documents, the file manager for the server's logs folder).
//
// The desktop services answer false when this desktop has no program for a request (no
// xdg-open, no known desktop environment, a platform without desktop services); the request
// then used to vanish with one line in a log file. OpenWithDesktop tells the user instead, in
// a warning box that names the file or folder. GUI thread only.
#pragma once

#include <QString>
#include <functional>

class QUrl;
class QWidget;

namespace fhnr {

// Opens path (a file or a folder) with the desktop's program for it. When none can be found, a
// warning box over parent, titled ApplicationName(), names the path and says that no program
// to open it was found; false then.
bool OpenWithDesktop(QWidget* parent, const QString& path);

// Where the requests go instead of QDesktopServices::openUrl (tests); an empty function
// restores the desktop services.
void SetUrlOpener(std::function<bool(const QUrl&)> opener);

}  // namespace fhnr

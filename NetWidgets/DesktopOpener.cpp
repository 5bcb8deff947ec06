/*
 * Opens a local file with the program the desktop associates with it, and tells the user when that
 * fails. The open goes through a replaceable function held in a static, so a caller can intercept
 * it.
 */
#include "NetWidgets/DesktopOpener.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QUrl>

#include "NetWidgets/ProgramIdentity.h"

namespace fhnr {
namespace {

std::function<bool(const QUrl&)>& UrlOpener() {
    static std::function<bool(const QUrl&)> opener;
    return opener;
}

bool OpenUrl(const QUrl& url) {
    const std::function<bool(const QUrl&)>& opener = UrlOpener();
    // An empty function means no replacement is set, so passing an empty one to SetUrlOpener
    // restores the desktop service.
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

}  // namespace

bool OpenWithDesktop(QWidget* parent, const QString& path) {
    if (OpenUrl(QUrl::fromLocalFile(path))) return true;
    const QString shown = QDir::toNativeSeparators(path);
    qWarning().noquote() << "No program to open" << shown;
    QMessageBox::warning(parent, ApplicationName(),
                         QCoreApplication::translate(
                             "fhnr::DesktopOpener", "No program was found on this computer to open \"%1\".")
                             .arg(shown),
                         QMessageBox::Ok);
    // False comes back only after the user has closed the warning box.
    return false;
}

void SetUrlOpener(std::function<bool(const QUrl&)> opener) {
    UrlOpener() = std::move(opener);
}

}  // namespace fhnr

#include "QtLogger/QtLogger.h"

#include <pwd.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <cstdio>

#include "NetUtils/Folders.h"
#include "NetUtils/LogFiles.h"

namespace fh {

namespace {

const char* LevelName(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return "debug";
        case QtInfoMsg:
            return "info";
        case QtWarningMsg:
            return "warning";
        case QtCriticalMsg:
            return "critical";
        case QtFatalMsg:
            return "fatal";
    }
    return "debug";
}

QString ResolveFolder(const QString& folder) {
    // Backslashes are folder separators in the Windows spelling callers may still pass.
    const QString cleaned = QString(folder).replace(u'\\', u'/').toLower();
    if (folder.isEmpty() || cleaned == u"c:/temp" || cleaned == u"c:/temp/")
        return QDir::tempPath();
    return folder;
}

constexpr qint64 kMsPerSecond = 1000;

// The home folder of the account this process runs as: $HOME when it names one, else the
// account's own (a service may start without HOME).
QString HomeFolder() {
    const QString home = qEnvironmentVariable("HOME");
    if (QDir::isAbsolutePath(home)) return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QFile::decodeName(found->pw_dir);
    return QDir::rootPath();
}

// Where a log goes when its own folder is not safe: the user's state folder (as the XDG rules
// name it), which nobody else may change.
QString SafeFolder() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(base)) base = HomeFolder() + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QStringLiteral("/Fernhollows"));
}

// The log file fileName in the safe folder; *path names it.
FileResult OpenInSafeFolder(const QString& fileName, int* fd, QString* path) {
    FolderHandle folder;
    const FileResult made = OpenOwnFolder(SafeFolder(), FolderOthers::MayNotWrite, true, &folder);
    if (!made) return made;
    *path = folder.PathOf(fileName);
    return OpenLogFileIn(folder, fileName, fd);
}

QString ComposeLine(const QString& stamp, QtMsgType type, const QString& message) {
    QString text = message;
    text.replace(u'\r', u' ').replace(u'\n', u' ');
    return stamp + QStringLiteral(" [") + QLatin1String(LevelName(type)) + QStringLiteral("] ") +
           text;
}

}  // namespace

QtLogger& QtLogger::Instance() {
    static QtLogger logger;
    return logger;
}

void QtLogger::Initialise(const QString& name) {
    Initialise(QString(), name);
}

void QtLogger::Initialise(const QString& folder, const QString& name) {
    // The name comes from the program itself, but keep it a plain file name all the same.
    QString base = name.isEmpty() ? QStringLiteral("QtLogger") : name;
    base.replace(u'/', u'_').replace(u'\\', u'_');
    const QString fileName = base + QStringLiteral(".log");
    QString path = QDir(ResolveFolder(folder)).filePath(fileName);
    QString notice;
    int fd = -1;
    const FileResult opened = OpenLogFile(path, true, &fd);
    if (!opened) {
        QString elsewhere;
        const FileResult moved = OpenInSafeFolder(fileName, &fd, &elsewhere);
        if (moved) {
            notice = QStringLiteral("QtLogger: %1 is kept in %2 instead: %3")
                         .arg(fileName, elsewhere, opened.error);
            path = elsewhere;
        } else {
            notice = QStringLiteral(
                         "QtLogger: messages go to the standard error: %1; nor can "
                         "it be kept elsewhere: %2")
                         .arg(opened.error, moved.error);
        }
    }
    if (!notice.isEmpty()) std::fprintf(stderr, "%s\n", qPrintable(notice));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_.isOpen()) file_.close();
        filePath_ = path;
        if (fd >= 0 && !file_.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                                   QFileDevice::AutoCloseHandle)) {
            ::close(fd);
        }
        if (file_.isOpen() && !notice.isEmpty()) {
            file_.write((ComposeLine(StampLocked(QDateTime::currentMSecsSinceEpoch()), QtWarningMsg,
                                     notice) +
                         u'\n')
                            .toUtf8());
            file_.flush();
        }
        if (installed_) return;
        installed_ = true;
    }
    previous_ = qInstallMessageHandler(&QtLogger::Handler);
}

QString QtLogger::FilePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filePath_;
}

void QtLogger::Shutdown() {
    bool wasInstalled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasInstalled = installed_;
        installed_ = false;
        file_.close();
    }
    if (wasInstalled) qInstallMessageHandler(previous_);
}

QString QtLogger::FormatLine(QtMsgType type, const QString& message, const QDateTime& when) {
    return ComposeLine(when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")), type, message);
}

QString QtLogger::StampLocked(qint64 msecsSinceEpoch) {
    // The local date and time of a second are looked up once (the time zone look-up reads the
    // zone file's state each time); the milliseconds are added to it.
    const qint64 second = msecsSinceEpoch / kMsPerSecond;
    if (second != stampSecond_) {
        stampSecond_ = second;
        stampPrefix_ = QDateTime::fromMSecsSinceEpoch(second * kMsPerSecond)
                           .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss."));
    }
    return stampPrefix_ +
           QStringLiteral("%1").arg(msecsSinceEpoch % kMsPerSecond, 3, 10, QLatin1Char('0'));
}

void QtLogger::Handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    Instance().Write(type, message);
}

void QtLogger::Write(QtMsgType type, const QString& message) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard<std::mutex> lock(mutex_);
    const QByteArray line = (ComposeLine(StampLocked(now), type, message) + u'\n').toUtf8();
    if (file_.isOpen()) {
        file_.write(line);
        file_.flush();
    } else {
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    }
    if (type == QtFatalMsg) std::abort();
}

}  // namespace fh

#include "QtLogger/QtLogger.h"

#include <QDateTime>
#include <QDir>
#include <cstdio>

namespace fh {

namespace {

const char* LevelName(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return "debug";
        case QtInfoMsg: return "info";
        case QtWarningMsg: return "warning";
        case QtCriticalMsg: return "critical";
        case QtFatalMsg: return "fatal";
    }
    return "debug";
}

QString ResolveFolder(const QString& folder) {
    // Backslashes are folder separators in the Windows spelling callers may still pass.
    const QString cleaned = QString(folder).replace(u'\\', u'/').toLower();
    if (folder.isEmpty() || cleaned == u"c:/temp" || cleaned == u"c:/temp/") return QDir::tempPath();
    return folder;
}

constexpr qint64 kMsPerSecond = 1000;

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

void QtLogger::Initialise(const QString& name) { Initialise(QString(), name); }

void QtLogger::Initialise(const QString& folder, const QString& name) {
    const QString dir = ResolveFolder(folder);
    QDir().mkpath(dir);
    // The name comes from the program itself, but keep it a plain file name all the same.
    QString base = name.isEmpty() ? QStringLiteral("QtLogger") : name;
    base.replace(u'/', u'_').replace(u'\\', u'_');
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_.isOpen()) file_.close();
        file_.setFileName(QDir(dir).filePath(base + QStringLiteral(".log")));
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            std::fprintf(stderr, "QtLogger: cannot open %s for writing\n",
                         qPrintable(file_.fileName()));
        }
        if (installed_) return;
        installed_ = true;
    }
    previous_ = qInstallMessageHandler(&QtLogger::Handler);
}

QString QtLogger::FilePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_.fileName();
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

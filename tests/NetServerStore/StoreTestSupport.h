// Helpers shared by the store tests: a server log captured in a temporary folder.
#pragma once

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "NetServer/ServerLog.h"

// Installs a global server log writing into its own temporary folder (no echo) for the life
// of the object, and gives back what was written.
class CapturedLog {
public:
    CapturedLog() : log_(new ServerLog(dir_.path())) {
        log_->SetEcho(nullptr);
        previous_ = SetGlobalServerLog(log_);
    }
    ~CapturedLog() {
        SetGlobalServerLog(previous_);
        delete log_;
    }
    // What the log holds once the records queued before the call are written.
    QString Text() const {
        log_->Flush();
        QFile file(log_->FilePathFor(QDate::currentDate()));
        if (!file.open(QIODevice::ReadOnly)) return QString();
        return QString::fromUtf8(file.readAll());
    }
    // Record lines at the given level ("LM_ERROR") that contain the text.
    int Count(const QString& level, const QString& text) const {
        int n = 0;
        for (const QString& line : Text().split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral(", ") + level + QStringLiteral(", ")) &&
                line.contains(text))
                ++n;
        }
        return n;
    }

private:
    QTemporaryDir dir_;
    ServerLog* log_;
    ServerLog* previous_ = nullptr;
};

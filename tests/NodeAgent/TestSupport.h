// Helpers shared by the node agent's tests: waiting for a condition with a deadline, the
// fake worker's log file, and a per-test temporary folder.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Generous on purpose: a loaded two-core machine running the suite in parallel can stall a
// thread for seconds, and a wait whose condition comes early ends at once.
constexpr int kDefaultWaitMs = 30000;

// Polls the condition until it holds or the deadline passes; returns its last value.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kDefaultWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The first line of the file that starts with prefix, waiting for it to appear.
inline QString WaitForLine(const QString& path, const QString& prefix,
                           int timeoutMs = kDefaultWaitMs) {
    QString found;
    WaitFor(
        [&] {
            for (const QString& line : ReadLines(path)) {
                if (line.startsWith(prefix)) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

// The folder the test programs are built into (the fake worker lives there too).
QString ProgramsFolder();

}  // namespace testsupport

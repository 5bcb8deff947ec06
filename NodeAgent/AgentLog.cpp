/*
 * Formats log lines and sends each to stdout, to Qt's debug output and, when one is set, to a
 * window's WriteToLog. The Print overloads only format; PrintText copies the window, batcher and
 * colour under the instance's lock and delivers after releasing it. A second lock guards the
 * single instance.
 */
#include "NodeAgent/AgentLog.h"

#include <QDebug>
#include <QMetaObject>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "NetUtils/EventBatcher.h"

const QColor LOG_COLOUR_NORMAL(Qt::black);
const QColor LOG_COLOUR_SUCCESS(Qt::darkGreen);
const QColor LOG_COLOUR_WARNING(Qt::darkYellow);
const QColor LOG_COLOUR_ERROR(Qt::red);

namespace {

// The instance and the lock that guards creating and releasing it.
QMutex g_instanceMutex;
AgentLog* g_instance = nullptr;

constexpr std::size_t kFirstBufferSize = 256;

QString FormatNarrow(const char* format, va_list args) {
    std::vector<char> buffer(kFirstBufferSize + 1);
    for (;;) {
        // Formatting uses up a va_list, so each round works on a fresh copy.
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n < 0) return QString::fromUtf8(format);
        // n leaves out the terminator: a 300-byte text fails at 257 and fits after one doubling to
        // 514.
        if (static_cast<std::size_t>(n) < buffer.size()) return QString::fromUtf8(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

QString FormatWide(const wchar_t* format, va_list args) {
    // vswprintf reports -1 both for a bad format and for a buffer that is too small, so
    // the buffer grows up to a bound and a format that never fits is shown unformatted.
    constexpr std::size_t kMaxBufferSize = 1u << 20;
    std::vector<wchar_t> buffer(kFirstBufferSize + 1);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n >= 0) return QString::fromWCharArray(buffer.data(), n);
        // Doubling from 257 first passes the bound at 1052672, so a format gets 13 tries.
        if (buffer.size() >= kMaxBufferSize) return QString::fromWCharArray(format);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

AgentLog* AgentLog::Instance() {
    QMutexLocker lock(&g_instanceMutex);
    if (!g_instance) g_instance = new AgentLog();
    return g_instance;
}

// Pointers obtained earlier from Instance() are invalid afterwards; a later call makes a new
// instance.
void AgentLog::Release() {
    QMutexLocker lock(&g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

void AgentLog::SetWindow(QObject* window, fhnr::EventBatcher* events) {
    QMutexLocker lock(&mutex_);
    window_ = window;
    events_ = window ? events : nullptr;
}

void AgentLog::SetColour(const QColor& colour) {
    QMutexLocker lock(&mutex_);
    colour_ = colour;
}

QColor AgentLog::Colour() const {
    QMutexLocker lock(&mutex_);
    return colour_;
}

void AgentLog::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const QString text = FormatNarrow(format, args);
    va_end(args);
    PrintText(text);
}

void AgentLog::Print(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const QString text = FormatWide(format, args);
    va_end(args);
    PrintText(text);
}

void AgentLog::PrintText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<std::size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    qDebug().noquote() << text;

    QPointer<QObject> window;
    fhnr::EventBatcher* events = nullptr;
    QColor colour;
    {
        // WriteToLog may run inside this call, so the lock is held for the copying only; a window
        // that logs or sets the colour in turn would otherwise deadlock.
        QMutexLocker lock(&mutex_);
        window = window_;
        events = events_;
        colour = colour_;
    }
    if (!window) return;
    // Without a batcher Qt decides by thread: on the window's own thread the call runs at once,
    // from another it is queued.
    if (!events) {
        QMetaObject::invokeMethod(window.data(), "WriteToLog", Qt::AutoConnection,
                                  Q_ARG(QString, text), Q_ARG(QColor, colour));
        return;
    }
    // Runs on the GUI thread, where the window lives (a QPointer is read there only).
    events->Post([window, text, colour] {
        if (window)
            QMetaObject::invokeMethod(window.data(), "WriteToLog", Qt::DirectConnection,
                                      Q_ARG(QString, text), Q_ARG(QColor, colour));
    });
}

// PrintText takes its copy of the colour before it returns, so the reset does not recolour a line
// still queued. The colour ends at normal, not at the one set before.
void AgentLog::PrintColoured(const QColor& colour, const QString& text) {
    SetColour(colour);
    PrintText(text);
    SetColour(LOG_COLOUR_NORMAL);
}

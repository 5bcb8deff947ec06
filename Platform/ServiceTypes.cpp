/*
 * Writes a service status as "key=value" lines and reads it back. One table of keys and member
 * pointers drives both directions, so a field added there is written and parsed alike; the process
 * id is handled apart because its type differs. Parsing fills a local copy and hands it over only
 * when a state within range was read.
 */
#include "Platform/ServiceTypes.h"

#include <QList>

namespace platform {
namespace {

struct Field {
    const char* key;
    uint32_t ServiceStatus::*member;
};

const Field kFields[] = {
    {"type", &ServiceStatus::serviceType},
    {"state", &ServiceStatus::currentState},
    {"controls", &ServiceStatus::controlsAccepted},
    {"exitcode", &ServiceStatus::win32ExitCode},
    {"specificexitcode", &ServiceStatus::serviceSpecificExitCode},
    {"checkpoint", &ServiceStatus::checkPoint},
    {"waithint", &ServiceStatus::waitHint},
};

}  // namespace

QByteArray FormatServiceStatus(const ServiceStatus& status) {
    QByteArray text;
    for (const Field& field : kFields) {
        text += field.key;
        text += '=';
        text += QByteArray::number(status.*field.member);
        text += '\n';
    }
    text += "pid=" + QByteArray::number(qlonglong(status.processId)) + '\n';
    return text;
}

bool ParseServiceStatus(const QByteArray& text, ServiceStatus* status) {
    ServiceStatus parsed;
    bool haveState = false;
    for (const QByteArray& rawLine : text.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        const int eq = line.indexOf('=');
        // Skips lines with no "=" or no key, such as the empty piece after the final newline.
        if (eq <= 0) continue;
        const QByteArray key = line.left(eq);
        const QByteArray value = line.mid(eq + 1);
        bool ok = false;
        if (key == "pid") {
            const qlonglong pid = value.toLongLong(&ok);
            if (ok && pid >= 0) parsed.processId = pid_t(pid);
            continue;
        }
        for (const Field& field : kFields) {
            if (key != field.key) continue;
            const uint32_t number = value.toUInt(&ok);
            // An unreadable number leaves the field as it was; "state=x" alone never sets
            // haveState, so the parse fails.
            if (!ok) break;
            parsed.*field.member = number;
            if (field.member == &ServiceStatus::currentState) haveState = true;
        }
    }
    // On failure the caller's status stays untouched.
    if (!haveState || parsed.currentState < SERVICE_STOPPED || parsed.currentState > SERVICE_PAUSED)
        return false;
    *status = parsed;
    return true;
}

}  // namespace platform

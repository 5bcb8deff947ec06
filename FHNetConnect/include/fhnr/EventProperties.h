// EventProperties: the named values that come with one server event or details answer.
//
// The connection library fills one of these per event and hands it to the
// Connection::ServerMonitor override by reference; the receiver reads each value by key with
// the typed getters. A getter returns true when the key was present with a value of its type
// and leaves *out untouched otherwise, so callers set their default first. A value object:
// not shared between threads by the library (each callback gets its own).
//
// Keys the library sets, by event (absent keys are simply not set):
//   TaskCreated       "Session" (Uuid), "Description" (text)
//   TaskDestroyed     "Session" (Uuid)
//   TaskAssigned      "Session", "Agent" (text), "StartTime" (text)
//   TaskStarted       "Session", "ResultsExpected" (UInt)
//   TaskProgress      "Session", "Progress" (Float)
//   TaskResultReady   "Session", "ResultNumber" (UInt)
//   TaskComplete      "Session", "RenderTime" (UInt, ms)
//   TaskWarning       "Session", "WarningLevel" (UInt)
//   TaskFailed        "Session", "ErrorCode" (UInt), "ErrorMessage" (text)
//   TaskCancelled     "Session"
//   TaskPaused        "Paused" (UInt: 1 paused, 0 resumed or back in the queue)
//   TaskOrderSwapped  "Task2" (Uuid)
//   Task details      "Session", "Description", "Progress", "Status" (text), "StartTime",
//                     "Agent" (only when the record names one), "RenderTime", "WarningLevel",
//                     "ErrorCode", "ErrorMessage"
//   AgentAssigned     "Session" (Uuid)
//   AgentStatusChanged "Enabled" (Bool)
//   Agent details     "Type" (text), "Name" (text), "Session", "Task" (Uuid), "Enabled" (Bool)
//   SessionCreated / session details  "Description" (text: the session's name)
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

#include "fhnr/Uuid.h"

namespace fhnr {

class EventProperties {
public:
    bool GetBool(const QString& key, bool* out) const;
    bool GetUuid(const QString& key, Uuid* out) const;
    bool GetFloat(const QString& key, float* out) const;
    bool GetUInt(const QString& key, unsigned* out) const;
    bool GetString(const QString& key, QString* out) const;

    void SetBool(const QString& key, bool value);
    void SetUuid(const QString& key, const Uuid& value);
    void SetFloat(const QString& key, float value);
    void SetUInt(const QString& key, unsigned value);
    void SetString(const QString& key, const QString& value);

    bool Contains(const QString& key) const { return values_.contains(key); }
    int Count() const { return static_cast<int>(values_.size()); }

private:
    enum class Type { Bool, Id, Float, UInt, Text };
    struct Value {
        Type type;
        QVariant value;
        Uuid id;
    };
    const Value* Find(const QString& key, Type type) const;

    QHash<QString, Value> values_;
};

}  // namespace fhnr

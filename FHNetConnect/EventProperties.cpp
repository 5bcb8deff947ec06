/*
 * Keeps named values in one map, each stored with a type tag, and hands a value back only to the
 * getter of that same type. The setters replace whatever the key held, so a key has one type at a
 * time: after SetUInt and then SetBool on one key, GetUInt fails and GetBool succeeds. Ids sit in
 * a field of their own, the other types in a QVariant.
 */
#include "fhnr/EventProperties.h"

namespace fhnr {

// Returns null for a missing key and for one stored under another type, so callers can't tell the
// two apart. Nothing is converted, and the getters leave *out untouched on false, which lets a
// caller preset a default.
const EventProperties::Value* EventProperties::Find(const QString& key, Type type) const {
    auto it = values_.constFind(key);
    if (it == values_.constEnd() || it->type != type) return nullptr;
    return &*it;
}

bool EventProperties::GetBool(const QString& key, bool* out) const {
    const Value* v = Find(key, Type::Bool);
    if (!v) return false;
    *out = v->value.toBool();
    return true;
}

bool EventProperties::GetUuid(const QString& key, Uuid* out) const {
    const Value* v = Find(key, Type::Id);
    if (!v) return false;
    *out = v->id;
    return true;
}

bool EventProperties::GetFloat(const QString& key, float* out) const {
    const Value* v = Find(key, Type::Float);
    if (!v) return false;
    *out = v->value.toFloat();
    return true;
}

bool EventProperties::GetUInt(const QString& key, unsigned* out) const {
    const Value* v = Find(key, Type::UInt);
    if (!v) return false;
    *out = v->value.toUInt();
    return true;
}

bool EventProperties::GetString(const QString& key, QString* out) const {
    const Value* v = Find(key, Type::Text);
    if (!v) return false;
    *out = v->value.toString();
    return true;
}

void EventProperties::SetBool(const QString& key, bool value) {
    values_.insert(key, Value{Type::Bool, QVariant(value), Uuid()});
}
void EventProperties::SetUuid(const QString& key, const Uuid& value) {
    values_.insert(key, Value{Type::Id, QVariant(), value});
}
void EventProperties::SetFloat(const QString& key, float value) {
    values_.insert(key, Value{Type::Float, QVariant(value), Uuid()});
}
void EventProperties::SetUInt(const QString& key, unsigned value) {
    values_.insert(key, Value{Type::UInt, QVariant(value), Uuid()});
}
void EventProperties::SetString(const QString& key, const QString& value) {
    values_.insert(key, Value{Type::Text, QVariant(value), Uuid()});
}

}  // namespace fhnr

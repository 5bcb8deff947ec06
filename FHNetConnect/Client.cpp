/*
 * Joins three texts with '|' after turning each '|' inside them into '/', so exactly two
 * separators remain: "a|b", "c", "d" gives "a/b|c|d".
 */
#include "fhnr/Client.h"

namespace fhnr {

namespace {

QString Field(QString text) { return text.replace(u'|', u'/'); }

}  // namespace

QString SessionName(const QString& program, const QString& owner, const QString& title) {
    return Field(program) + u'|' + Field(owner) + u'|' + Field(title);
}

QString TaskDescription(const QString& kind, const QString& description, const QString& destination) {
    return Field(kind) + u'|' + Field(description) + u'|' + Field(destination);
}

}  // namespace fhnr

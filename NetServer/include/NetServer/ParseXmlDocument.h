// ParseXmlDocument: the bytes of one of the server's small XML documents (settings, resource
// lists) parsed into a DOM, with where and why parsing failed in words for the log.
// Header only: the console compiles the settings document's code without the server library.
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QString>

// False, with the line, column and reason in *error, when the bytes are no well-formed XML.
inline bool ParseXmlDocument(const QByteArray& bytes, QDomDocument* document, QString* error) {
    QString message;
    int line = 0;
    int column = 0;
    if (document->setContent(bytes, true, &message, &line, &column)) return true;
    *error = QStringLiteral("line %1, column %2: %3").arg(line).arg(column).arg(message);
    return false;
}

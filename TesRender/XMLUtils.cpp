/*
 * Reads a file into a DOM document, returning null on failure with the reason in *error if the
 * caller passed one.
 */
#include "TesRender/XMLUtils.h"

#include <QFile>

namespace fhopen {

std::unique_ptr<QDomDocument> XMLUtils::ReadXmlDocument(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    auto doc = std::make_unique<QDomDocument>();
    QString message;
    int line = 0;
    // The whole file is parsed here, so the document no longer needs it when the QFile closes on
    // return.
    if (!doc->setContent(&file, &message, &line)) {
        if (error)
            *error = QStringLiteral("%1 is not XML (line %2: %3)").arg(path).arg(line).arg(message);
        return nullptr;
    }
    return doc;
}

}  // namespace fhopen

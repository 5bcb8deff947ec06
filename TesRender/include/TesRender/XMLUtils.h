// fhopen::XMLUtils: reading the renderer's XML files. Stateless; any thread.
#pragma once

#include <QDomDocument>
#include <QString>
#include <memory>

namespace fhopen {

class XMLUtils {
public:
    // The parsed document, or null when the file cannot be read or is not XML.
    static std::unique_ptr<QDomDocument> ReadXmlDocument(const QString& path,
                                                         QString* error = nullptr);
};

}  // namespace fhopen

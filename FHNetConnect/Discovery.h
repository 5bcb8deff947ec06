// The discovery exchange shared by ServerRegister and ServerBrowser: one UDP query datagram,
// one answer datagram. Both are short ASCII/UTF-8 texts:
//   query   "FHNR-DISCOVER 1"
//   answer  "FHNR-SERVER 1 {tcp port} {host name}"
#pragma once

#include <QByteArray>
#include <QString>

namespace fhnr {

QByteArray DiscoveryQuery();
bool IsDiscoveryQuery(const char* data, std::size_t size);
QByteArray DiscoveryAnswer(unsigned short serverPort, const QString& hostName);
// False for anything that is not a well-formed answer (port 1..65535, a non-empty name).
bool ParseDiscoveryAnswer(const char* data, std::size_t size, unsigned short* serverPort,
                          QString* hostName);

}  // namespace fhnr

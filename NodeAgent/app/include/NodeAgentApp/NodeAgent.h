// NodeAgent: the concrete node agent. NetworkAgent does all the work; this class only names
// the agent to its server with its data type, "NodeAgent:" and the version text, by which the
// server matches tasks to agents (the type before ':' and the version after it).
#pragma once

#include <QString>
#include <QStringList>

#include "NodeAgent/NetworkAgent.h"

namespace nodeagent {

// "3.0." + the renderer's build number + "-" + the render driver's build name, at most
// kVersionTextLimit characters. Any thread.
QString AgentVersionText();
constexpr int kVersionTextLimit = 256;

}  // namespace nodeagent

class NodeAgent : public NetworkAgent {
    Q_OBJECT
public:
    NodeAgent(const QString& workerExecutable, const QStringList& passThrough,
              QObject* parent = nullptr);
    ~NodeAgent() override;

    // "NodeAgent:" + AgentVersionText(), at most kVersionTextLimit characters.
    QString GetDataType() override;
};

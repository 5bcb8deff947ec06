/*
 * Builds the text the agent identifies itself with; GetDataType puts "NodeAgent:" before the
 * version text.
 */
#include "NodeAgentApp/NodeAgent.h"

#include "TesRender/FHOpenDriver.h"
#include "TesRender/Tessaril.h"

namespace nodeagent {

QString AgentVersionText() {
    fhopen::ControlData build;
    build.type = fhopen::FHOpenDriver::kControlBuildName;
    build.value = 1;
    QString driverText;
    // If the driver gives no build name, the text simply ends after the dash, as in "3.0.x-".
    if (fhopen::FHOpenDriver::AppGetControl(fhopen::FHOpenDriver::kControlBuildName, &build) == 0)
        driverText = build.value.toString();
    const QString text = QStringLiteral("%1.%2.%3-").arg(3).arg(0).arg(QString::fromUtf8(tessaril::tes_version(0))) +
                         driverText;
    return text.left(kVersionTextLimit);
}

}  // namespace nodeagent

NodeAgent::NodeAgent(const QString& workerExecutable, const QStringList& passThrough,
                     QObject* parent)
    : NetworkAgent(workerExecutable, passThrough, parent) {}

NodeAgent::~NodeAgent() = default;

QString NodeAgent::GetDataType() {
    // Cut a second time because the prefix adds ten characters to a text that may already fill the
    // limit.
    return (QStringLiteral("NodeAgent:") + nodeagent::AgentVersionText()).left(nodeagent::kVersionTextLimit);
}

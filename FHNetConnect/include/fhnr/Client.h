// The client side of the farm, as a client application (or the submitter) uses it:
//
//   Connection* c = Connection::GetConnection(host, port, &error, timeoutMs);
//   auto session = c->CreateSession(SessionName(program, owner, title));
//   session->SetSessionData(type, archive);  session->SetResourceData(name, bytes);
//   ServerTask task = session->CreateTask(TaskDescription(kind, title, destination));
//   task.SetTaskData("fhd::snapshot", document);  task.Execute(agentType);
//   ... Monitor callbacks (ServerSession::SetMonitor) report progress and results ...
//   task.FetchResult(index, &bytes);  session->Destroy();
//
// The texts the console reads back: a session's name and a task's description are both three
// fields joined by '|' (the console takes field 1 of a session as its owner, field 1 of a task
// as its description and field 2 as its destination file).
#pragma once

#include <QString>

#include "fhnr/Connection.h"
#include "fhnr/Monitor.h"
#include "fhnr/ServerSession.h"
#include "fhnr/ServerTask.h"

namespace fhnr {

// "{program}|{owner}|{title}". '|' inside a field would shift the console's fields, so it is
// replaced by '/'.
QString SessionName(const QString& program, const QString& owner, const QString& title);
// "{kind}|{description}|{destination}", with the same replacement.
QString TaskDescription(const QString& kind, const QString& description, const QString& destination);

}  // namespace fhnr

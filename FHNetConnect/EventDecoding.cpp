// The event table: which server packet becomes which ServerMonitor call with which keys.
// The keys are those the console's event receiver reads; see EventProperties.h.
#include "EventDecoding.h"

#include "TaskRecord.h"
#include "fhnr/Connection.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace fhnr {

namespace {

// Common start of the calls that report a change to one task. The id is passed separately from the
// header because list packets name many tasks under one header.
ServerEventCall TaskCall(const PacketHeader& h, const Uuid& task, unsigned type) {
    ServerEventCall call;
    call.kind = ServerEventCall::Task;
    call.id = task;
    call.sessionID = h.sessionID;
    call.type = type;
    // The sessionID field is filled either way, but the property is left out for a null id, so a
    // reader of the properties sees no session rather than a null one.
    if (!h.sessionID.isNull()) call.properties.SetUuid(QStringLiteral("Session"), h.sessionID);
    return call;
}

// Agents are keyed by address text, so id and sessionID stay as constructed; a caller that knows a
// session has to add it as a property.
ServerEventCall AgentCall(const QString& address, unsigned type) {
    ServerEventCall call;
    call.kind = ServerEventCall::Agent;
    call.address = address;
    call.type = type;
    return call;
}

// Splits "{left}|{right}" at the last '|'; without one, right stays empty.
void SplitAtLastBar(const QString& text, QString* left, QString* right) {
    // Searching from the end keeps earlier bars in the left part: "a|b|c" gives "a|b" and "c".
    const qsizetype bar = text.lastIndexOf(u'|');
    if (bar < 0) {
        *left = text;
        right->clear();
        return;
    }
    *left = text.left(bar);
    *right = text.mid(bar + 1);
}

bool DecodeAgentDetails(const Packet& p, const QString& text, std::vector<ServerEventCall>* calls) {
    // {agent data type}@{peer name}@{address text}: the data type has no '@' of its own and
    // the address text never has one, so the peer name keeps any '@' it holds.
    const qsizetype first = text.indexOf(u'@');
    // With "T@a@b@X", first is 1 and last is 5, so the type is "T", the name is the three
    // characters "a@b" and the address is "X".
    const qsizetype last = text.lastIndexOf(u'@');
    ServerEventCall call;
    call.kind = ServerEventCall::AgentDetails;
    // Without any '@' the whole text is the address, and the Type and Name properties are not set
    // at all.
    if (first < 0) {
        call.address = text;
    } else {
        // A single '@' makes first and last equal: "T@X" has a type and an address, and Name is
        // set to an empty string.
        call.properties.SetString(QStringLiteral("Type"), text.left(first));
        call.properties.SetString(QStringLiteral("Name"),
                                  first == last ? QString() : text.mid(first + 1, last - first - 1));
        call.address = text.mid(last + 1);
    }
    // Both ids are set without a null check, unlike in TaskCall, so these two keys are set for
    // every agent details packet.
    call.properties.SetUuid(QStringLiteral("Session"), p.header.sessionID);
    call.properties.SetUuid(QStringLiteral("Task"), p.header.taskID);
    call.properties.SetBool(QStringLiteral("Enabled"), p.header.parameter != 0);
    calls->push_back(std::move(call));
    return true;
}

void DecodeSessionDetails(const Packet& p, const QString& text, std::vector<ServerEventCall>* calls) {
    // {session name}|{session id text}: the name may hold '|' itself, so only a last field
    // that is the id text is taken off.
    ServerEventCall call;
    call.kind = ServerEventCall::SessionDetails;
    call.id = p.header.sessionID;
    QString name, idText;
    // The split is provisional: only the id check below decides whether the part after the last
    // bar really was an id.
    SplitAtLastBar(text, &name, &idText);
    const Uuid named = Uuid::fromString(idText);
    // In "Scene|4" the last field is no id, so the description goes back to the full text instead
    // of losing "|4".
    if (named.isNull()) {
        name = text;
    } else if (call.id.isNull()) {
        // The header's id takes precedence; the one in the text only fills in when the header has
        // none. In both cases the id text is dropped from the description.
        call.id = named;
    }
    call.properties.SetString(QStringLiteral("Description"), name);
    calls->push_back(std::move(call));
}

void DecodeTaskList(const Packet& p, unsigned type, std::vector<ServerEventCall>* calls) {
    std::vector<Uuid> ids;
    DecodeList(p.payload, &ids);
    // One packet becomes one call per listed task, all with the header's session, so receivers
    // need no separate handling for bulk changes. A list without ids appends nothing.
    for (const Uuid& id : ids) calls->push_back(TaskCall(p.header, id, type));
}

}  // namespace

bool IsTaskListTerminator(const EventProperties& details) {
    QString description;
    details.GetString(QStringLiteral("Description"), &description);
    // The whole description has to match, so a task whose description merely contains the marker
    // text is not taken for the end of a list.
    return description == QLatin1String(kTaskListTerminator);
}

// Works in two passes: the first switch turns away codes that are not events, the second builds
// the calls once the payload has been checked. Calls are appended and the vector is never cleared
// here, so a caller that reuses it must empty it first. NotEvent and Malformed leave it untouched.
DecodeResult DecodeServerEvent(const Packet& p, std::vector<ServerEventCall>* calls) {
    const std::uint32_t code = p.header.messageID;
    switch (code) {
        case EVENT_AGENT_CONNECTED: case EVENT_AGENT_DISCONNECTED: case EVENT_AGENT_ASSIGNED:
        case EVENT_AGENT_ENABLED: case EVENT_AGENT_DISABLED: case INFO_AGENT_DETAILS:
        case EVENT_SESSION_CREATED: case EVENT_SESSION_DESTROYED: case INFO_SESSION_DETAILS:
        case EVENT_TASK_CREATED: case EVENT_TASK_DESTROYED: case EVENT_TASKS_DESTROYED:
        case STATUS_TASK_ASSIGNED: case STATUS_TASK_STARTED: case STATUS_TASK_PROGRESS:
        case STATUS_TASK_RESULTREADY: case STATUS_TASK_COMPLETED: case EVENT_TASK_WARNING:
        case EVENT_TASK_FAILED: case EVENT_TASK_CANCELLED: case EVENT_TASKS_CANCELLED:
        case STATUS_TASK_PAUSED: case EVENT_TASK_ORDERSWAPPED: case INFO_TASK_DETAILS:
        case STATUS_TASK_RESULTSINFO: case STATUS_TASK_RESULT:
            break;
        // A new event code has to be added to both switches. Missing here, its packets are
        // reported as NotEvent; missing in the second switch, they return Calls with nothing
        // appended.
        default:
            return DecodeResult::NotEvent;
    }
    // This single check is why the results of the decode functions further down are not looked at.
    // It comes after the first switch, so a packet that is no event is never reported as
    // Malformed.
    if (!PayloadFitsForm(code, p.payload)) return DecodeResult::Malformed;

    const PacketHeader& h = p.header;
    QString text;
    const PayloadForm form = FormOf(code);
    // Text is decoded once for all cases and stays empty for codes of another form. A case below
    // that reads text therefore depends on FormOf giving Text for its code.
    if (form == PayloadForm::Text) DecodeText(p.payload, &text);
    std::uint32_t value = 0;
    // Likewise, value stays 0 unless the form is Value; the cases for completed, warning and
    // paused tasks rely on it.
    if (form == PayloadForm::Value) DecodeValue(p.payload, &value);

    switch (code) {
        case EVENT_AGENT_CONNECTED:
            calls->push_back(AgentCall(text, AgentConnected));
            break;
        case EVENT_AGENT_DISCONNECTED:
            calls->push_back(AgentCall(text, AgentDisconnected));
            break;
        case EVENT_AGENT_ASSIGNED: {
            ServerEventCall call = AgentCall(text, AgentAssigned);
            // AgentCall does not fill sessionID, so the assigned session travels only as this
            // property.
            call.properties.SetUuid(QStringLiteral("Session"), h.sessionID);
            calls->push_back(std::move(call));
            break;
        }
        case EVENT_AGENT_ENABLED:
        case EVENT_AGENT_DISABLED: {
            ServerEventCall call = AgentCall(text, AgentStatusChanged);
            // Both codes give the same call type, and this flag alone tells them apart.
            call.properties.SetBool(QStringLiteral("Enabled"), code == EVENT_AGENT_ENABLED);
            calls->push_back(std::move(call));
            break;
        }
        case INFO_AGENT_DETAILS:
            DecodeAgentDetails(p, text, calls);
            break;
        case EVENT_SESSION_CREATED: {
            ServerEventCall call;
            call.kind = ServerEventCall::Session;
            // In session calls the session is the subject and goes into id; sessionID, which task
            // calls use for the owning session, is left alone.
            call.id = h.sessionID;
            call.type = SessionCreated;
            call.properties.SetString(QStringLiteral("Description"), text);
            calls->push_back(std::move(call));
            break;
        }
        case EVENT_SESSION_DESTROYED: {
            ServerEventCall call;
            call.kind = ServerEventCall::Session;
            call.id = h.sessionID;
            call.type = SessionDestroyed;
            calls->push_back(std::move(call));
            break;
        }
        case INFO_SESSION_DETAILS:
            DecodeSessionDetails(p, text, calls);
            break;
        case EVENT_TASK_CREATED: {
            ServerEventCall call = TaskCall(h, h.taskID, TaskCreated);
            call.properties.SetString(QStringLiteral("Description"), text);
            calls->push_back(std::move(call));
            break;
        }
        case EVENT_TASK_DESTROYED:
            calls->push_back(TaskCall(h, h.taskID, TaskDestroyed));
            break;
        case EVENT_TASKS_DESTROYED:
            DecodeTaskList(p, TaskDestroyed, calls);
            break;
        case STATUS_TASK_ASSIGNED: {
            if (text.isEmpty()) {
                // The task went back to the queue: shown as released, not as assigned.
                ServerEventCall call = TaskCall(h, h.taskID, TaskPaused);
                // An ordinary pause packet yields the same call type, with Paused taken from its
                // payload. The requeued flag is what marks this call as a release.
                call.properties.SetUInt(QStringLiteral("Paused"), 0);
                call.requeued = true;
                calls->push_back(std::move(call));
                break;
            }
            ServerEventCall call = TaskCall(h, h.taskID, TaskAssigned);
            QString agent, start;
            // "nodeA|12:30" gives the agent "nodeA" and the start time "12:30". Without a bar the
            // whole text is the agent and StartTime is set to an empty string.
            SplitAtLastBar(text, &agent, &start);
            call.properties.SetString(QStringLiteral("Agent"), agent);
            call.properties.SetString(QStringLiteral("StartTime"), start);
            calls->push_back(std::move(call));
            break;
        }
        case STATUS_TASK_STARTED: {
            ServerEventCall call = TaskCall(h, h.taskID, TaskStarted);
            // The expected count comes from the header's parameter, not from the payload.
            call.properties.SetUInt(QStringLiteral("ResultsExpected"), h.parameter);
            calls->push_back(std::move(call));
            break;
        }
        case STATUS_TASK_PROGRESS: {
            float progress = 0;
            // Progress is a float, which the shared value above does not cover, so it is decoded
            // here.
            DecodeFloat(p.payload, &progress);
            ServerEventCall call = TaskCall(h, h.taskID, TaskProgress);
            call.properties.SetFloat(QStringLiteral("Progress"), progress);
            calls->push_back(std::move(call));
            break;
        }
        case STATUS_TASK_RESULTREADY: {
            ServerEventCall call = TaskCall(h, h.taskID, TaskResultReady);
            call.properties.SetUInt(QStringLiteral("ResultNumber"), h.parameter);
            calls->push_back(std::move(call));
            break;
        }
        case STATUS_TASK_COMPLETED: {
            ServerEventCall call = TaskCall(h, h.taskID, TaskComplete);
            call.properties.SetUInt(QStringLiteral("RenderTime"), value);
            calls->push_back(std::move(call));
            break;
        }
        case EVENT_TASK_WARNING: {
            ServerEventCall call = TaskCall(h, h.taskID, TaskWarning);
            call.properties.SetUInt(QStringLiteral("WarningLevel"), value);
            calls->push_back(std::move(call));
            break;
        }
        case EVENT_TASK_FAILED: {
            // {message}|{error code in decimal}; the message may hold '|'.
            ServerEventCall call = TaskCall(h, h.taskID, TaskFailed);
            QString message, codeText;
            SplitAtLastBar(text, &message, &codeText);
            bool ok = false;
            const qlonglong errorCode = codeText.toLongLong(&ok);
            // The range spans both the signed and the unsigned 32-bit reading of a code. "Disk
            // full|-5" passes and is stored as 4294967291, the same 32 bits as -5.
            if (ok && errorCode >= -2147483648LL && errorCode <= 4294967295LL) {
                call.properties.SetUInt(QStringLiteral("ErrorCode"),
                                        static_cast<std::uint32_t>(errorCode));
            } else {
                // The last field was no usable code, so it belongs to the message: "a|b" is
                // reported whole, and the ErrorCode property is left out.
                message = text;
            }
            call.properties.SetString(QStringLiteral("ErrorMessage"), message);
            calls->push_back(std::move(call));
            break;
        }
        case EVENT_TASK_CANCELLED:
            calls->push_back(TaskCall(h, h.taskID, TaskCancelled));
            break;
        case EVENT_TASKS_CANCELLED:
            DecodeTaskList(p, TaskCancelled, calls);
            break;
        case STATUS_TASK_PAUSED: {
            ServerEventCall call = TaskCall(h, h.taskID, TaskPaused);
            call.properties.SetUInt(QStringLiteral("Paused"), value);
            calls->push_back(std::move(call));
            break;
        }
        case EVENT_TASK_ORDERSWAPPED: {
            Uuid other;
            // The header names the first task of the swap and the payload the second.
            DecodeIdentifier(p.payload, &other);
            ServerEventCall call = TaskCall(h, h.taskID, TaskOrderSwapped);
            call.properties.SetUuid(QStringLiteral("Task2"), other);
            calls->push_back(std::move(call));
            break;
        }
        case INFO_TASK_DETAILS: {
            ServerEventCall call;
            call.kind = ServerEventCall::TaskDetails;
            call.id = h.taskID;
            call.sessionID = h.sessionID;
            // Set even when the id is null, unlike in TaskCall. The other details come from the
            // record text, which TaskRecordToProperties adds to the same property set.
            call.properties.SetUuid(QStringLiteral("Session"), h.sessionID);
            TaskRecordToProperties(text, &call.properties);
            calls->push_back(std::move(call));
            break;
        }
        case STATUS_TASK_RESULTSINFO: {
            ServerEventCall call;
            call.kind = ServerEventCall::ResultsInfo;
            call.id = h.taskID;
            call.sessionID = h.sessionID;
            // The text is handed on as received; splitting it up is left to the receiver.
            call.text = text;
            calls->push_back(std::move(call));
            break;
        }
        case STATUS_TASK_RESULT: {
            ServerEventCall call;
            call.kind = ServerEventCall::TaskResult;
            call.id = h.taskID;
            call.sessionID = h.sessionID;
            // The parameter says which of the task's results this is, and the payload bytes are
            // passed on without being interpreted.
            call.number = h.parameter;
            call.data = p.payload;
            calls->push_back(std::move(call));
            break;
        }
        default:
            break;
    }
    // Calls means the packet was a well-formed event, not that something was appended: a list
    // packet that names no task also ends here.
    return DecodeResult::Calls;
}

}  // namespace fhnr

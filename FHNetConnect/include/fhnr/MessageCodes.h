// The message codes of every link (server and its peers, node agent and its worker) and
// the monitor subscription flags.
//
// FHNR_MESSAGE_TABLE is the one table of every code: its name, its value on the wire and the
// form of its payload. The MessageCode enumeration, MessageName and FormOf (Payload.h) are
// all made from it, so a code cannot have a value without a name or a form.
#pragma once

#include <cstdint>

namespace fhnr {

constexpr std::uint32_t PACKET_VERSION = 0x010B0001;

// What a payload holds; see Payload.h for the layout of each form.
enum class PayloadForm {
    None,        // no payload
    Text,        // characters (with a terminating NUL when sent) fill the payload
    Counted,     // u32 count, count characters, binary data to the end
    Resource,    // u32 count (no NUL), the name, the resource bytes
    Error,       // u32 count, count characters, u32 error code (none at all: "", 0)
    Value,       // one u32
    Float,       // one IEEE 754 single
    Identifier,  // one 16-byte id
    List,        // 16-byte ids back to back
    Bytes,       // opaque bytes
    Unknown,     // a code no side uses: its payload is skipped
};

// X(name, value, payload form) for every code.
#define FHNR_MESSAGE_TABLE(X) \
    /* Connection messages. */ \
    X(CLIENT_CONNECT, 1, Text) \
    X(CLIENT_CONNECT_ACCEPTED, 2, None) \
    X(CLIENT_CONNECT_REFUSED, 3, None) \
    X(CLIENT_DISCONNECT, 4, None) \
    X(CLIENT_DISCONNECT_ACK, 5, None) \
    X(AGENT_REGISTER, 6, Text) \
    X(SERVER_TERMINATE, 8, None) \
    X(SERVER_HOSTAPPCONNECTION, 9, None) \
 \
    /* Agent and worker reports. */ \
    X(AGENT_STATUS_AVAILABLE, 0x10000001, None) \
    X(AGENT_STATUS_WORKING, 0x10000002, None) \
    X(AGENT_STATUS_TASKSTARTED, 0x10000003, None) \
    X(AGENT_STATUS_TASKPROGRESS, 0x10000004, Float) \
    X(AGENT_STATUS_TASKCOMPLETED, 0x10000005, None) \
    X(AGENT_STATUS_TASKERROR, 0x10000006, Error) \
    X(AGENT_STATUS_TASKRESULT, 0x10000007, Bytes) \
    X(AGENT_STATUS_REQUESTRESOURCE, 0x10000008, Text) \
    X(AGENT_STATUS_TASKWARNING, 0x10000009, Value) \
    X(AGENT_STATUS_TASKRETURNED, 0x1000000A, None) \
    X(AGENT_STATUS_TASKCANCELLED, 0x10000010, None) \
 \
    /* Commands to agents (and from the node agent to its worker). */ \
    X(AGENT_CMD_SETSESSIONDATA, 0x20000003, Counted) \
    X(AGENT_CMD_EXECUTETASK, 0x20000004, Counted) \
    X(AGENT_CMD_TASKCOMPLETEDACK, 0x20000006, None) \
    X(AGENT_CMD_SETRESOURCEDATA, 0x20000007, Resource) \
    X(AGENT_CMD_CANCELTASK, 0x20000009, None) \
 \
    /* Client commands. */ \
    X(CLIENT_CMD_CREATESESSION, 0x40000001, Text) \
    X(CLIENT_CMD_DESTROYSESSION, 0x40000002, None) \
    X(CLIENT_CMD_SETSESSIONDATA, 0x40000003, Counted) \
    X(CLIENT_CMD_SETRESOURCEDATA, 0x40000004, Counted) \
    X(CLIENT_CMD_CREATETASK, 0x40000005, Text) \
    X(CLIENT_CMD_DESTROYTASK, 0x40000006, None) \
    X(CLIENT_CMD_SETTASKDATA, 0x40000007, Counted) \
    X(CLIENT_CMD_EXECUTETASK, 0x40000008, Text) \
    X(CLIENT_CMD_REQTASKRESULT, 0x40000009, None) \
    X(CLIENT_CMD_REQSESSIONRESULTS, 0x4000000A, None) \
    X(CLIENT_CMD_REQSESSIONTASKS, 0x4000000B, None) \
    X(CLIENT_CMD_PAUSETASK, 0x4000000D, Value) \
    X(CLIENT_CMD_SWAPTASKS, 0x4000000E, Identifier) \
    X(CLIENT_CMD_DESTROYTASKS, 0x4000000F, List) \
    X(CLIENT_CMD_CANCELTASK, 0x40000010, None) \
    X(CLIENT_CMD_CANCELTASKS, 0x40000011, List) \
    X(CLIENT_CMD_REQAGENTLIST, 0x41000000, None) \
    X(CLIENT_CMD_REQTASKLIST, 0x41000001, None) \
    X(CLIENT_CMD_REQSESSIONLIST, 0x41000002, None) \
    X(CLIENT_CMD_STRING, 0x42000000, Text) \
    X(CLIENT_MONITOR_SETFLAGS, 0x60000001, Value) \
    X(CLIENT_MONITOR_CLEARFLAGS, 0x60000002, Value) \
 \
    /* Notifications and replies. */ \
    X(STATUS_TASK_STARTED, 0x50000001, None) \
    X(STATUS_TASK_COMPLETED, 0x50000002, Value) \
    X(STATUS_TASK_RESULTREADY, 0x50000003, None) \
    X(STATUS_TASK_RESULT, 0x50000004, Bytes) \
    X(STATUS_TASK_PROGRESS, 0x50000005, Float) \
    X(STATUS_TASK_RESULTSINFO, 0x50000006, Text) \
    X(STATUS_TASK_ASSIGNED, 0x50000007, Text) \
    X(STATUS_SESSION_DATATYPE, 0x50000008, Text) \
    X(STATUS_TASK_PAUSED, 0x50000009, Value) \
    X(EVENT_AGENT_CONNECTED, 0x51000001, Text) \
    X(EVENT_AGENT_DISCONNECTED, 0x51000002, Text) \
    X(EVENT_SESSION_CREATED, 0x51000003, Text) \
    X(EVENT_SESSION_DESTROYED, 0x51000004, None) \
    X(EVENT_TASK_CREATED, 0x51000005, Text) \
    X(EVENT_TASK_DESTROYED, 0x51000006, None) \
    X(EVENT_TASK_FAILED, 0x51000007, Text) \
    X(EVENT_AGENT_ASSIGNED, 0x51000008, Text) \
    X(EVENT_AGENT_ENABLED, 0x5100000A, Text) \
    X(EVENT_AGENT_DISABLED, 0x5100000B, Text) \
    X(EVENT_TASK_ORDERSWAPPED, 0x5100000D, Identifier) \
    X(EVENT_TASK_WARNING, 0x5100000E, Value) \
    X(EVENT_TASKS_DESTROYED, 0x5100000F, List) \
    X(EVENT_TASK_CANCELLED, 0x51000010, None) \
    X(EVENT_TASKS_CANCELLED, 0x51000011, List) \
    X(INFO_AGENT_DETAILS, 0x52000000, Text) \
    X(INFO_SESSION_DETAILS, 0x52000001, Text) \
    X(INFO_TASK_DETAILS, 0x52000002, Text) \
    X(INFO_AGENT_NUMBERS, 0x52000004, Value) \
    X(INFO_CONNECTION_FLUSH, 0x52000007, None)

enum MessageCode : std::uint32_t {
#define FHNR_MESSAGE_ENUM(name, value, form) name = value,
    FHNR_MESSAGE_TABLE(FHNR_MESSAGE_ENUM)
#undef FHNR_MESSAGE_ENUM
};

// One row of the table.
struct MessageInfo {
    std::uint32_t code;
    const char* name;
    PayloadForm form;
};

// Every row of the table, in its order (for tests and tools that list the protocol).
const MessageInfo* MessageTableBegin();
const MessageInfo* MessageTableEnd();

// Monitor subscription flags (the value of CLIENT_MONITOR_SETFLAGS / _CLEARFLAGS).
constexpr std::uint32_t MONITOR_FLAG_TASK = 0x1;
constexpr std::uint32_t MONITOR_FLAG_SERVER = 0x2;

// Broadcast masks: task notifications reach either flag, server notifications only SERVER.
constexpr std::uint32_t kTaskNotificationMask = 3;
constexpr std::uint32_t kServerNotificationMask = 2;

// The parameter of INFO_CONNECTION_FLUSH (the answer to the text command "ConnectionFlush",
// which has no payload): kFlushStored when everything the connection sent before the flush
// is on the server's disk; kFlushNotStored when something of it could not be stored (a full
// disk, an I/O error) and may be lost in a crash. Each answer covers what the connection sent
// since its previous flush (and the queue documents, which the server keeps retrying).
// Servers before this value always sent 0.
constexpr std::uint32_t kFlushStored = 0;
constexpr std::uint32_t kFlushNotStored = 1;

// The name of a code ("CLIENT_CONNECT"), or "UNKNOWN" for codes no side uses.
const char* MessageName(std::uint32_t code);

}  // namespace fhnr

// The message codes of every link (server and its peers, node agent and its worker) and
// the monitor subscription flags. What each code carries is fixed by PayloadForm().
#pragma once

#include <cstdint>

namespace fhnr {

constexpr std::uint32_t PACKET_VERSION = 0x010B0001;

enum MessageCode : std::uint32_t {
    // Connection messages.
    CLIENT_CONNECT = 1,
    CLIENT_CONNECT_ACCEPTED = 2,
    CLIENT_CONNECT_REFUSED = 3,
    CLIENT_DISCONNECT = 4,
    CLIENT_DISCONNECT_ACK = 5,
    AGENT_REGISTER = 6,
    SERVER_TERMINATE = 8,
    SERVER_HOSTAPPCONNECTION = 9,

    // Agent and worker reports.
    AGENT_STATUS_AVAILABLE = 0x10000001,
    AGENT_STATUS_WORKING = 0x10000002,
    AGENT_STATUS_TASKSTARTED = 0x10000003,
    AGENT_STATUS_TASKPROGRESS = 0x10000004,
    AGENT_STATUS_TASKCOMPLETED = 0x10000005,
    AGENT_STATUS_TASKERROR = 0x10000006,
    AGENT_STATUS_TASKRESULT = 0x10000007,
    AGENT_STATUS_REQUESTRESOURCE = 0x10000008,
    AGENT_STATUS_TASKWARNING = 0x10000009,
    AGENT_STATUS_TASKRETURNED = 0x1000000A,
    AGENT_STATUS_TASKCANCELLED = 0x10000010,

    // Commands to agents (and from the node agent to its worker).
    AGENT_CMD_SETSESSIONDATA = 0x20000003,
    AGENT_CMD_EXECUTETASK = 0x20000004,
    AGENT_CMD_TASKCOMPLETEDACK = 0x20000006,
    AGENT_CMD_SETRESOURCEDATA = 0x20000007,
    AGENT_CMD_CANCELTASK = 0x20000009,

    // Client commands.
    CLIENT_CMD_CREATESESSION = 0x40000001,
    CLIENT_CMD_DESTROYSESSION = 0x40000002,
    CLIENT_CMD_SETSESSIONDATA = 0x40000003,
    CLIENT_CMD_SETRESOURCEDATA = 0x40000004,
    CLIENT_CMD_CREATETASK = 0x40000005,
    CLIENT_CMD_DESTROYTASK = 0x40000006,
    CLIENT_CMD_SETTASKDATA = 0x40000007,
    CLIENT_CMD_EXECUTETASK = 0x40000008,
    CLIENT_CMD_REQTASKRESULT = 0x40000009,
    CLIENT_CMD_REQSESSIONRESULTS = 0x4000000A,
    CLIENT_CMD_REQSESSIONTASKS = 0x4000000B,
    CLIENT_CMD_PAUSETASK = 0x4000000D,
    CLIENT_CMD_SWAPTASKS = 0x4000000E,
    CLIENT_CMD_DESTROYTASKS = 0x4000000F,
    CLIENT_CMD_CANCELTASK = 0x40000010,
    CLIENT_CMD_CANCELTASKS = 0x40000011,
    CLIENT_CMD_REQAGENTLIST = 0x41000000,
    CLIENT_CMD_REQTASKLIST = 0x41000001,
    CLIENT_CMD_REQSESSIONLIST = 0x41000002,
    CLIENT_CMD_STRING = 0x42000000,
    CLIENT_MONITOR_SETFLAGS = 0x60000001,
    CLIENT_MONITOR_CLEARFLAGS = 0x60000002,

    // Notifications and replies.
    STATUS_TASK_STARTED = 0x50000001,
    STATUS_TASK_COMPLETED = 0x50000002,
    STATUS_TASK_RESULTREADY = 0x50000003,
    STATUS_TASK_RESULT = 0x50000004,
    STATUS_TASK_PROGRESS = 0x50000005,
    STATUS_TASK_RESULTSINFO = 0x50000006,
    STATUS_TASK_ASSIGNED = 0x50000007,
    STATUS_SESSION_DATATYPE = 0x50000008,
    STATUS_TASK_PAUSED = 0x50000009,
    EVENT_AGENT_CONNECTED = 0x51000001,
    EVENT_AGENT_DISCONNECTED = 0x51000002,
    EVENT_SESSION_CREATED = 0x51000003,
    EVENT_SESSION_DESTROYED = 0x51000004,
    EVENT_TASK_CREATED = 0x51000005,
    EVENT_TASK_DESTROYED = 0x51000006,
    EVENT_TASK_FAILED = 0x51000007,
    EVENT_AGENT_ASSIGNED = 0x51000008,
    EVENT_AGENT_ENABLED = 0x5100000A,
    EVENT_AGENT_DISABLED = 0x5100000B,
    EVENT_TASK_ORDERSWAPPED = 0x5100000D,
    EVENT_TASK_WARNING = 0x5100000E,
    EVENT_TASKS_DESTROYED = 0x5100000F,
    EVENT_TASK_CANCELLED = 0x51000010,
    EVENT_TASKS_CANCELLED = 0x51000011,
    INFO_AGENT_DETAILS = 0x52000000,
    INFO_SESSION_DETAILS = 0x52000001,
    INFO_TASK_DETAILS = 0x52000002,
    INFO_AGENT_NUMBERS = 0x52000004,
    INFO_CONNECTION_FLUSH = 0x52000007,
};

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

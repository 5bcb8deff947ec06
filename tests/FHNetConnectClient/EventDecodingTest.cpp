/*
 * Checks how DecodeServerEvent turns one packet into ServerEventCall entries. A table pairs a
 * packet with the kind, type and properties expected from it, and one loop decodes each row and
 * runs its check. Separate tests cover list events that yield several calls, payloads that are
 * refused, codes that are not events, and a session text without an id field. The small readers
 * Text, UInt and Id return a marker value for a missing key, so an absent property shows up as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <functional>

#include "EventDecoding.h"
#include "fhnr/Connection.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace fhnr {
namespace {

// Three different ids, so that a session, a task and a second task cannot be mistaken for one
// another in a check.
const Uuid kSession = Uuid::fromString("11111111-2222-3333-4444-555555555555");
const Uuid kTask = Uuid::fromString("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
const Uuid kOther = Uuid::fromString("99999999-8888-7777-6666-555555555555");

// Returns "<absent>" when the key is missing, which keeps a missing text apart from an empty one.
QString Text(const EventProperties& p, const char* key) {
    QString v = "<absent>";
    p.GetString(key, &v);
    return v;
}
// Returns 0xDEAD when the key is missing, so an expected 0 proves that the property was really
// set.
unsigned UInt(const EventProperties& p, const char* key) {
    unsigned v = 0xDEAD;
    p.GetUInt(key, &v);
    return v;
}
// Falls back to kOther when the key is missing, so this helper cannot prove a property whose
// expected value is kOther.
Uuid Id(const EventProperties& p, const char* key) {
    Uuid v = kOther;
    p.GetUuid(key, &v);
    return v;
}

// One row of the table. type is 0 for the kinds that carry no event type, such as AgentDetails or
// TaskResult, and check looks at what is particular to the row.
struct EventCase {
    const char* name;
    Packet packet;
    ServerEventCall::Kind kind;
    unsigned type;
    std::function<void(const ServerEventCall&)> check;
};

TEST(EventDecoding, EveryServerEventMapsToItsCallAndKeys) {
    const EventCase cases[] = {
        {"agent connected", MakePacket(EVENT_AGENT_CONNECTED, {}, {}, 0, EncodeText("10.0.0.2:4000")),
         ServerEventCall::Agent, AgentConnected,
         [](const ServerEventCall& c) { EXPECT_EQ(c.address, QString("10.0.0.2:4000")); }},
        {"agent disconnected", MakePacket(EVENT_AGENT_DISCONNECTED, {}, {}, 0, EncodeText("a:1")),
         ServerEventCall::Agent, AgentDisconnected, [](const ServerEventCall&) {}},
        {"agent assigned", MakePacket(EVENT_AGENT_ASSIGNED, kSession, {}, 0, EncodeText("a:1")),
         ServerEventCall::Agent, AgentAssigned,
         [](const ServerEventCall& c) { EXPECT_EQ(Id(c.properties, "Session"), kSession); }},
        {"agent enabled", MakePacket(EVENT_AGENT_ENABLED, {}, {}, 0, EncodeText("a:1")),
         ServerEventCall::Agent, AgentStatusChanged,
         [](const ServerEventCall& c) {
             // Starts as the opposite of the expected value, so the true can only come from the
             // decoder.
             bool enabled = false;
             EXPECT_TRUE(c.properties.GetBool("Enabled", &enabled));
             EXPECT_TRUE(enabled);
         }},
        {"agent disabled", MakePacket(EVENT_AGENT_DISABLED, {}, {}, 0, EncodeText("a:1")),
         ServerEventCall::Agent, AgentStatusChanged,
         [](const ServerEventCall& c) {
             // Starts as true for the same reason; enabled and disabled packets share the type
             // AgentStatusChanged and differ only in this property.
             bool enabled = true;
             EXPECT_TRUE(c.properties.GetBool("Enabled", &enabled));
             EXPECT_FALSE(enabled);
         }},
        {"agent details", MakePacket(INFO_AGENT_DETAILS, kSession, kTask, 0,
                                     EncodeText("NodeAgent:2.0@render@7 (1.2.3.4:9)@1.2.3.4:9")),
         ServerEventCall::AgentDetails, 0,
         [](const ServerEventCall& c) {
             EXPECT_EQ(c.address, QString("1.2.3.4:9"));
             EXPECT_EQ(Text(c.properties, "Type"), QString("NodeAgent:2.0"));
             EXPECT_EQ(Text(c.properties, "Name"), QString("render@7 (1.2.3.4:9)"));
             // Both ids come from the packet's header fields, not from the text.
             EXPECT_EQ(Id(c.properties, "Session"), kSession);
             EXPECT_EQ(Id(c.properties, "Task"), kTask);
             bool enabled = true;
             EXPECT_TRUE(c.properties.GetBool("Enabled", &enabled));
             EXPECT_FALSE(enabled);  // parameter 0
         }},
        {"session created", MakePacket(EVENT_SESSION_CREATED, kSession, {}, 0, EncodeText("p|owner|t")),
         ServerEventCall::Session, SessionCreated,
         [](const ServerEventCall& c) {
             // The id of a session call is the session itself, whereas a task call carries its
             // session as a property.
             EXPECT_EQ(c.id, kSession);
             EXPECT_EQ(Text(c.properties, "Description"), QString("p|owner|t"));
         }},
        {"session destroyed", MakePacket(EVENT_SESSION_DESTROYED, kSession), ServerEventCall::Session,
         SessionDestroyed, [](const ServerEventCall& c) { EXPECT_EQ(c.id, kSession); }},
        {"session details", MakePacket(INFO_SESSION_DETAILS, kSession, {}, 0,
                                       EncodeText("p|owner|t|" + kSession.toString())),
         ServerEventCall::SessionDetails, 0,
         [](const ServerEventCall& c) {
             EXPECT_EQ(c.id, kSession);
             // The payload ends in "|" and the session id; that last field is cut off, leaving
             // "p|owner|t".
             EXPECT_EQ(Text(c.properties, "Description"), QString("p|owner|t"));
         }},
        {"task created", MakePacket(EVENT_TASK_CREATED, kSession, kTask, 0, EncodeText("k|d|f.png")),
         ServerEventCall::Task, TaskCreated,
         [](const ServerEventCall& c) {
             // The task is the call's id and the session goes into the properties; the text is
             // handed on whole, with its '|' separators.
             EXPECT_EQ(c.id, kTask);
             EXPECT_EQ(Id(c.properties, "Session"), kSession);
             EXPECT_EQ(Text(c.properties, "Description"), QString("k|d|f.png"));
         }},
        {"task destroyed", MakePacket(EVENT_TASK_DESTROYED, kSession, kTask), ServerEventCall::Task,
         TaskDestroyed, [](const ServerEventCall& c) { EXPECT_EQ(c.id, kTask); }},
        {"task assigned", MakePacket(STATUS_TASK_ASSIGNED, kSession, kTask, 0,
                                     EncodeText("node (1.2.3.4:9)|17/12/26 04:00:00")),
         ServerEventCall::Task, TaskAssigned,
         [](const ServerEventCall& c) {
             EXPECT_EQ(Text(c.properties, "Agent"), QString("node (1.2.3.4:9)"));
             EXPECT_EQ(Text(c.properties, "StartTime"), QString("17/12/26 04:00:00"));
         }},
        {"task back to the queue", MakePacket(STATUS_TASK_ASSIGNED, kSession, kTask, 0, EncodeText("")),
         ServerEventCall::Task, TaskPaused,
         [](const ServerEventCall& c) {
             // An assignment with an empty agent text means the task went back to the queue. It is
             // reported as TaskPaused with Paused 0, and requeued tells it apart from a pause
             // packet.
             EXPECT_EQ(UInt(c.properties, "Paused"), 0u);
             EXPECT_TRUE(c.requeued);
         }},
        {"task started", MakePacket(STATUS_TASK_STARTED, kSession, kTask, 3), ServerEventCall::Task,
         TaskStarted, [](const ServerEventCall& c) { EXPECT_EQ(UInt(c.properties, "ResultsExpected"), 3u); }},
        {"task progress", MakePacket(STATUS_TASK_PROGRESS, kSession, kTask, 0, EncodeFloat(99.9f)),
         ServerEventCall::Task, TaskProgress,
         [](const ServerEventCall& c) {
             // Starts at 0, so 99.9 has to come from the payload; the comparison allows for float
             // rounding.
             float f = 0;
             EXPECT_TRUE(c.properties.GetFloat("Progress", &f));
             EXPECT_FLOAT_EQ(f, 99.9f);
         }},
        {"result ready", MakePacket(STATUS_TASK_RESULTREADY, kSession, kTask, 2), ServerEventCall::Task,
         TaskResultReady, [](const ServerEventCall& c) { EXPECT_EQ(UInt(c.properties, "ResultNumber"), 2u); }},
        {"task complete", MakePacket(STATUS_TASK_COMPLETED, kSession, kTask, 0, EncodeValue(5000)),
         ServerEventCall::Task, TaskComplete,
         [](const ServerEventCall& c) { EXPECT_EQ(UInt(c.properties, "RenderTime"), 5000u); }},
        {"task warning", MakePacket(EVENT_TASK_WARNING, kSession, kTask, 0, EncodeValue(4)),
         ServerEventCall::Task, TaskWarning,
         [](const ServerEventCall& c) { EXPECT_EQ(UInt(c.properties, "WarningLevel"), 4u); }},
        {"task failed", MakePacket(EVENT_TASK_FAILED, kSession, kTask, 0, EncodeText("a|b failed|255")),
         ServerEventCall::Task, TaskFailed,
         [](const ServerEventCall& c) {
             // The error code is what follows the last '|', so "a|b failed|255" gives 255 and the
             // message keeps its own '|'.
             EXPECT_EQ(Id(c.properties, "Session"), kSession);
             EXPECT_EQ(UInt(c.properties, "ErrorCode"), 255u);
             EXPECT_EQ(Text(c.properties, "ErrorMessage"), QString("a|b failed"));
         }},
        {"task failed without code", MakePacket(EVENT_TASK_FAILED, kSession, kTask, 0, EncodeText("oops")),
         ServerEventCall::Task, TaskFailed,
         [](const ServerEventCall& c) {
             // Without a '|' there is no code to split off: ErrorCode is left out rather than set
             // to 0, and the whole text becomes the message.
             EXPECT_EQ(UInt(c.properties, "ErrorCode"), 0xDEADu);  // absent
             EXPECT_EQ(Text(c.properties, "ErrorMessage"), QString("oops"));
         }},
        {"task cancelled", MakePacket(EVENT_TASK_CANCELLED, kSession, kTask), ServerEventCall::Task,
         TaskCancelled, [](const ServerEventCall& c) { EXPECT_EQ(c.id, kTask); }},
        {"task paused", MakePacket(STATUS_TASK_PAUSED, {}, kTask, 0, EncodeValue(1)),
         ServerEventCall::Task, TaskPaused,
         [](const ServerEventCall& c) {
             // The value 1 in the payload becomes Paused 1, and requeued stays false because this
             // came from a pause packet and not from an empty assignment.
             EXPECT_EQ(UInt(c.properties, "Paused"), 1u);
             EXPECT_FALSE(c.requeued);
         }},
        {"order swapped", MakePacket(EVENT_TASK_ORDERSWAPPED, {}, kTask, 0, EncodeIdentifier(kOther)),
         ServerEventCall::Task, TaskOrderSwapped,
         [](const ServerEventCall& c) {
             // Read with GetUuid instead of Id, because Id returns kOther for a missing key and
             // would then match the expected value by accident.
             Uuid second;
             EXPECT_TRUE(c.properties.GetUuid("Task2", &second));
             EXPECT_EQ(second, kOther);
         }},
        {"task details", MakePacket(INFO_TASK_DETAILS, kSession, kTask, 0,
                                    EncodeText("#Description@k|d|f#Progress@50#Status@Pending#Warning@0"
                                               "#ErrorCode@0#ErrorMessage@")),
         ServerEventCall::TaskDetails, 0,
         [](const ServerEventCall& c) {
             // The text is a run of "#key@value" fields, so "#Status@Pending" becomes the property
             // Status. The session comes from the header.
             EXPECT_EQ(Id(c.properties, "Session"), kSession);
             EXPECT_EQ(Text(c.properties, "Status"), QString("Pending"));
             // The text has no Agent field, and the decoder must leave the key out rather than add
             // an empty one.
             EXPECT_FALSE(c.properties.Contains("Agent"));
         }},
        {"results info", MakePacket(STATUS_TASK_RESULTSINFO, kSession, kTask, 0, EncodeText("k|d|f")),
         ServerEventCall::ResultsInfo, 0,
         [](const ServerEventCall& c) {
             // The description arrives in the call's text member and the session in sessionID, not
             // in properties.
             EXPECT_EQ(c.text, QString("k|d|f"));
             EXPECT_EQ(c.sessionID, kSession);
         }},
        {"task result", MakePacket(STATUS_TASK_RESULT, kSession, kTask, 1, QByteArray("PNGDATA")),
         ServerEventCall::TaskResult, 0,
         [](const ServerEventCall& c) {
             // The packet parameter 1 becomes the result number, and the payload is passed on byte
             // for byte.
             EXPECT_EQ(c.number, 1u);
             EXPECT_EQ(c.data, QByteArray("PNGDATA"));
         }},
    };
    for (const EventCase& c : cases) {
        // Puts the row's name into failure messages, since the rows share the same assertions.
        SCOPED_TRACE(c.name);
        std::vector<ServerEventCall> calls;
        // A failing ASSERT leaves the whole test, so later rows do not run; a failing EXPECT lets
        // the loop go on.
        ASSERT_EQ(DecodeServerEvent(c.packet, &calls), DecodeResult::Calls);
        // Must hold before calls[0] is read below.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, c.kind);
        EXPECT_EQ(calls[0].type, c.type);
        c.check(calls[0]);
    }
}

TEST(EventDecoding, ListEventsGiveOneCallPerTask) {
    for (std::uint32_t code : {EVENT_TASKS_DESTROYED, EVENT_TASKS_CANCELLED}) {
        std::vector<ServerEventCall> calls;
        // kTask appears twice on purpose: duplicates are not merged, so three ids give three
        // calls.
        ASSERT_EQ(DecodeServerEvent(MakePacket(code, kSession, {}, 0, EncodeList({kTask, kOther, kTask})),
                                    &calls),
                  DecodeResult::Calls);
        ASSERT_EQ(calls.size(), 3u);
        // The middle id is the only different one, so finding it at index 1 shows that the list
        // order is kept.
        EXPECT_EQ(calls[1].id, kOther);
        // Both codes take the same path and differ in the type they produce.
        EXPECT_EQ(calls[1].type, code == EVENT_TASKS_DESTROYED ? TaskDestroyed : TaskCancelled);
        Uuid session;
        // The packet names the session once, in its header, and the call for a single task still
        // carries it.
        EXPECT_TRUE(calls[1].properties.GetUuid("Session", &session));
        EXPECT_EQ(session, kSession);
    }
}

TEST(EventDecoding, MalformedPayloadsAndNonEventsAreTold) {
    // One vector is shared by all the calls below, so the check at the end covers each of them.
    std::vector<ServerEventCall> calls;
    // Three bytes are too few for the float that a progress packet carries.
    EXPECT_EQ(DecodeServerEvent(MakePacket(STATUS_TASK_PROGRESS, kSession, kTask, 0, QByteArray(3, 'x')), &calls),
              DecodeResult::Malformed);
    // Three raw bytes are not a valid text payload either.
    EXPECT_EQ(DecodeServerEvent(MakePacket(EVENT_TASK_CREATED, kSession, kTask, 0, QByteArray(3, 'x')), &calls),
              DecodeResult::Malformed);
    // 17 bytes are one more than the 16 of a single UUID, and the leftover makes the list
    // malformed.
    EXPECT_EQ(DecodeServerEvent(MakePacket(EVENT_TASKS_CANCELLED, kSession, {}, 0, QByteArray(17, 'x')), &calls),
              DecodeResult::Malformed);
    // A completed task needs its render time, so an empty payload is refused instead of being read
    // as 0.
    EXPECT_EQ(DecodeServerEvent(MakePacket(STATUS_TASK_COMPLETED, kSession, kTask, 0, QByteArray()), &calls),
              DecodeResult::Malformed);
    // Codes that are not server events get their own result, which lets a caller tell them from a
    // damaged event.
    EXPECT_EQ(DecodeServerEvent(MakePacket(CLIENT_CONNECT_ACCEPTED), &calls), DecodeResult::NotEvent);
    EXPECT_EQ(DecodeServerEvent(MakePacket(AGENT_CMD_EXECUTETASK), &calls), DecodeResult::NotEvent);
    // Neither kind of refusal may leave a partial call behind.
    EXPECT_TRUE(calls.empty());
}

// The last field is dropped only when it is an id. Here "not-an-id" is not one, so it stays in the
// description, unlike in the session details row of the table.
TEST(EventDecoding, SessionDetailsWithoutIdFieldKeepTheWholeName) {
    std::vector<ServerEventCall> calls;
    DecodeServerEvent(MakePacket(INFO_SESSION_DETAILS, kSession, {}, 0, EncodeText("p|owner|not-an-id")), &calls);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Text(calls[0].properties, "Description"), QString("p|owner|not-an-id"));
}

}  // namespace
}  // namespace fhnr

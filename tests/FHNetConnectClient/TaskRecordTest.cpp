/*
 * Checks the text form of a task record, a run of "#Key@value" items, and the EventProperties bag
 * it is read into. The first test sends values through EscapeRecordValue and back; the others, up
 * to the last, hand literal records to TaskRecordToProperties and look at the bag through its
 * getters. A getter reports presence by its return value, which lets the tests tell an absent key
 * from one that is empty or zero. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "TaskRecord.h"

namespace fhnr {
namespace {

TEST(TaskRecord, EscapeAndUnescapeRoundTripEverySpecialCharacter) {
    // "a%23b" already looks escaped. It comes back unchanged only because the percent sign is
    // escaped too, giving "a%2523b"; otherwise unescaping would turn it into "a#b".
    const QString values[] = {"", "plain", "50%", "#Status@Failed", "a%23b", "%%##@@", "%2", "%"};
    for (const QString& v : values) {
        SCOPED_TRACE(v.toStdString());
        const QString escaped = EscapeRecordValue(v);
        // A raw # starts an item and a raw @ ends its key, so neither may remain in an escaped
        // value.
        EXPECT_FALSE(escaped.contains(u'#'));
        EXPECT_FALSE(escaped.contains(u'@'));
        EXPECT_EQ(UnescapeRecordValue(escaped), v);
    }
    EXPECT_EQ(EscapeRecordValue("a%b#c@d"), QString("a%25b%23c%40d"));
}

TEST(TaskRecord, RunningRecordGivesEveryDetailKey) {
    const QString record =
        "#Description@Sky|Frame 1|/out/f1.png#Progress@33.3333#StartTime@17/12/26 04:00:00"
        "#Status@Running#Agent@node (127.0.0.1:4000)#Warning@2#ErrorCode@0#ErrorMessage@";
    EventProperties p;
    TaskRecordToProperties(record, &p);
    QString text;
    float progress = 0;
    unsigned number = 99;
    ASSERT_TRUE(p.GetString("Description", &text));
    EXPECT_EQ(text, QString("Sky|Frame 1|/out/f1.png"));
    ASSERT_TRUE(p.GetFloat("Progress", &progress));
    EXPECT_NEAR(progress, 33.3333f, 1e-4);
    ASSERT_TRUE(p.GetString("Status", &text));
    EXPECT_EQ(text, QString("Running"));
    ASSERT_TRUE(p.GetString("Agent", &text));
    EXPECT_EQ(text, QString("node (127.0.0.1:4000)"));
    ASSERT_TRUE(p.GetString("StartTime", &text));
    EXPECT_EQ(text, QString("17/12/26 04:00:00"));
    // The record's key is "Warning", but the property is called "WarningLevel"; the other keys
    // read here keep their names.
    ASSERT_TRUE(p.GetUInt("WarningLevel", &number));
    EXPECT_EQ(number, 2u);
    ASSERT_TRUE(p.GetUInt("ErrorCode", &number));
    EXPECT_EQ(number, 0u);
    // "ErrorMessage@" with nothing after it is a present key with empty text, unlike RenderTime,
    // which the record does not carry and which must stay absent.
    ASSERT_TRUE(p.GetString("ErrorMessage", &text));
    EXPECT_TRUE(text.isEmpty());
    EXPECT_FALSE(p.Contains("RenderTime"));
}

// One record and the single key looked up in it; expectedText is compared only when present is
// true.
struct HostileCase {
    const char* name;
    QString record;
    const char* key;
    QString expectedText;  // for text keys
    bool present;
};

TEST(TaskRecord, HostileValuesCannotForgeOrBreakItems) {
    // Items are split at raw separators before values are unescaped. In the first two rows
    // "bad%23Status%40Completed" therefore stays one value, read as "bad#Status@Completed", and
    // the real Status item still gives "Failed".
    const HostileCase cases[] = {
        {"escaped separators stay in the value", "#ErrorMessage@bad%23Status%40Completed#Status@Failed",
         "ErrorMessage", "bad#Status@Completed", true},
        {"forged item is not taken", "#ErrorMessage@bad%23Status%40Completed#Status@Failed", "Status",
         "Failed", true},
        {"percent sign survives", "#Description@100%25 done", "Description", "100% done", true},
        {"unknown escape left as it is", "#Description@50%2x", "Description", "50%2x", true},
        {"text before the first item ignored", "junk#Status@Pending", "Status", "Pending", true},
        {"item without @ skipped", "#Status#Agent@n1", "Status", "", false},
        {"empty record", "", "Description", "", false},
        {"value may hold @ escaped twice", "#Agent@a%40b%40c", "Agent", "a@b@c", true},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        EventProperties p;
        TaskRecordToProperties(c.record, &p);
        QString text;
        EXPECT_EQ(p.GetString(c.key, &text), c.present);
        if (c.present) {
            EXPECT_EQ(text, c.expectedText);
        }
    }
}

TEST(TaskRecord, NumbersThatDoNotParseAreLeftAbsent) {
    // A number must parse as a whole and fit 32 bits. "-1" wraps to 4294967295, while 4294967296
    // is absent rather than wrapped to 0, and "12abc" is absent rather than read as 12.
    struct NumberCase {
        const char* record;
        const char* key;
        bool present;
        unsigned value;
    } cases[] = {
        {"#ErrorCode@4294967295", "ErrorCode", true, 4294967295u},
        {"#ErrorCode@-1", "ErrorCode", true, 4294967295u},
        {"#ErrorCode@4294967296", "ErrorCode", false, 0},
        {"#ErrorCode@12abc", "ErrorCode", false, 0},
        {"#RenderTime@5000", "RenderTime", true, 5000},
        {"#RenderTime@", "RenderTime", false, 0},
        {"#Warning@99999999999999999999", "WarningLevel", false, 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.record);
        EventProperties p;
        TaskRecordToProperties(c.record, &p);
        unsigned value = 0;
        EXPECT_EQ(p.GetUInt(c.key, &value), c.present);
        if (c.present) {
            EXPECT_EQ(value, c.value);
        }
    }
    // "nan" is text that many float parsers accept, yet it must count as absent. Neither record
    // may leave a Progress behind, so reusing p does not affect the second check.
    EventProperties p;
    TaskRecordToProperties("#Progress@nan#Description@x", &p);
    float progress = -1;
    EXPECT_FALSE(p.GetFloat("Progress", &progress));
    TaskRecordToProperties("#Progress@abc", &p);
    EXPECT_FALSE(p.GetFloat("Progress", &progress));
}

TEST(TaskRecord, TerminatorRecordIsRecognised) {
    EventProperties p;
    TaskRecordToProperties(
        "#Description@LastTask|NullTerminator|RefreshingTasks#Progress@0#RenderTime@0#Agent@"
        "#Status@Completed#Warning@0#ErrorCode@0#ErrorMessage@",
        &p);
    // The record that closes a task list has the same form as any other and is told apart here by
    // its description.
    QString description;
    ASSERT_TRUE(p.GetString("Description", &description));
    EXPECT_EQ(description, QLatin1String(kTaskListTerminator));
}

TEST(EventPropertiesTest, GetterReportsPresenceAndTypeAndKeepsDefault) {
    EventProperties p;
    p.SetUInt("N", 7);
    p.SetString("S", "text");
    unsigned n = 1;
    // The outputs start with values a failed getter must leave alone, so callers can preload a
    // default. b starts as true because false could also come from a cleared output.
    QString s = "default";
    bool b = true;
    EXPECT_TRUE(p.GetUInt("N", &n));
    EXPECT_EQ(n, 7u);
    EXPECT_FALSE(p.GetString("N", &s));  // wrong type counts as absent
    EXPECT_EQ(s, QString("default"));
    EXPECT_FALSE(p.GetBool("missing", &b));
    EXPECT_TRUE(b);
}

}  // namespace
}  // namespace fhnr

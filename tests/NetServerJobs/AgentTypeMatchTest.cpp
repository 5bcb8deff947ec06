/*
 * Checks the rules that pair the type an agent offers with the type a task asks for, and the two
 * text helpers beside them: one turns version text into three numbers, the other cuts the agent
 * type out of a longer request. The tests are plain function calls on fixed inputs and share no
 * state, so a failure points at a rule and not at timing.
 */
#include <gtest/gtest.h>

#include "NetServer/AgentTypeMatch.h"

namespace {

// The two sides are not interchangeable: an agent "Other:1.0" serves a request for "Other", but an
// agent "Other" does not serve "Other:1.0".
struct MatchCase {
    const char* agent;
    const char* requested;
    bool matches;
};

TEST(AgentTypeMatches, FollowsTypeNameAndVersionRules) {
    const MatchCase cases[] = {
        {"NodeAgent:3.0.17-6", "NodeAgent", true},
        {"NodeAgent:3.0.17-6", "NodeAgent:3.0-1", true},
        {"NodeAgent:3.0.17-6", "NodeAgent:2.9.0-0", true},
        {"NodeAgent:3.0.17-6", "NodeAgent:3.0.99-9", true},  // third number and build ignored
        {"NodeAgent:3.0.17-6", "NodeAgent:3.1-6", false},    // higher minor
        {"NodeAgent:3.0.17-6", "NodeAgent:4.0-6", false},    // higher major
        {"NodeAgent:3.0.17-6", "NodeAgent:3.0", false},      // different number of "-"
        {"NodeAgent:3.0.17", "NodeAgent:3.0-1", false},
        {"NodeAgent:3.0.17-6", "nodeagent", false},          // letter case
        {"NodeAgent:3.0.17-6", "OtherAgent", false},
        {"NodeAgent", "NodeAgent:1.0-0", false},             // version asked, none offered
        {"NodeAgent", "NodeAgent", true},
        {"", "NodeAgent", false},
        {"NodeAgent", "", false},
        {"", "", false},
        {"Other:1.0", "Other:9.9-9", true},                  // versions count only for NodeAgent
        {"Other", "Other:1.0", false},
        {"Other:1.0", "Other", true},
        {"NodeAgent:10.0-1", "NodeAgent:9.65535-1", true},   // major outweighs minor
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(AgentTypeMatches(c.agent, c.requested), c.matches)
            << c.agent << " for " << c.requested;
    }
}

struct VersionCase {
    const char* text;
    int major, minor, third;
};

// Missing or unreadable parts count as 0 and parsing still succeeds. Leading space and a minus
// sign are accepted, so " 5.-2" gives 5, -2, 0.
TEST(ParseVersion, ReadsLeadingDigitsOfUpToThreeParts) {
    const VersionCase cases[] = {
        {"3.0.17-6", 3, 0, 17}, {"3.0-1", 3, 0, 0}, {"2", 2, 0, 0},   {"", 0, 0, 0},
        {"a.b.c", 0, 0, 0},     {"1.2.3.4", 1, 2, 3}, {"7x.8y", 7, 8, 0}, {" 5.-2", 5, -2, 0},
        {"..9", 0, 0, 9},
    };
    for (const VersionCase& c : cases) {
        // Starts at -1, so a part the parser leaves unwritten cannot pass for a 0.
        int version[3] = {-1, -1, -1};
        EXPECT_TRUE(ParseVersion(c.text, version));
        EXPECT_EQ(version[0], c.major) << c.text;
        EXPECT_EQ(version[1], c.minor) << c.text;
        EXPECT_EQ(version[2], c.third) << c.text;
    }
}

TEST(RequestedAgentType, IsTheTextBeforeTheFirstBar) {
    EXPECT_EQ(RequestedAgentType("NodeAgent:3.0-1|more|text"), "NodeAgent:3.0-1");
    EXPECT_EQ(RequestedAgentType("NodeAgent"), "NodeAgent");
    EXPECT_EQ(RequestedAgentType(""), "");
    EXPECT_EQ(RequestedAgentType("|x"), "");
}

}  // namespace

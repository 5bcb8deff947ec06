// The worker's command line: which pass-through options reach the worker, in what form, and
// the token that a worker shows in its CLIENT_CONNECT.
#include <gtest/gtest.h>

#include "NodeAgent/WorkerOptions.h"
#include "NodeAgent/WorkerToken.h"

using namespace fhnr;

// Each row gives an option list and the two lists it must split into, both in input order. A value
// option takes the next item with it: from "--port 6000 --bogus --root /r", the pair "--root /r"
// is kept and the other three items are dropped one by one.
TEST(WorkerOptionsTest, OnlyTheWorkersOwnOptionsPass) {
    struct Case {
        const char* name;
        QStringList input;
        QStringList kept;
        QStringList dropped;
    };
    // Only the option's name is normalised: "---LOG" becomes "--log", while "/tmp/W.log" keeps its
    // case. The item after a value option is not examined, so "-x" passes as the value of "--log";
    // a value option at the end of the list has no value and is dropped.
    const Case cases[] = {
        {"value option kept", {"--root", "/data"}, {"--root", "/data"}, {}},
        {"name case and dashes normalised, value case kept",
         {"-Root", "/Data/Tes", "---LOG", "/tmp/W.log"},
         {"--root", "/Data/Tes", "--log", "/tmp/W.log"},
         {}},
        {"flag option", {"--HANGTEST"}, {"--hangtest"}, {}},
        {"workspace and locale", {"--workspace", "/w", "--locale", "de_DE"},
         {"--workspace", "/w", "--locale", "de_DE"}, {}},
        {"agent's and unknown options dropped", {"--port", "6000", "--bogus", "--root", "/r"},
         {"--root", "/r"}, {"--port", "6000", "--bogus"}},
        {"plain word dropped", {"data"}, {}, {"data"}},
        {"value option without a value dropped", {"--hangtest", "--root"}, {"--hangtest"}, {"--root"}},
        {"value is taken as typed even with a dash", {"--log", "-x"}, {"--log", "-x"}, {}},
        {"shell text stays one inert argument", {"--root", "/a b;$(rm -rf x)"},
         {"--root", "/a b;$(rm -rf x)"}, {}},
        {"empty items vanish", {"", "--hangtest", ""}, {"--hangtest"}, {}},
    };
    for (const Case& c : cases) {
        // A new list for each row keeps one row's leftovers out of the next; the row's name in the
        // message tells which one failed.
        QStringList dropped;
        EXPECT_EQ(FilterWorkerOptions(c.input, &dropped), c.kept) << c.name;
        EXPECT_EQ(dropped, c.dropped) << c.name;
    }
}

TEST(WorkerOptionsTest, ArgumentsStartWithTheLinkAddress) {
    // The link's own arguments come first, and the caller's options follow after filtering. The
    // caller's "--port 1" disappears, so it can't override 50123.
    EXPECT_EQ(BuildWorkerArguments(50123, {"-Root", "/Data", "--port", "1"}),
              QStringList({"--host", "localhost", "--port", "50123", "--local", "--root", "/Data"}));
    // In the text form, only the argument with a space gets quotes.
    EXPECT_EQ(WorkerCommandLineText("/opt/farm/NodeRenderer", {"--root", "/my data"}),
              QString("/opt/farm/NodeRenderer --root \"/my data\""));
}

// Splitting at the last bar lets a name contain bars itself: "Node|Renderer|abc" gives
// "Node|Renderer" and "abc". No bar and nothing after the bar both give an empty token.
TEST(WorkerTokenTest, ConnectTextCarriesTheTokenAfterTheLastBar) {
    struct Case {
        const char* text;
        const char* name;
        const char* token;
    };
    const Case cases[] = {
        {"NodeRenderer|abc", "NodeRenderer", "abc"},
        {"Node|Renderer|abc", "Node|Renderer", "abc"},
        {"NodeRenderer", "NodeRenderer", ""},
        {"NodeRenderer|", "NodeRenderer", ""},
    };
    for (const Case& c : cases) {
        QString name, token;
        SplitWorkerConnectName(c.text, &name, &token);
        EXPECT_EQ(name, QString(c.name)) << c.text;
        EXPECT_EQ(token, QString(c.token)) << c.text;
    }
    EXPECT_EQ(WorkerConnectName("NodeRenderer", "t0k"), QString("NodeRenderer|t0k"));
    // An empty token adds no bar, so the text is the plain name and splits back into the same name
    // and an empty token.
    EXPECT_EQ(WorkerConnectName("NodeRenderer", ""), QString("NodeRenderer"));
}

// A token has 64 characters, and its first 63 must not match: a comparison that stopped at the end
// of the shorter text would accept them.
TEST(WorkerTokenTest, TokensAreFreshAndMatchOnlyExactly) {
    const QString a = NewWorkerToken();
    const QString b = NewWorkerToken();
    EXPECT_EQ(a.size(), 64);
    EXPECT_NE(a, b);
    EXPECT_TRUE(WorkerTokensMatch(a, a));
    EXPECT_FALSE(WorkerTokensMatch(a, b));
    EXPECT_FALSE(WorkerTokensMatch(a, a.left(63)));
    EXPECT_FALSE(WorkerTokensMatch(a, ""));
    EXPECT_FALSE(WorkerTokensMatch("", ""));  // no worker expected: nothing matches
}

// The node agent's command line: option names without case after any number of dashes,
// values as typed, everything else passed to the worker; and the start-at-logon entry that
// the launchatstartup option writes.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "NodeAgentApp/AgentOptions.h"
#include "Platform/StartAtLogon.h"

using nodeagent::AgentOptions;
using nodeagent::ParseAgentOptions;

namespace {

// One row of the parse table: the arguments, without the program name, and what the parser must
// make of them. The name becomes part of the test's name, so it must be unique in the table and
// hold only letters and digits.
struct ParseCase {
    const char* name;
    QStringList arguments;
    // Empty when the row expects no host to be taken from the arguments.
    QString host;
    // 0 means that no port was accepted. A rejected port leaves the earlier value alone, so
    // "--port 6000 --port 0" expects 6000, while "--port 70000" by itself expects 0.
    unsigned short port;
    // Compared as a whole list, so the order counts too. Names of worker options appear here in
    // lower case with two dashes, while their values stay as typed: "-Root /Data/Root" becomes
    // "--root /Data/Root".
    QStringList passThrough;
    bool help;
    // Set by an option that takes no value, which is why the "data" after --discoveryport ends up
    // in passThrough.
    bool discoveryPort;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Checks five fields of the result but not options.messages. A row with a bad or incomplete option
// therefore shows only what is left of it here; the wording of the messages is checked by the
// tests further down.
TEST_P(ParseTable, GivesHostPortAndPassThrough) {
    const ParseCase& c = GetParam();
    const AgentOptions options = ParseAgentOptions(c.arguments);
    EXPECT_EQ(options.host, c.host);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.passThrough, c.passThrough);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.discoveryPort, c.discoveryPort);
}

// Rows differ from their neighbours in one respect, so a failing name points at the rule that
// broke. HelpUpperCase also shows that a --port after the help option no longer takes effect: the
// port stays 0. Mixed puts both kinds of option and a plain word together, and expects the
// worker's arguments in the order they were typed.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseTable,
    ::testing::Values(
        ParseCase{"OneDash", {"-PORT", "6000"}, "", 6000, {}, false, false},
        ParseCase{"TwoDashes", {"--port", "6000"}, "", 6000, {}, false, false},
        ParseCase{"ThreeDashes", {"---port", "6000"}, "", 6000, {}, false, false},
        ParseCase{"NoDashIsPassedOn", {"port", "6000"}, "", 0, {"port", "6000"}, false, false},
        ParseCase{"HostKeepsItsCase", {"--HOST", "Render01.Example"}, "Render01.Example", 0, {}, false, false},
        ParseCase{"WorkerOptionNameLowerCasedValueKept", {"-Root", "/Data/Root"}, "", 0, {"--root", "/Data/Root"}, false, false},
        ParseCase{"HelpUpperCase", {"-HELP", "--port", "1"}, "", 0, {}, true, false},
        ParseCase{"QuestionMark", {"-?"}, "", 0, {}, true, false},
        ParseCase{"HelpWithoutDashIsPassedOn", {"help"}, "", 0, {"help"}, false, false},
        ParseCase{"DiscoveryPortIsAFlag", {"--discoveryport", "data"}, "", 0, {"data"}, false, true},
        ParseCase{"PortNotANumberIgnored", {"--port", "abc"}, "", 0, {}, false, false},
        ParseCase{"PortOutOfRangeIgnored", {"--port", "70000"}, "", 0, {}, false, false},
        ParseCase{"PortZeroIgnored", {"--port", "6000", "--port", "0"}, "", 6000, {}, false, false},
        ParseCase{"ValueMissingAtTheEnd", {"--workspace", "/w", "--host"}, "", 0, {"--workspace", "/w"}, false, false},
        ParseCase{"PortMissingAtTheEnd", {"--port"}, "", 0, {}, false, false},
        ParseCase{"Mixed",
                  {"--host", "farm", "--Workspace", "/Tmp/W", "-port", "5125", "extra"},
                  "farm", 5125, {"--workspace", "/Tmp/W", "extra"}, false, false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// 65536 is the first number that does not fit an unsigned short and would turn into 0 if it were
// merely narrowed. The parser must keep 5125 and say which value it dropped. The size is asserted
// first because first() needs a list that is not empty.
TEST(AgentOptions, OutOfRangePortsAreReportedAndTheEarlierValueStays) {
    const AgentOptions options = ParseAgentOptions({"--port", "5125", "--port", "65536"});
    EXPECT_EQ(options.port, 5125);
    ASSERT_EQ(options.messages.size(), 1);
    EXPECT_TRUE(options.messages.first().contains("65536"));
}

// Only the host the agent would use decides whether it can run: a later --host replaces an
// earlier one. Measured before: "--host ::1 --host 127.0.0.1" ended the agent with exit code 2.
TEST(AgentOptions, OnlyTheHostInUseIsJudgedForIPv6) {
    const struct {
        QStringList arguments;
        const char* refused;  // the host named in the refusal; empty: the agent can run
    } cases[] = {
        {{"--host", "::1", "--host", "127.0.0.1"}, ""},
        {{"--host", "[::1]", "-HOST", "render01"}, ""},
        {{"--host", "::1", "--host", ""}, ""},
        {{"--host", "127.0.0.1", "--host", "::1"}, "::1"},
        {{"--host", "::1", "--port", "5125"}, "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const AgentOptions options = ParseAgentOptions(c.arguments);
        // The expected text is dereferenced here, so a row that expects no refusal needs an empty
        // string and not a null pointer.
        if (*c.refused == '\0') {
            EXPECT_EQ(options.unusable.toStdString(), "");
        } else {
            // Matches only the part with the address and the reason, for example "server on ::1 -
            // IPv6", so the rest of the sentence can change without breaking this test.
            EXPECT_TRUE(
                options.unusable.contains(QStringLiteral("server on %1 - IPv6").arg(c.refused)))
                << options.unusable.toStdString();
        }
    }
}

// What the worker will not get is still dropped, but each argument is named for stderr, as is
// an option of the agent's own that lacks its value.
TEST(AgentOptions, EachArgumentTheWorkerWillNotGetIsNamed) {
    // The exact list the parser appends to its message, in its order. A change to the worker's
    // options has to be repeated here.
    const QString workerOptions = "(--root, --workspace, --locale, --log, --hangtest)";
    // Messages are compared as whole lists, so both their number and their order are fixed.
    // "--hots host" gives two: one for the unknown name and one for the word after it, which no
    // option claims. An unknown name is shown in its lower-case, two-dash form, while an option of
    // the agent's own is shown as typed, as in "--Host".
    const struct {
        const char* name;
        QStringList arguments;
        QStringList messages;
    } cases[] = {
        {"worker options only", {"--root", "/r", "-HANGTEST", "--locale", "de"}, {}},
        {"typo of the host option and its value",
         {"--hots", "host"},
         {"NodeAgent: ignoring --hots: not an option of the agent or of its worker " + workerOptions,
          "NodeAgent: ignoring 'host': not the value of a worker option"}},
        {"name given as the worker gets it", {"-BOGUS"},
         {"NodeAgent: ignoring --bogus: not an option of the agent or of its worker " + workerOptions}},
        {"worker option without its value", {"--workspace"},
         {"NodeAgent: ignoring --workspace: it needs a value"}},
        {"agent option without its value", {"--root", "/r", "--Host"},
         {"NodeAgent: ignoring --Host: it needs a value"}},
    };
    for (const auto& c : cases) {
        const AgentOptions options = ParseAgentOptions(c.arguments);
        EXPECT_EQ(options.messages, c.messages) << c.name << ": " << options.messages.join('|').toStdString();
    }
}

// Unlike option names, the value is compared with its case. Everything other than "on" in these
// rows still counts as given, but as off, and the two flags keep "off" apart from an option that
// was never there.
TEST(AgentOptions, OnlyTheExactLowerCaseOnAddsTheStartAtLogonEntry) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"on", true}, {"On", false}, {"ON", false}, {"off", false}, {"yes", false}};
    for (const Case& c : cases) {
        // The --port behind the value shows that the value was consumed with its option: it must
        // neither stop the parser nor reach the worker.
        const AgentOptions options = ParseAgentOptions({"--launchatstartup", c.value, "--port", "7000"});
        EXPECT_TRUE(options.launchAtStartupGiven) << c.value;
        EXPECT_EQ(options.launchAtStartup, c.on) << c.value;
        EXPECT_EQ(options.port, 7000) << "parsing goes on after " << c.value;
        EXPECT_TRUE(options.passThrough.isEmpty()) << c.value;
    }
    // Without a value the option counts as not given at all, rather than as off.
    EXPECT_FALSE(ParseAgentOptions({"--launchatstartup"}).launchAtStartupGiven);
}

// The option has to go together with its value, since a lone "on" left behind would become a stray
// argument of the agent at the next logon.
TEST(StartAtLogon, EntryStartsTheAgentWithItsArgumentsButNotTheLaunchOption) {
    EXPECT_EQ(nodeagent::LaunchAtStartupArguments({"--port", "5125", "--launchatstartup", "on", "data"}),
              (QStringList{"--port", "5125", "data"}));
    EXPECT_EQ(nodeagent::LaunchAtStartupArguments({"-LaunchAtStartup", "on", "--host", "My Host"}),
              (QStringList{"-LaunchAtStartup", "on", "--host", "My Host"}))
        << "only the lower-case name is recognised in the entry's arguments";

    // The entry is written below this temporary directory, which keeps the test away from the
    // autostart entries of the user who runs it.
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const QString program = QStringLiteral("/opt/farm/bin/NodeAgent");
    const QString name = QString::fromLatin1(nodeagent::kAgentStartAtLogonName);
    // "my data" holds a blank, so the entry must carry it as one argument. The expected line
    // further down comes from DesktopExecLine as well, so this test proves which arguments are
    // stored, not how they are quoted.
    ASSERT_TRUE(nodeagent::SetLaunchAtStartup(true, program, {"--port", "5125", "--launchatstartup", "on", "my data"},
                                              config.path()));
    ASSERT_TRUE(platform::IsStartAtLogonSet(name, config.path()));
    QFile entry(platform::StartAtLogonPath(name, config.path()));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=") +
                              platform::DesktopExecLine(program, {"--port", "5125", "my data"})))
        << text.toStdString();
    EXPECT_FALSE(text.contains("launchatstartup")) << text.toStdString();

    // Switching off finds the entry by its name and directory, so the empty argument list does not
    // matter.
    ASSERT_TRUE(nodeagent::SetLaunchAtStartup(false, program, {}, config.path()));
    EXPECT_FALSE(platform::IsStartAtLogonSet(name, config.path()));
    EXPECT_TRUE(nodeagent::SetLaunchAtStartup(false, program, {}, config.path())) << "removing twice is fine";
}

TEST(AgentOptions, UsageNamesTheProgramAndEveryOption) {
    const QString usage = nodeagent::AgentUsageText();
    EXPECT_TRUE(usage.startsWith("Usage: NodeAgent ")) << usage.toStdString();
    // Options are looked up as substrings, wherever the text places them. A new option is covered
    // only once it is added to this list.
    for (const char* option :
         {"--host", "--port", "--discoveryport", "--launchatstartup", "--help", "-?"})
        EXPECT_TRUE(usage.contains(QLatin1String(option))) << option;
    EXPECT_TRUE(usage.contains("passed through to the worker process"));
    EXPECT_FALSE(usage.contains("NetworkAgent"));
}

}  // namespace

// The command line's server wins over the remembered one, each part for itself; only a
// server named on the command line keeps discovery from picking one.
TEST(AgentOptions, TheCommandLineServerWinsOverTheRememberedOne) {
    // Host and port are chosen separately: "--port 6000" with "render01:5125" remembered gives
    // render01 and 6000. A remembered text that is not of the form host:port, such as "a:b:c",
    // supplies neither part.
    struct Case {
        QStringList arguments;
        QString remembered;
        QString host;
        unsigned short port;
        // True in the rows where the command line gave a host or a port and a host is known in the
        // end. "--port 6000" is therefore explicit with render01 remembered, but not with nothing
        // remembered.
        bool explicitServer;
    } cases[] = {
        {{"--host", "render02", "--port", "6000"}, "render01:5125", "render02", 6000, true},
        {{"--host", "render02"}, "render01:5125", "render02", 5125, true},
        {{"--port", "6000"}, "render01:5125", "render01", 6000, true},
        {{}, "render01:5125", "render01", 5125, false},
        {{"--host", "render02", "--port", "6000"}, "no-colon", "render02", 6000, true},
        {{}, "a:b:c", "", 0, false},
        {{"--port", "6000"}, "", "", 6000, false},  // a port alone names no server
        {{}, "", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.arguments.join(' ') + " / " + c.remembered).toStdString());
        // Takes the result of the real parser instead of hand-filled options, so a change in how
        // the parser marks absent values shows up here as well.
        const nodeagent::ServerChoice choice =
            nodeagent::ChooseServer(nodeagent::ParseAgentOptions(c.arguments), c.remembered);
        EXPECT_EQ(choice.host, c.host);
        EXPECT_EQ(choice.port, c.port);
        EXPECT_EQ(choice.explicitServer, c.explicitServer);
    }
}

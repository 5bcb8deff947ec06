// The desktop server's command line.
#include <gtest/gtest.h>

#include "JobHubServer/ServerOptions.h"

namespace {

// Feeds argument lists to ParseServerOptions and compares the resulting fields, then checks the
// usage text. Parsing always yields a ServerOptions: a bad or missing value leaves its field at
// the default and adds an entry to problems, while an unknown option goes to ignored and is no
// problem. The first word of each list is the program name.
TEST(ServerOptionsTest, ParsesOptionsAsTheProgramReadsThem) {
    // Port 0 means that none was given, which is why an explicit "0" counts as a problem, as does
    // 70000, above the 16-bit limit of 65535. An option that takes a value consumes the next word
    // whatever it looks like, so "--log --local" sets the file name and leaves local false. Help
    // ends the reading, so the port after it stays 0.
    const struct {
        const char* label;
        QStringList arguments;
        quint16 port;
        quint16 discoveryPort;
        bool local;
        bool testing;
        bool help;
        const char* logFile;
        int problems;
    } cases[] = {
        {"nothing", {"JobHubServer"}, 0, 0, false, false, false, "", 0},
        {"upper-case name",
         {"JobHubServer", "--PORT", "6000"},
         6000,
         0,
         false,
         false,
         false,
         "",
         0},
        {"no leading dash is ignored",
         {"JobHubServer", "port", "6000"},
         0,
         0,
         false,
         false,
         false,
         "",
         0},
        {"any number of dashes", {"x", "---local", "-testing"}, 0, 0, true, true, false, "", 0},
        {"dashes only are ignored", {"x", "---", "-"}, 0, 0, false, false, false, "", 0},
        {"port that is no number", {"x", "--port", "abc"}, 0, 0, false, false, false, "", 1},
        {"port out of range", {"x", "--port", "70000"}, 0, 0, false, false, false, "", 1},
        {"port zero", {"x", "--port", "0"}, 0, 0, false, false, false, "", 1},
        {"discovery port", {"x", "--discoveryport", "7000"}, 0, 7000, false, false, false, "", 0},
        {"log keeps the value's case",
         {"x", "--LOG", "/Tmp/Server.LOG"},
         0,
         0,
         false,
         false,
         false,
         "/Tmp/Server.LOG",
         0},
        {"value is taken even when it looks like an option",
         {"x", "--log", "--local"},
         0,
         0,
         false,
         false,
         false,
         "--local",
         0},
        {"value missing at the end", {"x", "--local", "--port"}, 0, 0, true, false, false, "", 1},
        {"unknown options are ignored",
         {"x", "--fast", "--port", "6001"},
         6001,
         0,
         false,
         false,
         false,
         "",
         0},
        {"help", {"x", "--help", "--port", "6000"}, 0, 0, false, false, true, "", 0},
        {"question mark", {"x", "-?"}, 0, 0, false, false, true, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ServerOptions options = ParseServerOptions(c.arguments);
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.discoveryPort, c.discoveryPort);
        EXPECT_EQ(options.local, c.local);
        EXPECT_EQ(options.testing, c.testing);
        EXPECT_EQ(options.help, c.help);
        // A null and an empty QString compare equal, so rows without --log pass whichever of the
        // two the parser leaves.
        EXPECT_EQ(options.logFile, QString::fromUtf8(c.logFile));
        // Only the number of problems is fixed; their texts are shown when the count is wrong.
        EXPECT_EQ(options.problems.size(), c.problems) << options.problems.join("|").toStdString();
    }
}

// Unknown options are still ignored, but listed as typed so that the program names each one;
// plain words and option values are not options.
TEST(ServerOptionsTest, UnknownOptionsAreListedAsTyped) {
    // In the "--prot 25140 --port 6000" row only "--prot" is listed: 25140 is then a plain word
    // and is skipped, and reading goes on with --port. A word consumed as a value, such as
    // "--bogus" after --log, is not listed.
    const struct {
        const char* label;
        QStringList arguments;
        QStringList ignored;
    } cases[] = {
        {"known options only", {"x", "--local", "--testing", "--port", "6000"}, {}},
        {"unknown option", {"x", "--bogus"}, {"--bogus"}},
        {"typo of a value option", {"x", "--prot", "25140", "--port", "6000"}, {"--prot"}},
        {"letter case kept", {"x", "-PROT"}, {"-PROT"}},
        {"dashes only", {"x", "---", "-"}, {"---", "-"}},
        {"plain words", {"x", "port", "6000"}, {}},
        {"an option's value", {"x", "--log", "--bogus"}, {}},
        {"nothing after help is read", {"x", "--bogus", "--help", "--other"}, {"--bogus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ServerOptions options = ParseServerOptions(c.arguments);
        // Compares the whole list, so order and letter case count too.
        EXPECT_EQ(options.ignored, c.ignored) << options.ignored.join("|").toStdString();
        EXPECT_TRUE(options.problems.isEmpty());
    }
    // The mistyped option must not pass its number on as the port; 0 leaves the choice to the
    // settings.
    EXPECT_EQ(ParseServerOptions({"x", "--prot", "25140"}).port, 0) << "the stored port stays";
}

// The usage text names this program and every option the parser knows.
TEST(ServerOptionsTest, UsageTextNamesTheProgramAndEveryOption) {
    const QString usage = ServerUsageText();
    EXPECT_TRUE(usage.startsWith(QStringLiteral("Usage: JobHubServer "))) << usage.toStdString();
    // The dashes matter in this search: "--discoveryport" does not contain "--port", so neither
    // option can stand in for the other.
    for (const char* option :
         {"--port", "--discoveryport", "--log", "--local", "--testing", "--help", "-?"})
        EXPECT_TRUE(usage.contains(QLatin1String(option))) << option;
    EXPECT_FALSE(usage.contains(QStringLiteral("Server.exe")));
    EXPECT_TRUE(usage.endsWith(QLatin1Char('\n')));
}

}  // namespace

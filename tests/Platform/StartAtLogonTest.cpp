// Start-at-logon files: the Exec line starts exactly the given program with its arguments,
// whatever characters the path holds; enabling writes the entry, disabling removes it.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "Platform/StartAtLogon.h"

using namespace platform;

namespace {

// Two layers of escaping meet in the expected values. Quoting puts a backslash before a quote,
// dollar, backtick or backslash, and the entry's own string escaping then doubles each backslash.
// A single backslash in the path thus becomes two and then four, written as eight in the C++
// literal. A percent sign is doubled instead, and does not by itself call for quotes.
TEST(StartAtLogonTest, ExecLineQuotesAndEscapesAsDesktopEntriesRequire) {
    const struct {
        const char* program;
        QStringList arguments;
        // The whole value after Exec=. An empty argument has to appear as a pair of quotes, or the
        // started program would get one argument fewer.
        const char* exec;
    } cases[] = {
        {"/opt/farm/JobHubServer", {}, "/opt/farm/JobHubServer"},
        {"/opt/my farm/JobHubServer", {}, "\"/opt/my farm/JobHubServer\""},
        {"/opt/a\"b/NodeAgent", {}, "\"/opt/a\\\\\"b/NodeAgent\""},
        {"/opt/$HOME/NodeAgent", {}, "\"/opt/\\\\$HOME/NodeAgent\""},
        {"/opt/back\\slash/NodeAgent", {}, "\"/opt/back\\\\\\\\slash/NodeAgent\""},
        {"/opt/100%/NodeAgent", {}, "/opt/100%%/NodeAgent"},
        {"/opt/farm/NodeAgent", {"--port", "6000", ""}, "/opt/farm/NodeAgent --port 6000 \"\""},
        {"/opt/farm/NodeAgent", {"a;b", "`x`"}, "/opt/farm/NodeAgent \"a;b\" \"\\\\`x\\\\`\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(DesktopExecLine(QString::fromUtf8(c.program), c.arguments),
                  QString::fromUtf8(c.exec));
    }
}

TEST(StartAtLogonTest, EnableWritesTheEntryAndDisableRemovesItOnce) {
    QTemporaryDir config;
    const QString name = QStringLiteral("Tessaril Network Rendering Agent");
    // Spaces turn into underscores in the file name only; the Name line checked below keeps them.
    const QString path = StartAtLogonPath(name, config.path());
    EXPECT_EQ(path, config.path() +
                        QStringLiteral("/autostart/Tessaril_Network_Rendering_Agent.desktop"));
    EXPECT_FALSE(IsStartAtLogonSet(name, config.path()));

    ASSERT_TRUE(
        SetStartAtLogon(true, name, QStringLiteral("/opt/my farm/NodeAgent"), {}, config.path()));
    EXPECT_TRUE(IsStartAtLogonSet(name, config.path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    // The newlines on both sides make this match a complete line, not a part of a longer one.
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nName=Tessaril Network Rendering Agent\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/my farm/NodeAgent\"\n")));

    // Disabling finds the entry by name and folder alone, so the program may be empty.
    ASSERT_TRUE(SetStartAtLogon(false, name, QString(), {}, config.path()));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(SetStartAtLogon(false, name, QString(), {}, config.path()))
        << "removing an absent entry changes nothing";
}

TEST(StartAtLogonTest, EntryNamesNeverLeaveTheAutostartFolder) {
    QTemporaryDir config;
    ASSERT_TRUE(SetStartAtLogon(true, QStringLiteral("../../evil"), QStringLiteral("/bin/true"), {},
                                config.path()));
    const QString path = StartAtLogonPath(QStringLiteral("../../evil"), config.path());
    EXPECT_TRUE(path.startsWith(config.path() + QStringLiteral("/autostart/")));
    // "/autostart/" has 11 characters, so mid() leaves just the file name, in which a slash would
    // mean another folder.
    EXPECT_FALSE(path.mid(config.path().size() + 11).contains(QLatin1Char('/')));
}

}  // namespace

// The console title goes to a terminal only, and only as one clean OSC sequence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "Platform/ConsoleTitle.h"

using namespace platform;

namespace {

// Reads until read returns 0 or fails, so a descriptor whose other end is still open must be
// non-blocking, or the last read would wait for ever.
QByteArray ReadAvailable(int fd) {
    QByteArray data;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, int(n));
    return data;
}

TEST(ConsoleTitleTest, WritesTheSequenceToATerminalWithControlCharactersDropped) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // The title's own ESC and BEL are dropped but "]0;x" stays as plain text, so the title cannot
    // end the sequence early or start a second one.
    EXPECT_TRUE(SetConsoleTitleOn(slave, QStringLiteral("Fernhollows\x1b]0;x\x07 Server")));
    EXPECT_EQ(ReadAvailable(master), QByteArray("\033]0;Fernhollows]0;x Server\007"));
    ::close(slave);
    ::close(master);
}

TEST(ConsoleTitleTest, WritesNothingIntoAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    EXPECT_FALSE(SetConsoleTitleOn(fds[1], QStringLiteral("Fernhollows Network Rendering Server")));
    ::close(fds[1]);
    // Bytes written before the close would still be read here.
    EXPECT_TRUE(ReadAvailable(fds[0]).isEmpty());
    ::close(fds[0]);
}

}  // namespace

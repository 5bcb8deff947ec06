// OutputEcho: lines to a pipe, a socket or a file whose reader does not read never make the
// writer wait; what was dropped is counted and said once the reader has room, and no line is
// torn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "NetUtils/OutputEcho.h"

namespace {

// Line number number, the newline included: most are 1000 bytes, some longer than a pipe
// takes in one piece.
QByteArray Line(int number) {
    const int size = number % 50 == 7 ? 6000 : 1000;
    QByteArray line = "line " + QByteArray::number(number) + ' ';
    line += QByteArray(size - line.size() - 1, 'x');
    return line + '\n';
}

QByteArray ReadAvailable(int fd) {
    QByteArray text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, qsizetype(n));
    }
    return text;
}

// One kind of descriptor an echo writes to: the descriptor it is given, the end the test
// reads (non-blocking), and whether a reader that does not read can hold it back.
struct Target {
    int writeFd = -1;
    int readFd = -1;
    bool fills = true;
    ~Target() {
        if (writeFd >= 0) ::close(writeFd);
        if (readFd >= 0) ::close(readFd);
    }
};

void MakePipe(Target* target) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);  // the reading end only, which is the test's
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);   // the smallest pipe: filled in a few lines
    target->readFd = fds[0];
    target->writeFd = fds[1];
}

void MakeSocket(Target* target) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const int small = 4096;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    target->readFd = fds[0];
    target->writeFd = fds[1];
}

class OutputEchoTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const QByteArray kind = GetParam();
        if (kind == "pipe") return MakePipe(&m_target);
        if (kind == "socket") return MakeSocket(&m_target);
        ASSERT_TRUE(m_dir.isValid());
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("echo.txt")));
        m_target.writeFd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        m_target.readFd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        m_target.fills = false;
        ASSERT_GE(m_target.writeFd, 0);
    }
    QTemporaryDir m_dir;
    Target m_target;
};

TEST_P(OutputEchoTest, AReaderThatDoesNotReadLosesWholeLinesAndIsToldHowMany) {
    const int flagsBefore = ::fcntl(m_target.writeFd, F_GETFL);
    OutputEcho echo(m_target.writeFd, QStringLiteral("the test's stream"));
    EXPECT_EQ(::fcntl(m_target.writeFd, F_GETFL), flagsBefore)
        << "the description shared with others keeps its flags";

    // Two rounds: far more than the reader holds, in texts of several lines (a write may end
    // inside a line) and of one line, while nobody reads; every call returns. Then the reader
    // reads and one more line comes.
    constexpr int kLines = 400;
    for (int round = 0; round < 2; ++round) {
        const int first = round * kLines;
        int number = first;
        while (number < first + kLines) {
            QByteArray text;
            const int lines = number % 3 == 0 ? 7 : 1;
            for (int i = 0; i < lines && number < first + kLines; ++i) text += Line(number++);
            echo.Write(text);
        }
        const QByteArray held = ReadAvailable(m_target.readFd);
        const QByteArray after = "after round " + QByteArray::number(round);
        echo.Write(after + '\n');
        const QList<QByteArray> lines = (held + ReadAvailable(m_target.readFd)).split('\n');

        // Whole lines in order; where the reader had no room for some, the count of them
        // ahead of the next line it got; last the line written once the reader had room.
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.last(), QByteArray()) << "the text ends with a whole line";
        EXPECT_EQ(lines[lines.size() - 2], after);
        const QRegularExpression notice(
            QStringLiteral("^(\\d+) lines were not echoed: the test's stream is not being read$"));
        int next = first;
        int counts = 0;
        for (const QByteArray& line : lines.mid(0, lines.size() - 2)) {
            if (line + '\n' == Line(next)) {
                ++next;
                continue;
            }
            const QRegularExpressionMatch match = notice.match(QString::fromUtf8(line));
            ASSERT_TRUE(match.hasMatch())
                << "torn or out of order: " << line.left(80).toStdString();
            next += match.captured(1).toInt();
            ++counts;
        }
        EXPECT_EQ(next, first + kLines) << "every line was echoed or counted";
        if (m_target.fills)
            EXPECT_GT(counts, 0) << "the reader had no room for every line";
        else
            EXPECT_EQ(counts, 0) << "a file takes every line";
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, OutputEchoTest, ::testing::Values("pipe", "socket", "file"));

TEST(OutputEchoLongLineTest, ALineLongerThanThePipeIsFinishedBeforeTheNextOne) {
    Target pipe;
    MakePipe(&pipe);
    OutputEcho echo(pipe.writeFd, QStringLiteral("standard output"));
    const QByteArray longLine = "long " + QByteArray(10000, 'x') + '\n';
    echo.Write(longLine);
    // The reader reads what there is, now and then; short lines come meanwhile.
    constexpr int kShort = 6;
    QByteArray seen;
    for (int i = 0; i < kShort; ++i) {
        seen += ReadAvailable(pipe.readFd);
        echo.Write("short " + QByteArray::number(i) + '\n');
    }
    seen += ReadAvailable(pipe.readFd);

    const QList<QByteArray> lines = seen.split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.first() + '\n', longLine) << "whole, though the pipe held only part of it";
    EXPECT_EQ(lines.last(), QByteArray());
    EXPECT_EQ(lines[lines.size() - 2], "short " + QByteArray::number(kShort - 1));
    const QRegularExpression notice(
        QStringLiteral("^(\\d+) lines were not echoed: standard output is not being read$"));
    int next = 0;
    for (const QByteArray& line : lines.mid(1, lines.size() - 2)) {
        if (line == "short " + QByteArray::number(next)) {
            ++next;
            continue;
        }
        const QRegularExpressionMatch match = notice.match(QString::fromUtf8(line));
        ASSERT_TRUE(match.hasMatch()) << "torn or out of order: " << line.left(80).toStdString();
        next += match.captured(1).toInt();
    }
    EXPECT_EQ(next, kShort) << "every short line was echoed or counted";
}

}  // namespace

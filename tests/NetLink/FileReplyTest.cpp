// FileReply: the head, then the file's bytes in pieces of the size asked for, then Finished;
// a file that ends early or cannot be read fails the reply with a reason, and the descriptor
// is let go of as soon as the bytes are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include "NetLink/FileReply.h"

namespace {

QByteArray Pattern(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    return bytes;
}

class FileReplyTest : public ::testing::Test {
protected:
    // A file holding bytes, opened for reading.
    int OpenWith(const QByteArray& bytes) {
        QFile file(m_dir.filePath(QStringLiteral("data")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_EQ(file.write(bytes), bytes.size());
        file.close();
        return ::open(QFile::encodeName(file.fileName()).constData(), O_RDONLY | O_CLOEXEC);
    }
    // Every piece until the reply ends; *outcome is how it ended.
    static QByteArray Drain(FileReply& reply, std::size_t pieceBytes, ReplySource::Piece* outcome,
                            int* pieces = nullptr) {
        QByteArray all;
        for (int n = 0;; ++n) {
            QByteArray piece;
            *outcome = reply.NextPiece(pieceBytes, &piece);
            if (*outcome != ReplySource::Piece::Ready) {
                if (pieces) *pieces = n;
                return all;
            }
            EXPECT_FALSE(piece.isEmpty());
            all += piece;
        }
    }

    QTemporaryDir m_dir;
};

TEST_F(FileReplyTest, SendsTheHeadThenTheFileInPiecesOfTheSizeAsked) {
    const QByteArray head("HEAD-0123456789");
    const struct {
        int size;
        int pieceBytes;
        int pieces;
    } cases[] = {
        {0, 64, 1},      // the head alone
        {49, 64, 1},     // head and file in one piece, exactly full
        {50, 64, 2},     // one byte more
        {1000, 16, 64},  // many pieces
        {1000, 8, 126},  // pieces smaller than the head: the head goes whole first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray bytes = Pattern(c.size);
        FileReply reply(head, OpenWith(bytes), static_cast<std::uint64_t>(bytes.size()),
                        QStringLiteral("data"));
        ReplySource::Piece outcome;
        int pieces = 0;
        const QByteArray sent =
            Drain(reply, static_cast<std::size_t>(c.pieceBytes), &outcome, &pieces);
        EXPECT_EQ(outcome, ReplySource::Piece::Finished);
        EXPECT_EQ(sent, head + bytes);
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_FALSE(reply.HoldsDescriptor()) << "let go of once its bytes are read";
    }
}

TEST_F(FileReplyTest, SendsOnlyTheAnnouncedBytesOfTheFileItWasGiven) {
    const QByteArray bytes = Pattern(5000);
    const int fd = OpenWith(bytes);
    // The file at the path replaced and grown: the reply reads the file it was given.
    ASSERT_TRUE(QFile::remove(m_dir.filePath(QStringLiteral("data"))));
    ::close(OpenWith(Pattern(9000)));
    FileReply reply("H", fd, 3000, QStringLiteral("data"));
    EXPECT_TRUE(reply.HoldsDescriptor());
    ReplySource::Piece outcome;
    EXPECT_EQ(Drain(reply, 1024, &outcome), "H" + bytes.left(3000));
    EXPECT_EQ(outcome, ReplySource::Piece::Finished);
}

TEST_F(FileReplyTest, FileThatEndsEarlyOrCannotBeReadFailsTheReply) {
    const struct {
        const char* what;
        bool folder;  // else a file shorter than announced
        const char* reason;
    } cases[] = {{"short file", false, "texture 'a' ended at byte 100 of the 300 announced"},
                 {"read error", true, "reading texture 'a' at byte 0 of 300 failed: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = c.folder ? ::open(QFile::encodeName(m_dir.path()).constData(),
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : OpenWith(Pattern(100));
        ASSERT_GE(fd, 0);
        FileReply reply("HEAD", fd, 300, QStringLiteral("texture 'a'"));
        ReplySource::Piece outcome;
        Drain(reply, 64, &outcome);
        EXPECT_EQ(outcome, ReplySource::Piece::Failed);
        EXPECT_TRUE(reply.FailureText().startsWith(QLatin1String(c.reason)))
            << reply.FailureText().toStdString();
        EXPECT_FALSE(reply.HoldsDescriptor());
    }
}

}  // namespace

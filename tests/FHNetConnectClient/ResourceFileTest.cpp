// A resource asked for into a file reaches the file as it arrives, never whole in memory, and
// an answer that ends half-way leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <future>

#include "FakeServer.h"
#include "Recorder.h"
#include "ResourceFile.h"
#include "fhnr/Agent.h"
#include "fhnr/Connection.h"

namespace fhnr {
namespace {

using test::FakeServer;
using test::Recorder;
using test::WaitUntil;

const Uuid kSession = Uuid::fromString("11111111-2222-3333-4444-555555555555");
const Uuid kTask = Uuid::fromString("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
const QString kName = QStringLiteral("big.png");
constexpr qsizetype kResourceBytes = 8 << 20;

QByteArray RandomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// An agent whose task asks for one resource into a file (a path, or an open descriptor of
// its own) and reports the outcome; resources nobody asked for are recorded.
class FileAgent : public Agent {
public:
    QString path;
    int fd = -1;
    std::promise<unsigned> outcome;
    std::uint64_t size = 0;
    Recorder pushed;

    QString GetDataType() override { return "TestAgent:1.0"; }
    unsigned ExecuteTask(const Uuid&, const void*, std::uint32_t, const QString&) override {
        const unsigned result = fd >= 0 ? RequestResource(kSession, kName, fd, &size)
                                        : RequestResource(kSession, kName, path);
        outcome.set_value(result);
        return TaskResultCompleted;
    }
    unsigned SetResourceData(const Uuid&, const QString& name, const void*,
                             std::uint32_t bytes) override {
        pushed.Add(QStringLiteral("%1:%2").arg(name).arg(bytes));
        return 0;
    }
};

TEST(ResourceIntoAFile, IsWrittenAsItArrivesAndLeavesNothingWhenCutOff) {
    enum class Target { Path, Descriptor, MissingFolder };
    enum class Act {
        FinishAfterHalf,     // the second half follows the first
        PeerEndsAfterHalf,   // the peer goes away in the middle of the payload
        FinishAfterTimeout,  // the second half comes after the time-out has passed
        SendWhole,           // all at once
        StartAfterTimeout,   // the answer only begins once the request has timed out
    };
    const struct Case {
        const char* what;
        Target target;
        Act act;
        unsigned expected;
    } cases[] = {
        {"whole, replacing an older file", Target::Path, Act::FinishAfterHalf, 0},
        {"peer ends mid-payload", Target::Path, Act::PeerEndsAfterHalf, 2},
        {"an answer begun is awaited past the time-out", Target::Path, Act::FinishAfterTimeout, 0},
        {"into an open descriptor", Target::Descriptor, Act::FinishAfterHalf, 0},
        {"a folder that does not exist", Target::MissingFolder, Act::SendWhole, 5},
        {"an answer after the time-out is no file", Target::Path, Act::StartAfterTimeout, 3},
    };
    const QByteArray bytes = RandomBytes(kResourceBytes);
    const QByteArray packet =
        MakePacket(AGENT_CMD_SETRESOURCEDATA, kSession, {}, 0, EncodeResource(kName, bytes))
            .ToBytes();
    const qsizetype head = packet.size() - bytes.size();
    const qsizetype half = bytes.size() / 2;
    // Long enough for the answer to begin on a loaded machine, short enough to wait past.
    constexpr int kShortTimeoutMs = 1000;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString target = c.target == Target::MissingFolder ? dir.filePath("no/such/big.png")
                                                                 : dir.filePath("big.png");
        const QString staging = dir.filePath("staging");
        QFile old(target);
        if (c.target == Target::Path) {
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("OLD");
            old.close();
        }
        FileAgent agent;
        agent.path = target;
        if (c.target == Target::Descriptor) {
            agent.fd =
                ::open(QFile::encodeName(staging).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(agent.fd, 0);
        }
        const bool shortTimeout =
            c.act == Act::FinishAfterTimeout || c.act == Act::StartAfterTimeout;
        agent.SetResourceTimeout(shortTimeout ? kShortTimeoutMs : 10000);
        std::future<unsigned> outcome = agent.outcome.get_future();

        FakeServer server;
        std::unique_ptr<Connection> connection(
            Connection::GetConnection("127.0.0.1", server.Port(), nullptr, 5000));
        ASSERT_TRUE(connection);
        std::future<int> run =
            std::async(std::launch::async, [&] { return connection->RunAgent(&agent); });
        server.Send(AGENT_CMD_SETSESSIONDATA, kSession, kTask, 0, EncodeCounted("s|p|o|t", "A"));
        server.Send(AGENT_CMD_EXECUTETASK, kSession, kTask, 0,
                    EncodeCounted("t|description:d", "D"));
        ASSERT_TRUE(server.WaitFor(AGENT_STATUS_REQUESTRESOURCE));
        const auto asked = std::chrono::steady_clock::now();

        // Bytes of the resource already in the file being written (temporary or given).
        const auto onDisk = [&]() -> qint64 {
            if (agent.fd >= 0) {
                struct stat st {};
                return ::fstat(agent.fd, &st) == 0 ? st.st_size : -1;
            }
            const QFileInfoList files = QDir(dir.path()).entryInfoList(QDir::Files);
            for (const QFileInfo& f : files)
                if (f.fileName().startsWith("big.png.")) return f.size();
            return -1;
        };
        if (c.act == Act::StartAfterTimeout) {
            ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            ASSERT_TRUE(server.SendRaw(packet));
            EXPECT_TRUE(
                agent.pushed.WaitForLine(QStringLiteral("%1:%2").arg(kName).arg(bytes.size())));
        } else if (c.act == Act::SendWhole) {
            ASSERT_TRUE(server.SendRaw(packet));
        } else {
            ASSERT_TRUE(server.SendRaw(packet.left(head + half)));
            ASSERT_TRUE(WaitUntil([&] { return onDisk() == half; }))
                << "on disk: " << onDisk() << " of " << half;
            if (c.act == Act::FinishAfterTimeout) {
                // Still waiting, with its time-out well passed.
                ASSERT_TRUE(WaitUntil([&] {
                    return std::chrono::steady_clock::now() - asked >
                           std::chrono::milliseconds(2 * kShortTimeoutMs);
                }));
                EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
            }
            if (c.act == Act::PeerEndsAfterHalf)
                server.CloseClient();
            else
                ASSERT_TRUE(server.SendRaw(packet.mid(head + half)));
        }
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(outcome.get(), c.expected);

        QStringList expectedFiles;
        if (c.target == Target::Path) expectedFiles << "big.png";
        if (c.target == Target::Descriptor) expectedFiles << "staging";
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), expectedFiles);
        if (c.target == Target::Path) {
            EXPECT_EQ(ReadFile(target), c.expected == 0 ? bytes : QByteArray("OLD"));
        }
        if (c.target == Target::Descriptor) {
            EXPECT_EQ(agent.size, std::uint64_t(bytes.size()));
            EXPECT_EQ(ReadFile(staging), bytes);
            ::close(agent.fd);
        }
        connection->StopAgent();
        run.get();
    }
}

// Measured before: the reader wrote into the requester's descriptor by its number, so a
// requester that closed it as it stopped waiting (the agent's Stop or Close mid-answer) could
// have the rest of the answer written into whatever file was opened next under that number.
TEST(ResourceIntoAFile, AnswerGoesOnlyIntoTheFileTheDescriptorNamedWhenItWasGiven) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto openFile = [&](const char* name) {
        return ::open(QFile::encodeName(dir.filePath(name)).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    };
    const int given = openFile("staged");
    ASSERT_GE(given, 0);
    ResourceFile file = ResourceFile::ForDescriptor(given);
    ASSERT_TRUE(file.Write("first ", 6));
    // The requester stops waiting and closes its descriptor; the next file opened takes its
    // number.
    ::close(given);
    const int other = openFile("other");
    ASSERT_EQ(other, given) << "the number was not reused; the case does not show the fault";
    EXPECT_TRUE(file.Write("second", 6));
    EXPECT_TRUE(file.Commit());
    ::close(other);
    EXPECT_EQ(ReadFile(dir.filePath("staged")), QByteArray("first second"));
    EXPECT_EQ(ReadFile(dir.filePath("other")), QByteArray());
}

}  // namespace
}  // namespace fhnr

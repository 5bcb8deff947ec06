// The agent with the real render worker between a scripted server and the stand-in renderer:
// one sample frame goes from the server's task to a rendered picture back at the server, the
// worker's resource requests answered by the server on the way.
#include <QDir>
#include <QFile>
#include <QImage>
#include <cstdlib>
#include <map>

#include "ServerRelayFixture.h"

using namespace fhnr;
using namespace testsupport;

namespace {

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class RealWorkerTest : public ServerRelayTest {
protected:
    std::unique_ptr<TestAgent> MakeAgent() override {
        // The worker inherits these: whatever it keeps per user stays in this test's folders.
        for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            setenv(variable, home_.path().toLocal8Bit().constData(), 1);
        // The renderer's data folder is recognised by this file.
        QDir(root_.path()).mkpath("sedata");
        QFile marker(root_.filePath("sedata/shaders.lob"));
        marker.open(QIODevice::WriteOnly);
        return std::make_unique<TestAgent>(
            "NodeRenderer",
            QStringList{"--root", root_.path(), "--workspace", workspace_.path(), "--port", "1"});
    }

    QTemporaryDir home_;
    QTemporaryDir root_;
    QTemporaryDir workspace_;
};

}  // namespace

TEST_F(RealWorkerTest, SampleFrameComesBackAsAPicture) {
#ifndef FARM_HAVE_NODE_RENDERER
    GTEST_SKIP() << "the render worker is not part of this build";
#else
    const QString samples = QStringLiteral(FARM_SAMPLES_DIR) + "/animation/";
    std::map<QString, QByteArray> resources{
        {"fhd::resetSnapshot", ReadFile(samples + "reset.xml")},
    };
    for (const QString& name : QDir(samples + "textures").entryList(QDir::Files))
        resources[name] = ReadFile(samples + "textures/" + name);

    SendSession(ReadFile(samples + "session.xml"), "fhd::session|Sample animation|user1");
    SendTask(ReadFile(samples + "frames/frame0001.xml"),
             "fhd::snapshot|description:user1|frame0001|frame0001.png");

    std::map<unsigned, QByteArray> results;
    unsigned expected = 0;
    bool completed = false;
    Packet p;
    while (!completed && server_->Receive(&p, 30000)) {
        const PacketHeader& h = p.header;
        if (h.messageID == AGENT_STATUS_REQUESTRESOURCE) {
            QString name;
            DecodeText(p.payload, &name);
            ASSERT_TRUE(resources.count(name)) << "unexpected resource " << name.toStdString();
            ASSERT_TRUE(server_->Send(MakePacket(AGENT_CMD_SETRESOURCEDATA, session_, Uuid(), 0,
                                                 EncodeResource(name, resources[name]))));
        } else if (h.messageID == AGENT_STATUS_TASKSTARTED) {
            expected = h.parameter;
        } else if (h.messageID == AGENT_STATUS_TASKRESULT) {
            results[h.parameter] = p.payload;
        } else if (h.messageID == AGENT_STATUS_TASKERROR) {
            QString message;
            std::uint32_t code = 0;
            DecodeError(p.payload, &message, &code);
            FAIL() << "task failed: " << code << " " << message.toStdString();
        } else if (h.messageID == AGENT_STATUS_TASKCOMPLETED) {
            EXPECT_EQ(h.taskID, task_);
            completed = true;
        }
    }
    ASSERT_TRUE(completed);
    EXPECT_EQ(expected, 1u);
    ASSERT_EQ(results.size(), 1u);
    const QImage picture = QImage::fromData(results[0]);
    EXPECT_EQ(picture.size(), QSize(640, 360));
    EXPECT_GT(agent().WorkerPid(), 0) << "the worker stays for the next task";
#endif
}

// The real desktop server started on a working folder whose documents are not what it wrote:
// symbolic links (to an endless device, to themselves: never followed), FIFOs, folders, files
// past any document's size, another kind of document, values nothing can be restored from, a
// relative render bin. Each time the server still starts, listens and stays small; what it could
// not read is set aside under a ".corrupt-" name and named in its log; what it could read is
// restored. Data files of the same kinds are answered as missing and named in the log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <functional>

#include "LocalServerE2E.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

// Room for the server's threads and its work, far from what an unbounded read takes: a server
// that reads an endless file fails at this limit instead of filling the machine.
constexpr rlim_t kAddressSpace = rlim_t(4) << 30;
// What the server may have used at its peak once it runs: a few tens of MiB normally, several
// GiB after reading /dev/zero for a while.
constexpr qint64 kMaxPeakRssKiB = 256 * 1024;
// Larger than any document the server accepts, and sparse, so it costs no disk.
constexpr qint64 kHugeFileBytes = qint64(4) << 30;

const QString kAgentType = QStringLiteral("tesrender");
const fhnr::Uuid kSession = fhnr::Uuid::fromString("5e551011-0000-4000-8000-000000000001");
const fhnr::Uuid kTask = fhnr::Uuid::fromString("7a5c0001-0000-4000-8000-000000000002");

QByteArray QueueDocument(const QString& body) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<ServerQueueDocument type=\"queue\" name=\"render task queue\">\n"
               "  <ServerQueue>\n%1  </ServerQueue>\n</ServerQueueDocument>\n")
        .arg(body)
        .toUtf8();
}

QString SessionElement(const QString& id) {
    return QStringLiteral(
               "    <Session>\n      <SessionID value=\"%1\"/>\n"
               "      <Description value=\"scene\"/>\n"
               "      <DataType value=\"%2\"/>\n    </Session>\n")
        .arg(id, kAgentType);
}

// A Job element of the active document, without the child named `without` when given.
QString JobElement(const QString& task, const QString& session, const char* without = nullptr) {
    const std::pair<const char*, QString> children[] = {{"TaskID", task},
                                                        {"SessionID", session},
                                                        {"Status", "Paused"},
                                                        {"Description", kAgentType},
                                                        {"Type", "snapshot"}};
    QString text = QStringLiteral("    <Job>\n");
    for (const auto& child : children) {
        if (without && QLatin1String(child.first) == QLatin1String(without)) continue;
        text += QStringLiteral("      <%1 value=\"%2\"/>\n")
                    .arg(QLatin1String(child.first), child.second);
    }
    return text + QStringLiteral("    </Job>\n");
}

// The active document with one good session and its paused job.
QByteArray OneGoodJob() {
    return QueueDocument(SessionElement(kSession.toString()) +
                         JobElement(kTask.toString(), kSession.toString()));
}

const QString kActive = QStringLiteral("Server_Active_Queue.fhx");
const QString kCompleted = QStringLiteral("Server_Completed_Queue.fhx");
const QString kSettings = QStringLiteral("Server_Settings.fhx");

QString SessionFile(const QString& name) {
    return kSession.toString() + QLatin1Char('/') + name;
}

bool Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool Link(const QString& path, const char* target) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::symlink(target, QFile::encodeName(path).constData()) == 0;
}

// A symbolic link to its own name: opening it never reaches a file.
bool LinkLoop(const QString& path) {
    return Link(path, QFile::encodeName(QFileInfo(path).fileName()).constData());
}

class DocumentReadE2E : public LocalServerE2E {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_env = farmtest::IsolatedEnvironment(m_root.path());
        m_work = QDir(m_env.value(QStringLiteral("JOBHUB_WORKDIR")));
        m_server.SetChildSetup([] {
            const rlimit limit{kAddressSpace, kAddressSpace};
            ::setrlimit(RLIMIT_AS, &limit);
        });
    }
    // Starts the server on the prepared folder; it must listen and serve a client.
    void Start() {
        ASSERT_TRUE(m_server.StartLocalServer(m_env, &m_port)) << m_server.Output().toStdString();
        auto client = Peer(QStringLiteral("client"));
        ASSERT_TRUE(client->Sync());
    }
    QString Work(const QString& name) const { return m_work.filePath(name); }
    // The files set aside as name.corrupt-<time> beside name.
    QStringList SetAside(const QString& name) const {
        const QFileInfo info(Work(name));
        return QDir(info.absolutePath())
            .entryList(QStringList{info.fileName() + QStringLiteral(".corrupt-*")},
                       QDir::AllEntries | QDir::System | QDir::Hidden);
    }
    QByteArray ReadWork(const QString& name) const {
        QFile file(Work(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QDir m_work;
};

struct BadInput {
    const char* name;
    std::function<bool(const QDir& work)> prepare;
    QString setAside;    // the file that must be set aside; empty: none
    QStringList logged;  // texts that must be in the server's log
    QString kept;        // a document that must hold keptText afterwards; empty: none
    QByteArray keptText;
};

void PrintTo(const BadInput& input, std::ostream* os) {
    *os << input.name;
}

class BadDocument : public DocumentReadE2E, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadDocument, ServerListensStaysSmallAndSaysWhatItRefused) {
    const BadInput& input = GetParam();
    ASSERT_TRUE(input.prepare(m_work)) << "preparing the working folder";
    Start();
    const qint64 peak = ServerStatusKiB("VmHWM:");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMaxPeakRssKiB);
    if (!input.setAside.isEmpty()) {
        EXPECT_EQ(SetAside(input.setAside).size(), 1)
            << QDir(m_work).entryList(QDir::AllEntries | QDir::System).join(' ').toStdString();
    }
    const QString log = CaughtUpLog();
    for (const QString& text : input.logged)
        EXPECT_TRUE(log.contains(text)) << text.toStdString() << "\n" << log.toStdString();
    if (!input.kept.isEmpty()) {
        EXPECT_TRUE(ReadWork(input.kept).contains(input.keptText))
            << ReadWork(input.kept).toStdString();
    }
}

const BadInput kBadInputs[] = {
    {"ActiveQueueLinksToDevZero",
     [](const QDir& work) { return Link(work.filePath(kActive), "/dev/zero"); },
     kActive,
     {"Server_Active_Queue.fhx is a symbolic link, which is not followed; kept as"},
     {},
     {}},
    {"CompletedQueueIsAFifo",
     [](const QDir& work) {
         return ::mkfifo(QFile::encodeName(work.filePath(kCompleted)).constData(), 0600) == 0;
     },
     kCompleted,
     {"Server_Completed_Queue.fhx is a FIFO, not a regular file; kept as"},
     {},
     {}},
    {"ActiveQueuePastAnyDocumentSize",
     [](const QDir& work) {
         QFile file(work.filePath(kActive));
         return file.open(QIODevice::WriteOnly) && file.resize(kHugeFileBytes);
     },
     kActive,
     {QStringLiteral("Server_Active_Queue.fhx holds %1 bytes or more, over the")
          .arg(kHugeFileBytes)},
     {},
     {}},
    {"ActiveQueueIsALinkLoop",
     [](const QDir& work) { return LinkLoop(work.filePath(kActive)); },
     kActive,
     {"Queue document: ",
      "Server_Active_Queue.fhx is a symbolic link, which is not followed; "
      "kept as"},
     {},
     {}},
    {"ActiveBackupIsALinkLoop",
     [](const QDir& work) {
         return Write(work.filePath(kActive), OneGoodJob()) &&
                LinkLoop(work.filePath(QStringLiteral("Server_Active_Queue.bak")));
     },
     QStringLiteral("Server_Active_Queue.bak"),
     {"Server_Active_Queue.bak is a symbolic link, which is not followed"},
     kActive,
     kTask.toString().toUtf8()},
    {"CompletedQueueIsALinkLoop",
     [](const QDir& work) { return LinkLoop(work.filePath(kCompleted)); },
     kCompleted,
     {"Server_Completed_Queue.fhx is a symbolic link, which is not followed"},
     {},
     {}},
    {"QueueValuesAllInvalid",
     [](const QDir& work) {
         return Write(work.filePath(kActive),
                      QueueDocument(SessionElement("no session") +
                                    JobElement("not-a-task-id", kSession.toString()) +
                                    JobElement(kTask.toString(), "") +
                                    JobElement(kTask.toString(), kSession.toString(), "Type")));
     },
     kActive,
     {"Server_Active_Queue.fhx: session 1 skipped: SessionID 'no session' is no id",
      "Server_Active_Queue.fhx: job 1 skipped: TaskID 'not-a-task-id' is no id",
      "Server_Active_Queue.fhx: job 2 skipped: SessionID '' is no id",
      "Server_Active_Queue.fhx: job 3 skipped: it has no <Type> element",
      "none of its 3 jobs can be restored"},
     {},
     {}},
    {"SettingsLinkToDevZero",
     [](const QDir& work) { return Link(work.filePath(kSettings), "/dev/zero"); },
     kSettings,
     {"Server settings not loaded:",
      "Server_Settings.fhx is a symbolic link, which is not followed"},
     {},
     {}},
    {"SettingsIsALinkLoop",
     [](const QDir& work) { return LinkLoop(work.filePath(kSettings)); },
     kSettings,
     {"Server settings not loaded:",
      "Server_Settings.fhx is a symbolic link, which is not followed; kept as"},
     {},
     {}},
    {"SettingsIsAFolder",
     [](const QDir& work) { return QDir().mkpath(work.filePath(kSettings)); },
     kSettings,
     {"Server_Settings.fhx is a folder, not a regular file"},
     {},
     {}},
    {"SettingsOfAnotherKind",
     [](const QDir& work) {
         return Write(work.filePath(kSettings),
                      "<?xml version=\"1.0\"?>\n<ResourceDocument type=\"list\"><Port "
                      "value=\"80\"/></ResourceDocument>");
     },
     kSettings,
     {"the root element <ResourceDocument> holds no <ServerSettings> element"},
     {},
     {}},
    {"RelativeRenderBin",
     [](const QDir& work) { return farmtest::WriteServerSettings(work.path(), "renders/bin"); },
     QString(),
     {"RenderBinFolder 'renders/bin' in the server settings is not an absolute path; keeping "
      "the default render bin"},
     kSettings,
     "<RenderBinFolder value=\"\"/>"},
    {"ResourceListOfAnotherKind",
     [](const QDir& work) {
         return Write(work.filePath(kActive), OneGoodJob()) &&
                Write(work.filePath(SessionFile("Resources.fhx")),
                      "<ServerSettingsDocument><ServerSettings/></ServerSettingsDocument>");
     },
     SessionFile("Resources.fhx"),
     {"the root element <ServerSettingsDocument> is no resource list"},
     {},
     {}},
    {"ResourceListIsALinkLoop",
     [](const QDir& work) {
         return Write(work.filePath(kActive), OneGoodJob()) &&
                LinkLoop(work.filePath(SessionFile("Resources.fhx")));
     },
     SessionFile("Resources.fhx"),
     {"Resource list: ", "Resources.fhx is a symbolic link, which is not followed"},
     {},
     {}},
    {"ResourceListLinksToDevZero",
     [](const QDir& work) {
         return Write(work.filePath(kActive), OneGoodJob()) &&
                Link(work.filePath(SessionFile("Resources.fhx")), "/dev/zero");
     },
     SessionFile("Resources.fhx"),
     {"Resources.fhx is a symbolic link, which is not followed; kept as"},
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Inputs, BadDocument, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                             return std::string(info.param.name);
                         });

// The task ids of the server's task list, in its order.
std::vector<fhnr::Uuid> TaskList(TestPeer& peer) {
    std::vector<fhnr::Uuid> tasks;
    if (!peer.Send(fhnr::CLIENT_CMD_REQTASKLIST)) return tasks;
    fhnr::Packet packet;
    while (peer.WaitFor(fhnr::INFO_TASK_DETAILS, &packet)) {
        QString text;
        fhnr::DecodeText(packet.payload, &text);
        if (text.contains(QStringLiteral("LastTask|NullTerminator|RefreshingTasks"))) break;
        tasks.push_back(packet.header.taskID);
    }
    return tasks;
}

TEST_F(DocumentReadE2E, EntriesThatCannotBeRestoredAreSkippedAndTheOthersRestored) {
    ASSERT_TRUE(
        Write(Work(kActive), QueueDocument(SessionElement(kSession.toString()) +
                                           JobElement(kTask.toString(), kSession.toString()) +
                                           JobElement("", kSession.toString()) +
                                           JobElement(kTask.toString(), kSession.toString()))));
    Start();
    auto client = Peer(QStringLiteral("client"));
    EXPECT_EQ(TaskList(*client), std::vector<fhnr::Uuid>{kTask});
    const QString log = CaughtUpLog();
    EXPECT_TRUE(log.contains("Server_Active_Queue.fhx: job 2 skipped: TaskID '' is no id"))
        << log.toStdString();
    EXPECT_TRUE(log.contains(
        QStringLiteral("Queue documents list task %1 twice; the later entry is skipped")
            .arg(kTask.toString())))
        << log.toStdString();
    EXPECT_TRUE(SetAside(kActive).isEmpty()) << "a document with entries to restore is kept";
}

// The resource list document naming "tex" in resource0000.dat.
QByteArray ResourceList() {
    return QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<ResourceDocument type=\"list\" name=\"session resources list\">\n"
                      "  <Resource>\n    <ResourceKey value=\"" +
                      kSession.toString().toUtf8() +
                      "|tex\"/>\n    <ResourceFileName value=\"resource0000.dat\"/>\n"
                      "  </Resource>\n</ResourceDocument>\n");
}

struct UnreadableResource {
    const char* name;
    std::function<bool(const QDir& work)> prepare;
    bool listSetAside;
    const char* why;  // the reason the log gives
};

void PrintTo(const UnreadableResource& input, std::ostream* os) { *os << input.name; }

class ResourceAnswer : public DocumentReadE2E,
                       public ::testing::WithParamInterface<UnreadableResource> {};

TEST_P(ResourceAnswer, UnreadableResourceIsAnsweredAsMissing) {
    const UnreadableResource& input = GetParam();
    ASSERT_TRUE(Write(Work(kActive), OneGoodJob()));
    ASSERT_TRUE(input.prepare(m_work));
    Start();
    EXPECT_EQ(SetAside(SessionFile("Resources.fhx")).size(), input.listSetAside ? 1 : 0);

    // The restored task runs once it is resumed; its worker asks for the resource.
    auto agent = std::make_unique<TestPeer>();
    ASSERT_TRUE(agent->Connect(m_port));
    ASSERT_TRUE(agent->RegisterAgent(QStringLiteral("node"), kAgentType));
    auto client = Peer(QStringLiteral("client"));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_PAUSETASK, {}, kTask, 0, fhnr::EncodeValue(0)));
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK));
    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_TASKSTARTED, kSession, kTask, 1));
    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_REQUESTRESOURCE, kSession, kTask, 0,
                            fhnr::EncodeText(QStringLiteral("tex"))));
    fhnr::Packet answer;
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_SETRESOURCEDATA, &answer));
    QString name;
    QByteArray bytes;
    ASSERT_TRUE(fhnr::DecodeResource(answer.payload, &name, &bytes));
    EXPECT_EQ(name, QStringLiteral("tex"));
    EXPECT_TRUE(bytes.isEmpty()) << "a missing resource has no bytes";
    ASSERT_TRUE(agent->Sync());
    const QString log = CaughtUpLog();
    const int at = log.indexOf(QStringLiteral("Resource tex answered as missing: "));
    ASSERT_GE(at, 0) << log.toStdString();
    EXPECT_TRUE(log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at).contains(input.why))
        << log.toStdString();
    agent->Close();
}

const UnreadableResource kUnreadableResources[] = {
    // The list was cut off mid-write; the resource file it named is still there.
    {"ListCutOff",
     [](const QDir& work) {
         return Write(work.filePath(SessionFile("resource0000.dat")), "TEXTURE") &&
                Write(work.filePath(SessionFile("Resources.fhx")), ResourceList().left(150));
     },
     true, "the session has no resource of that name"},
    {"ResourceFileIsAFifo",
     [](const QDir& work) {
         return Write(work.filePath(SessionFile("Resources.fhx")), ResourceList()) &&
                ::mkfifo(QFile::encodeName(work.filePath(SessionFile("resource0000.dat"))),
                         0600) == 0;
     },
     false, "resource0000.dat is a FIFO, not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, ResourceAnswer, ::testing::ValuesIn(kUnreadableResources),
                         [](const ::testing::TestParamInfo<UnreadableResource>& info) {
                             return std::string(info.param.name);
                         });

// Past what one packet can carry (1 GiB), below 4 GiB; sparse, so it costs no disk.
constexpr qint64 kPastAnyPayloadBytes = qint64(3) << 30;

// One kind of file that is no data file, put in place of session data, task data and a result.
struct UnreadableData {
    const char* name;
    std::function<bool(const QString& path)> make;
    QString why;  // the reason the log gives
};

void PrintTo(const UnreadableData& input, std::ostream* os) {
    *os << input.name;
}

class DataAnswer : public DocumentReadE2E, public ::testing::WithParamInterface<UnreadableData> {
protected:
    // The log line that begins with text; empty when there is none.
    QString LogLine(const QString& text) {
        const QString log = CaughtUpLog();
        const int at = log.indexOf(text);
        return at < 0 ? QString() : log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at);
    }
};

// Each is answered as missing, as an unreadable resource is: the agent gets session and task
// data without bytes, the client a result without bytes; the log says which file and why.
TEST_P(DataAnswer, UnreadableDataIsAnsweredAsMissingAndLogged) {
    const UnreadableData& input = GetParam();
    const QString taskFile = kTask.toString();
    ASSERT_TRUE(Write(Work(kActive), OneGoodJob()));
    for (const QString& name : {SessionFile("session.dat"), SessionFile(taskFile + ".dat"),
                                SessionFile(taskFile + "/result.0.dat")}) {
        QDir().mkpath(QFileInfo(Work(name)).absolutePath());
        ASSERT_TRUE(input.make(Work(name))) << name.toStdString();
    }
    Start();

    auto agent = std::make_unique<TestPeer>();
    ASSERT_TRUE(agent->Connect(m_port));
    ASSERT_TRUE(agent->RegisterAgent(QStringLiteral("node"), kAgentType));
    auto client = Peer(QStringLiteral("client"));
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_PAUSETASK, {}, kTask, 0, fhnr::EncodeValue(0)));
    fhnr::Packet packet;
    QString text;
    QByteArray bytes;
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA, &packet));
    ASSERT_TRUE(fhnr::DecodeCounted(packet.payload, &text, &bytes));
    EXPECT_TRUE(bytes.isEmpty()) << "session data of " << bytes.size() << " bytes";
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &packet));
    ASSERT_TRUE(fhnr::DecodeCounted(packet.payload, &text, &bytes));
    EXPECT_TRUE(bytes.isEmpty()) << "task data of " << bytes.size() << " bytes";
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_REQTASKRESULT, kSession, kTask, 0));
    ASSERT_TRUE(client->WaitFor(fhnr::STATUS_TASK_RESULT, &packet));
    EXPECT_TRUE(packet.payload.isEmpty()) << "a result of " << packet.payload.size() << " bytes";
    ASSERT_TRUE(client->Sync());

    const qint64 peak = ServerStatusKiB("VmHWM:");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMaxPeakRssKiB);
    const struct {
        const char* answer;
        QString file;
    } answers[] = {{"Session data answered as missing: ", "session.dat"},
                   {"Task data answered as missing: ", taskFile + ".dat"},
                   {"Result 0 answered as missing: ", "result.0.dat"}};
    for (const auto& answer : answers) {
        const QString line = LogLine(QLatin1String(answer.answer));
        EXPECT_TRUE(line.contains(QLatin1Char('/') + answer.file + QLatin1Char(' ') + input.why))
            << answer.answer << "\n"
            << TodaysLog().toStdString();
    }
    agent->Close();
}

const UnreadableData kUnreadableData[] = {
    {"Folder", [](const QString& path) { return QDir().mkpath(path); },
     "is a folder, not a regular file"},
    {"LinkLoop", LinkLoop, "is a symbolic link, which is not followed"},
    {"Fifo",
     [](const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; },
     "is a FIFO, not a regular file"},
    {"LinkToDevZero", [](const QString& path) { return Link(path, "/dev/zero"); },
     "is a symbolic link, which is not followed"},
    {"SparsePastAnyPayload",
     [](const QString& path) {
         QFile file(path);
         return file.open(QIODevice::WriteOnly) && file.resize(kPastAnyPayloadBytes);
     },
     QStringLiteral("holds %1 bytes or more, over the %2 bytes allowed")
         .arg(kPastAnyPayloadBytes)
         .arg(fhnr::kMaxBytesPayload)},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DataAnswer, ::testing::ValuesIn(kUnreadableData),
                         [](const ::testing::TestParamInfo<UnreadableData>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

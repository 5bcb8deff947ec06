// FakeWorker: a stand-in render worker for the node agent's tests, built on the packet codec.
//
// It connects to the agent's worker link like the real worker (--port, the token from
// JOBHUB_WORKER_TOKEN in its CLIENT_CONNECT), registers, and then obeys a script. Everything
// it receives and does is appended, one line each, to the file named by FAKE_WORKER_LOG, so a
// test can wait for a line to appear.
//
// FAKE_WORKER_START chooses how it starts:
//   (unset)        connect, register, serve
//   exit:N         exit with status N at once
//   silent         never connect (waits until killed)
//   unregistered   connect but never register
//   deaf           connect and register, then never read again
//   token:T        send T as the token instead of the one it was given
//   version        send CLIENT_CONNECT with another protocol version
//   args           log its arguments, working folder and open descriptors, then exit 0
// The data of each AGENT_CMD_EXECUTETASK is a script of commands separated by ';':
//   started N | progress F | result I TEXT | complete | error CODE MESSAGE | status |
//   warning | request NAME | malformed | crash | sleepms N | exit N
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fhnr/MessageCodes.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"

using namespace fhnr;

namespace {

int g_socket = -1;
PacketFramer g_framer;
std::vector<Packet> g_pending;

void Log(const QString& line) {
    const char* path = std::getenv("FAKE_WORKER_LOG");
    if (!path || !*path) return;
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    (void)ignored;
    close(fd);
}

// Data as text for the log: short data as it is, long data by size and digest.
QString DataText(const QByteArray& data) {
    if (data.size() <= 64) return QString::fromUtf8(data);
    return QStringLiteral("<%1 bytes %2>")
        .arg(data.size())
        .arg(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()));
}

void Send(const Packet& packet) {
    const QByteArray bytes = packet.ToBytes();
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(bytes.size())) {
        const ssize_t n = send(g_socket, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            Log("SENDFAILED");
            _exit(0);
        }
        sent += static_cast<std::size_t>(n);
    }
}

// The next packet from the agent; exits when the link ends.
Packet Receive() {
    while (g_pending.empty()) {
        char buffer[65536];
        const ssize_t n = recv(g_socket, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            Log("LINKCLOSED");
            _exit(0);
        }
        if (!g_framer.Feed(buffer, static_cast<std::size_t>(n), &g_pending)) {
            Log("FRAMINGERROR");
            _exit(0);
        }
    }
    Packet p = g_pending.front();
    g_pending.erase(g_pending.begin());
    return p;
}

void LogArguments(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    Log(QStringLiteral("ARGS ") + args.join(QLatin1Char('\x1f')));
    char cwd[4096];
    Log(QStringLiteral("CWD ") + QString::fromLocal8Bit(getcwd(cwd, sizeof(cwd)) ? cwd : ""));
    const char* token = std::getenv("JOBHUB_WORKER_TOKEN");
    Log(QStringLiteral("TOKEN ") + QString::fromLocal8Bit(token ? token : ""));
    int extra = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) ++extra;
        }
        closedir(dir);
    }
    Log(QStringLiteral("FDS %1").arg(extra));
}

quint16 PortFromArguments(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0) return static_cast<quint16>(std::atoi(argv[i + 1]));
    }
    return 0;
}

void Connect(quint16 port) {
    g_socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(g_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Log("CONNECTFAILED");
        _exit(-3);
    }
}

void RunScript(const Packet& task, const QString& script) {
    const Uuid session = task.header.sessionID;
    const Uuid id = task.header.taskID;
    for (const QString& raw : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString command = raw.trimmed();
        const QString verb = command.section(QLatin1Char(' '), 0, 0);
        const QString rest = command.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("started")) {
            Send(MakePacket(AGENT_STATUS_TASKSTARTED, session, id, rest.toUInt()));
        } else if (verb == QLatin1String("progress")) {
            Send(MakePacket(AGENT_STATUS_TASKPROGRESS, session, id, 0, EncodeFloat(rest.toFloat())));
        } else if (verb == QLatin1String("result")) {
            Send(MakePacket(AGENT_STATUS_TASKRESULT, session, id, rest.section(' ', 0, 0).toUInt(),
                            rest.section(' ', 1).toUtf8()));
        } else if (verb == QLatin1String("complete")) {
            Send(MakePacket(AGENT_STATUS_TASKCOMPLETED, session, id));
        } else if (verb == QLatin1String("error")) {
            Send(MakePacket(AGENT_STATUS_TASKERROR, session, id, 0,
                            EncodeError(rest.section(' ', 1), rest.section(' ', 0, 0).toUInt())));
        } else if (verb == QLatin1String("status")) {
            Send(MakePacket(AGENT_STATUS_WORKING));
        } else if (verb == QLatin1String("warning")) {
            Send(MakePacket(AGENT_STATUS_TASKWARNING, session, id, 0, EncodeValue(4)));
        } else if (verb == QLatin1String("request")) {
            Send(MakePacket(AGENT_STATUS_REQUESTRESOURCE, session, id, 0, EncodeText(rest)));
            const Packet reply = Receive();
            QString name;
            QByteArray bytes;
            DecodeResource(reply.payload, &name, &bytes);
            Log(QStringLiteral("RESOURCE %1 %2 %3 %4")
                    .arg(QString::fromLatin1(MessageName(reply.header.messageID)),
                         reply.header.sessionID.toString(), name, DataText(bytes)));
        } else if (verb == QLatin1String("malformed")) {
            Send(MakePacket(AGENT_STATUS_TASKPROGRESS, session, id, 0, QByteArray("\x01\x02", 2)));
        } else if (verb == QLatin1String("crash")) {
            Log("CRASH");
            _exit(3);
        } else if (verb == QLatin1String("sleepms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rest.toInt()));
        } else if (verb == QLatin1String("exit")) {
            _exit(rest.toInt());
        }
        Log(QStringLiteral("DID ") + command);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const QString start = QString::fromLocal8Bit(std::getenv("FAKE_WORKER_START"));
    if (start == QLatin1String("args")) {
        LogArguments(argc, argv);
        return 0;
    }
    Log(QStringLiteral("PID %1").arg(getpid()));
    if (start.startsWith(QLatin1String("exit:"))) return start.mid(5).toInt();
    if (start == QLatin1String("silent")) {
        for (;;) pause();
    }

    Connect(PortFromArguments(argc, argv));
    QString token = QString::fromLocal8Bit(std::getenv("JOBHUB_WORKER_TOKEN"));
    if (start.startsWith(QLatin1String("token:"))) token = start.mid(6);
    Packet hello = MakePacket(CLIENT_CONNECT, Uuid(), Uuid(), 0,
                              EncodeText(token.isEmpty() ? QStringLiteral("FakeWorker")
                                                         : QStringLiteral("FakeWorker|") + token));
    if (start == QLatin1String("version")) hello.header.version = PACKET_VERSION + 1;
    Send(hello);
    const Packet answer = Receive();
    Log(QStringLiteral("CONNECT ") + QString::fromLatin1(MessageName(answer.header.messageID)));
    // Like the real worker: a refusal ends the worker with -1.
    if (answer.header.messageID != CLIENT_CONNECT_ACCEPTED) return -1;
    if (start == QLatin1String("unregistered")) {
        for (;;) Receive();
    }
    Send(MakePacket(AGENT_REGISTER, Uuid(), Uuid(), 0, EncodeText(QStringLiteral("Fake:1"))));
    Send(MakePacket(AGENT_STATUS_AVAILABLE));
    Log("REGISTERED");
    if (start == QLatin1String("deaf")) {
        for (;;) pause();
    }

    for (;;) {
        const Packet p = Receive();
        const PacketHeader& h = p.header;
        QString text;
        QByteArray data;
        switch (h.messageID) {
            case AGENT_CMD_SETSESSIONDATA:
                DecodeCounted(p.payload, &text, &data);
                Log(QStringLiteral("SESSION %1 %2 %3 %4")
                        .arg(h.sessionID.toString(), h.taskID.toString(), text,
                             QString::fromUtf8(data)));
                break;
            case AGENT_CMD_SETRESOURCEDATA:
                DecodeResource(p.payload, &text, &data);
                Log(QStringLiteral("RESOURCE %1 %2 %3 %4")
                        .arg(QString::fromLatin1(MessageName(h.messageID)), h.sessionID.toString(),
                             text, DataText(data)));
                break;
            case AGENT_CMD_EXECUTETASK:
                DecodeCounted(p.payload, &text, &data);
                Log(QStringLiteral("TASK %1 %2 %3")
                        .arg(h.sessionID.toString(), h.taskID.toString(), text));
                RunScript(p, QString::fromUtf8(data));
                break;
            default:
                Log(QStringLiteral("OTHER ") + QString::fromLatin1(MessageName(h.messageID)));
                break;
        }
    }
}

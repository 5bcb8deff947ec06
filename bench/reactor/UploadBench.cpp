// UploadBench: what one big upload costs the real server: speed, memory, address space.
//
// The real JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another build), each case in
// a fresh server whose working folder is in the system's temporary folder:
//   1. speed: a client creates a session and sends one resource of S MiB, then
//      "ConnectionFlush"; the time from the first byte sent to the flush answer, as MiB/s,
//      against `dd if=/dev/zero bs=1M count=S conv=fdatasync` into the same folder (goal: at
//      least half of dd's speed);
//   2. memory: the server's resident memory at rest and at its peak (VmHWM) around one upload
//      of M MiB (goal: peak under 1.2 GiB for 1 GiB);
//   3. address space: a server limited to 1.5 GiB of address space (RLIMIT_AS, set with
//      prlimit once it runs) gets an upload of M MiB from a peer that has not logged in, then
//      the same from one that has; then a fresh client must be served (goal: the server
//      survives both and serves the fresh client). Its resting address space (VmSize) is shown.
//
// Usage: UploadBench [S [M]]   (default 512 1024)
#include <sys/resource.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

constexpr rlim_t kAddressSpaceLimit = rlim_t(1536) << 20;
constexpr int kUploadWaitMs = 600000;

// The counted-form payload of SETRESOURCEDATA, exactly that many MiB: a name, then the bytes.
QByteArray ResourcePayload(std::size_t mebibytes) {
    const QString name = QStringLiteral("big.bin");
    const qsizetype nameBytes = fhnr::EncodeCounted(name).size();
    return fhnr::EncodeCounted(name, QByteArray((qsizetype(mebibytes) << 20) - nameBytes, 'u'));
}

// Sends the payload as one SETRESOURCEDATA of the session (header and payload written
// separately, so the client holds the payload once) and waits for the flush answer; false
// when the connection ended first.
bool Upload(TestPeer& peer, const fhnr::Uuid& session, const QByteArray& payload) {
    fhnr::PacketHeader header(fhnr::CLIENT_CMD_SETRESOURCEDATA);
    header.sessionID = session;
    header.dataLength = static_cast<std::uint32_t>(payload.size());
    return peer.SendRaw(header.ToBytes()) && peer.SendRaw(payload) && peer.Sync(kUploadWaitMs);
}

// A logged-in client with a fresh session.
bool OpenSession(TestPeer& peer, std::uint16_t port, fhnr::Uuid* session) {
    *session = fhnr::Uuid::createUuid();
    return peer.Connect(port) && peer.Handshake(QStringLiteral("uploader")) &&
           peer.Send(fhnr::CLIENT_CMD_CREATESESSION, *session, {}, 0,
                     fhnr::EncodeText(QStringLiteral("upload")));
}

double DdMiBPerSecond(const QString& folder, int mebibytes) {
    const QString target = folder + QStringLiteral("/dd.bin");
    QProcess dd;
    dd.setProcessChannelMode(QProcess::MergedChannels);
    const auto start = BenchClock::now();
    dd.start(
        QStringLiteral("dd"),
        {QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + target, QStringLiteral("bs=1M"),
         QStringLiteral("count=%1").arg(mebibytes), QStringLiteral("conv=fdatasync")});
    if (!dd.waitForFinished(kUploadWaitMs) || dd.exitCode() != 0) return 0;
    const double seconds = Millis(BenchClock::now() - start) / 1000.0;
    QFile::remove(target);
    return mebibytes / seconds;
}

void SpeedCase(int mebibytes) {
    ServerProcess server;
    if (!server.Start()) {
        std::printf("  speed: the server did not start\n");
        return;
    }
    TestPeer peer;
    fhnr::Uuid session;
    const QByteArray payload = ResourcePayload(std::size_t(mebibytes));
    if (!OpenSession(peer, server.Port(), &session)) return;
    const auto start = BenchClock::now();
    const bool stored = Upload(peer, session, payload);
    const double seconds = Millis(BenchClock::now() - start) / 1000.0;
    const double dd = DdMiBPerSecond(server.WorkingFolder(), mebibytes);
    const double speed = mebibytes / seconds;
    std::printf(
        "  speed: %d MiB stored in %.2f s = %.0f MiB/s%s; dd conv=fdatasync %.0f MiB/s; "
        "ratio %.2f (goal >= 0.5)\n",
        mebibytes, seconds, speed, stored ? "" : " (NOT ANSWERED)", dd, dd > 0 ? speed / dd : 0.0);
    server.Stop();
}

void MemoryCase(int mebibytes) {
    ServerProcess server;
    if (!server.Start()) return;
    const double rest = server.RssMiB();
    TestPeer peer;
    fhnr::Uuid session;
    const QByteArray payload = ResourcePayload(std::size_t(mebibytes));
    if (!OpenSession(peer, server.Port(), &session)) return;
    const bool stored = Upload(peer, session, payload);
    std::printf(
        "  memory: %d MiB upload%s: resident at rest %.0f MiB, peak %.0f MiB "
        "(goal < 1229 MiB for 1 GiB)\n",
        mebibytes, stored ? "" : " (NOT ANSWERED)", rest, server.PeakRssMiB());
    server.Stop();
}

void AddressSpaceCase(int mebibytes) {
    ServerProcess server;
    if (!server.Start()) return;
    const rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
    const double resting = server.StatusMiB("VmSize:");
    if (::prlimit(static_cast<pid_t>(server.Pid()), RLIMIT_AS, &limit, nullptr) != 0) {
        std::printf("  address space: prlimit failed\n");
        return;
    }
    const QByteArray payload = ResourcePayload(std::size_t(mebibytes));
    {
        // Before login: refused at its header.
        TestPeer stranger;
        fhnr::PacketHeader header(fhnr::CLIENT_CMD_SETRESOURCEDATA);
        header.dataLength = static_cast<std::uint32_t>(payload.size());
        if (stranger.Connect(server.Port())) {
            stranger.SendRaw(header.ToBytes());
            stranger.SendRaw(payload);
            stranger.WaitClosed();
        }
    }
    TestPeer peer;
    fhnr::Uuid session;
    const bool stored =
        OpenSession(peer, server.Port(), &session) && Upload(peer, session, payload);
    peer.Close();
    TestPeer fresh;
    const bool served = fresh.Connect(server.Port(), 10000) &&
                        fresh.Handshake(QStringLiteral("fresh")) && fresh.Sync();
    std::printf(
        "  address space: resting VmSize %.0f MiB; limited to %llu MiB: %d MiB after "
        "login %s; a fresh client %s (goal: served)\n",
        resting, static_cast<unsigned long long>(kAddressSpaceLimit >> 20), mebibytes,
        stored ? "stored" : "NOT stored", served ? "served" : "NOT served");
    server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int speedMiB = argc > 1 ? std::atoi(argv[1]) : 512;
    const int bigMiB = argc > 2 ? std::atoi(argv[2]) : 1024;
    std::printf("server %s\n", qPrintable(ServerProcess().Program()));
    SpeedCase(speedMiB);
    MemoryCase(bigMiB);
    AddressSpaceCase(bigMiB);
    return 0;
}

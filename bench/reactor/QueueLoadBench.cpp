// QueueLoadBench: how long the real server takes to listen, and how much memory it takes to
// get there, when its working folder holds large queue documents.
//
// For each N the working folder gets a completed queue document of N finished jobs and an
// active one of N/10 waiting jobs (100 jobs per session), in the server's own format; then
// JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another build) starts on it.
// Printed per N: the documents' size, the time from the start until the server answers a
// handshake, its peak resident memory and its resident memory once it listens.
//
// Usage: QueueLoadBench [N]...   (default: 10000 100000)
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"

namespace {

constexpr int kJobsPerSession = 100;
constexpr int kActiveShare = 10;  // the active document holds N / this many jobs
constexpr int kStartTimeoutMs = 600000;

QString NewId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A queue document of `jobs` jobs as the server writes it; finished jobs carry an outcome.
QByteArray QueueDocument(int jobs, bool finished) {
    QByteArray text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<ServerQueueDocument type=\"queue\" name=\"render task queue\">\n"
        "  <ServerQueue>\n";
    QString session;
    for (int i = 0; i < jobs; ++i) {
        if (i % kJobsPerSession == 0) {
            session = NewId();
            text += QStringLiteral(
                        "    <Session>\n      <SessionID value=\"%1\"/>\n"
                        "      <Description value=\"shot %2\"/>\n"
                        "      <DataType value=\"tesrender\"/>\n    </Session>\n")
                        .arg(session)
                        .arg(i / kJobsPerSession)
                        .toUtf8();
        }
        text += QStringLiteral(
                    "    <Job>\n      <TaskID value=\"%1\"/>\n"
                    "      <SessionID value=\"%2\"/>\n      <Status value=\"%3\"/>\n"
                    "      <Description value=\"tesrender\"/>\n"
                    "      <RenderTime value=\"%4\"/>\n"
                    "      <StartTime value=\"06/05/24 10:11:12\"/>\n"
                    "      <ErrorCode value=\"0\"/>\n      <ErrorMessage value=\"\"/>\n"
                    "      <Agent value=\"%5\"/>\n      <Type value=\"snapshot\"/>\n"
                    "    </Job>\n")
                    .arg(NewId(), session, finished ? "Completed" : "Paused")
                    .arg(finished ? 12345 : 0)
                    .arg(finished ? "node-17 (10.0.0.17:50123)" : "")
                    .toUtf8();
    }
    return text + "  </ServerQueue>\n</ServerQueueDocument>\n";
}

bool Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool Measure(int jobs) {
    QTemporaryDir root;
    const QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
    const QDir work(env.value(QStringLiteral("JOBHUB_WORKDIR")));
    const QByteArray completed = QueueDocument(jobs, true);
    const QByteArray active = QueueDocument(jobs / kActiveShare, false);
    if (!Write(work.filePath(QStringLiteral("Server_Completed_Queue.fhx")), completed) ||
        !Write(work.filePath(QStringLiteral("Server_Active_Queue.fhx")), active))
        return false;

    ServerProcess server;
    const BenchClock::time_point start = BenchClock::now();
    if (!server.Start(env, kStartTimeoutMs)) {
        std::printf("%d jobs: the server did not start\n", jobs);
        return false;
    }
    const double listenMs = Millis(BenchClock::now() - start);
    std::printf(
        "%7d finished + %6d waiting jobs (%5.1f MiB of documents): listening after "
        "%8.0f ms, peak RSS %7.1f MiB, RSS then %7.1f MiB\n",
        jobs, jobs / kActiveShare, (completed.size() + active.size()) / 1048576.0, listenMs,
        server.PeakRssMiB(), server.RssMiB());
    std::fflush(stdout);
    return server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000};
    std::printf("server %s\n", qPrintable(ServerProcess().Program()));
    bool ok = true;
    for (int jobs : sizes) ok = Measure(jobs) && ok;
    return ok ? 0 : 1;
}

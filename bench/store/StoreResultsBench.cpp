// Stores N results of 1 MiB each into one session (which also copies each into the render bin)
// and compares the throughput with a plain copy of the same bytes to the same disk: two plain
// files per result, written with stdio and no flush to the disk.
//
// The ratio store / plain copy is the figure (goal: at least 0.8). Every stored file is
// written atomically and flushed to the disk (fsync of file and folder), which a plain copy
// does not do; the figure shows what that durability costs on this disk.
//
//   StoreResultsBench [--results N] [--size-kib K] [--folder DIR] [--sync-plain]
// --sync-plain flushes each plain file to the disk as well (the like-for-like figure).
// Defaults: 1000 results of 1024 KiB in a temporary folder (10,000 needs ~20 GB free).
#include <ace/Recursive_Thread_Mutex.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "NetServer/RenderBin.h"
#include "NetServer/SessionsManager.h"
#include "NetServer/StoreFiles.h"

namespace {

struct Options {
    int results = 1000;
    int sizeKiB = 1024;
    QString folder;
    bool syncPlain = false;
};

Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sync-plain") == 0) {
            options.syncPlain = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--results") == 0)
            options.results = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--size-kib") == 0)
            options.sizeKiB = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--folder") == 0)
            options.folder = QString::fromLocal8Bit(argv[i + 1]);
        ++i;
    }
    if (options.results < 1) options.results = 1;
    if (options.sizeKiB < 1) options.sizeKiB = 1;
    return options;
}

double MegabytesPerSecond(double bytes, qint64 ns) {
    return bytes / (1024.0 * 1024.0) / (ns / 1e9);
}

qint64 StoreResults(const QString& root, const QByteArray& data, int results) {
    ACE_Recursive_Thread_Mutex lock;
    SessionsManager store(lock);
    store.Open(root + "/work");
    store.GetRenderBin()->SetPath(root + "/bin");
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    store.CreateSession(session, "bench");
    store.CreateTask(session, task, "C:\\renders\\shot\\frame.png");
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < results; ++i) {
        if (!store.StoreResult(session, task, static_cast<std::uint32_t>(i), data.constData(),
                               static_cast<std::size_t>(data.size()))) {
            std::fprintf(stderr, "result %d not stored\n", i);
            std::exit(1);
        }
    }
    return timer.nsecsElapsed();
}

bool WritePlain(const QString& path, const QByteArray& data, bool sync) {
    std::FILE* f = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.constData(), 1, data.size(), f) == std::size_t(data.size());
    if (sync) ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0 && ok;
    return std::fclose(f) == 0 && ok;
}

qint64 PlainCopy(const QString& root, const QByteArray& data, int results, bool sync) {
    QDir().mkpath(root + "/a");
    QDir().mkpath(root + "/b");
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < results; ++i) {
        if (!WritePlain(QStringLiteral("%1/a/result.%2.dat").arg(root).arg(i), data, sync) ||
            !WritePlain(QStringLiteral("%1/b/frame (%2).png").arg(root).arg(i), data, sync)) {
            std::fprintf(stderr, "plain copy %d failed\n", i);
            std::exit(1);
        }
    }
    return timer.nsecsElapsed();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    std::unique_ptr<QTemporaryDir> temp;
    QString base = options.folder;
    if (base.isEmpty()) {
        temp = std::make_unique<QTemporaryDir>();
        base = temp->path();
    }
    QByteArray data(options.sizeKiB * 1024, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    const double bytes = double(data.size()) * options.results;

    const QString storeRoot = base + "/store";
    const QString plainRoot = base + "/plain";
    const qint64 storeNs = StoreResults(storeRoot, data, options.results);
    RemoveFolder(storeRoot);
    const qint64 plainNs = PlainCopy(plainRoot, data, options.results, options.syncPlain);
    RemoveFolder(plainRoot);

    const double store = MegabytesPerSecond(bytes, storeNs);
    const double plain = MegabytesPerSecond(bytes, plainNs);
    std::printf("results: %d x %d KiB (each written to the session and the render bin)\n",
                options.results, options.sizeKiB);
    std::printf("store:      %8.1f MB/s of results (%.2f s)\n", store, storeNs / 1e9);
    std::printf("plain copy%s: %8.1f MB/s of results (%.2f s)\n",
                options.syncPlain ? " (fsync)" : "", plain, plainNs / 1e9);
    std::printf("ratio store/plain: %.2f (goal >= 0.80)\n", store / plain);
    return 0;
}

/*
 * Checks, without a server, how a submission is read from its arguments and its scene folder, and
 * how file formats are told apart. The command-line test feeds argument lists to the parser and
 * inspects the options it fills in. The folder tests take the sample animation or write small
 * scenes into temporary folders, then scan them for the archive, the ordered snapshots and the
 * resources. Tables hold accepted and refused input side by side.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "tools/SceneFolder.h"
#include "tools/SubmitOptions.h"

namespace farmsubmit {
namespace {

// The refused port numbers sit just outside 1 to 65535: 0 lies below, and 65536 would wrap to 0 if
// it were cut to 16 bits.
TEST(SubmitOptionsTest, CommandLines) {
    struct Case {
        const char* name;
        QStringList args;
        bool ok;
        // Null in the rows that expect a refusal; the loop tests it first, because calling an
        // empty std::function throws.
        std::function<void(const SubmitOptions&)> check;
    };
    const Case cases[] = {
        {"defaults", {"scene"}, true,
         [](const SubmitOptions& o) {
             EXPECT_EQ(o.scene, QString("scene"));
             EXPECT_EQ(o.host, QString("localhost"));
             EXPECT_EQ(o.port, 5125);
             EXPECT_EQ(o.agentType, QString("NodeAgent"));
             EXPECT_EQ(o.timeoutSeconds, 0);
         }},
        {"every option, any dashes and case", {"---HOST", "Render1", "-port", "7000", "--Agent", "TestRender",
                                               "--output", "/tmp/Out", "--owner", "Me", "--timeout", "30",
                                               "--keep", "--scene", "S"},
         true,
         [](const SubmitOptions& o) {
             EXPECT_EQ(o.host, QString("Render1"));  // values keep their case
             EXPECT_EQ(o.port, 7000);
             EXPECT_EQ(o.agentType, QString("TestRender"));
             EXPECT_EQ(o.output, QString("/tmp/Out"));
             EXPECT_EQ(o.owner, QString("Me"));
             EXPECT_EQ(o.timeoutSeconds, 30);
             EXPECT_TRUE(o.keepSession);
             EXPECT_EQ(o.scene, QString("S"));
         }},
        {"help needs no scene", {"-?"}, true, [](const SubmitOptions& o) { EXPECT_TRUE(o.help); }},
        {"no scene", {"--host", "h"}, false, nullptr},
        {"port zero", {"s", "--port", "0"}, false, nullptr},
        {"port too large", {"s", "--port", "65536"}, false, nullptr},
        {"port not a number", {"s", "--port", "x"}, false, nullptr},
        {"value missing", {"s", "--host"}, false, nullptr},
        {"negative time-out", {"s", "--timeout", "-1"}, false, nullptr},
        {"unknown option", {"s", "--frobnicate"}, false, nullptr},
        {"two scenes", {"a", "b"}, false, nullptr},
        {"empty agent type", {"s", "--agent", ""}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so that a value or message from an earlier row cannot satisfy
        // this one.
        SubmitOptions options;
        QString error;
        EXPECT_EQ(ParseSubmitOptions(c.args, &options, &error), c.ok) << error.toStdString();
        if (!c.ok) {
            EXPECT_FALSE(error.isEmpty());
        }
        if (c.check) c.check(options);
    }
    EXPECT_TRUE(SubmitUsage().contains("--agent"));
}

// Makes the parent folders first, so a test can name a nested path directly. A failed ASSERT_TRUE
// leaves only this helper, and the calling test goes on. The file is closed on return, so its
// bytes are written out before a scan reads them.
void Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(SceneFolderTest, SampleAnimationFilesByRole) {
    SceneFolder scene;
    QString error;
    ASSERT_TRUE(SceneFolder::Scan(QString(FARM_SAMPLES_DIR) + "/animation", &scene, &error)) << error.toStdString();
    EXPECT_TRUE(scene.sessionArchive.endsWith("/session.xml"));
    // first() and last() below need a non-empty list, so a wrong count must end the test here.
    ASSERT_EQ(scene.snapshotDocuments.size(), 12);
    EXPECT_TRUE(scene.snapshotDocuments.first().endsWith("frames/frame0001.xml"));
    EXPECT_TRUE(scene.snapshotDocuments.last().endsWith("frames/frame0012.xml"));
    QStringList names;
    for (const SceneResource& r : scene.resources) names << r.name;
    // Order counts too: the reset snapshot comes first under its resource name, then the textures
    // by bare file name.
    EXPECT_EQ(names, QStringList({"fhd::resetSnapshot", "brick.png", "checker.png", "wood.png"}));
}

// Snapshots may lie beside session.xml instead of in frames/. b.xml is written before a.xml to
// show that the list is ordered by name, and reset.xml must not count as a frame although its
// content is the same.
TEST(SceneFolderTest, FlatFolderAndUnusableFolders) {
    QTemporaryDir dir;
    const QString root = dir.path();
    Write(root + "/flat/session.xml", "<tesarchive/>");
    Write(root + "/flat/reset.xml", "<snapshotdoc/>");
    Write(root + "/flat/b.xml", "<snapshotdoc/>");
    Write(root + "/flat/a.xml", "<snapshotdoc/>");
    Write(root + "/flat/notes.txt", "x");
    SceneFolder scene;
    QString error;
    ASSERT_TRUE(SceneFolder::Scan(root + "/flat", &scene, &error));
    ASSERT_EQ(scene.snapshotDocuments.size(), 2);
    EXPECT_TRUE(scene.snapshotDocuments[0].endsWith("/a.xml"));
    ASSERT_EQ(scene.resources.size(), 1u);

    Write(root + "/nosession/frames/f.xml", "<snapshotdoc/>");
    Write(root + "/noframes/session.xml", "<tesarchive/>");
    for (const QString& bad : {root + "/nosession", root + "/noframes", root + "/missing", QString()}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(SceneFolder::Scan(bad, &scene, &error));
        EXPECT_FALSE(error.isEmpty());
    }
}

// What the render worker asks for must be in the folder; a folder lacking it is refused with
// every missing piece named, before anything reaches a server.
TEST(SceneFolderTest, FolderLackingWhatTheWorkerNeedsIsRefused) {
    struct Case {
        const char* name;
        bool reset;
        QStringList textures;
        QStringList missing;  // texts the error must name
    };
    // The archive written below names wood.png and brick.png. The first row puts one in textures/
    // and the other in resources/, so both places must be searched. The last row expects three
    // pieces in one message, so the scan may not stop at the first one missing.
    const Case cases[] = {
        {"complete", true, {"textures/wood.png", "resources/brick.png"}, {}},
        {"no reset snapshot", false, {"textures/wood.png", "resources/brick.png"}, {"reset.xml"}},
        {"texture named but absent", true, {"textures/wood.png"}, {"textures/brick.png"}},
        {"nothing but the archive and a frame", false, {}, {"reset.xml", "textures/wood.png",
                                                             "textures/brick.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString root = dir.path();
        Write(root + "/session.xml",
              "<tesarchive><textures><texture name=\"wood.png\"/><texture name=\"brick.png\"/>"
              "</textures></tesarchive>");
        // The archive and one frame exist in every row, so a refusal must come from the reset
        // snapshot or the textures.
        Write(root + "/frames/f.xml", "<snapshotdoc/>");
        if (c.reset) Write(root + "/reset.xml", "<snapshotdoc/>");
        for (const QString& texture : c.textures) Write(root + "/" + texture, "png");
        SceneFolder scene;
        QString error;
        EXPECT_EQ(SceneFolder::Scan(root, &scene, &error), c.missing.isEmpty()) << error.toStdString();
        for (const QString& piece : c.missing)
            EXPECT_TRUE(error.contains(piece)) << error.toStdString() << " lacks " << piece.toStdString();
    }
}

// Results are recognised by their leading bytes. The explicit lengths keep embedded zero bytes:
// without the 3, the tga data would end before its first byte and be empty. A snapshot that names
// no format counts as png.
TEST(SceneFolderTest, ResultExtensionAndSnapshotFormat) {
    EXPECT_EQ(ResultExtension(QByteArray("\x89PNG\r\n", 6)), QString("png"));
    EXPECT_EQ(ResultExtension(QByteArray("\xFF\xD8\xFF", 3)), QString("jpg"));
    EXPECT_EQ(ResultExtension("BM...."), QString("bmp"));
    EXPECT_EQ(ResultExtension(QByteArray("II*\0", 4)), QString("tif"));
    EXPECT_EQ(ResultExtension(QByteArray("MM\0*", 4)), QString("tif"));
    EXPECT_EQ(ResultExtension(QByteArray("\0\0\x02", 3)), QString("tga"));
    EXPECT_EQ(SnapshotFormat("<rendertarget format=\"jpg\" width=\"1\"/>"), QString("jpg"));
    EXPECT_EQ(SnapshotFormat("<snapshot/>"), QString("png"));
}

}  // namespace
}  // namespace farmsubmit

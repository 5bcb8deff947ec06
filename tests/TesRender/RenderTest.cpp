// The render path as a host drives it: session archive, snapshot document, driver,
// session view on its render thread, progress, textures, cancel and every output format.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "TesRender/Application.h"
#include "TesRender/BaseRenderInfo.h"
#include "TesRender/FHOpenDriver.h"
#include "TesRender/FHOpenManager.h"
#include "TesRender/ImageFile.h"
#include "TesRender/Session.h"
#include "TesRender/SessionView.h"
#include "TesRender/Tessaril.h"

using namespace tessaril;

namespace {

// The wood texture is listed without a path, so a test that draws with it has to say where the
// picture lies.
const char* kArchive = R"(<tesarchive name="test">
  <materials>
    <material name="brick" color="#c04020"/>
    <material name="wood" texture="wood.png"/>
  </materials>
  <textures><texture name="wood.png"/></textures>
</tesarchive>)";

// Records what the driver calls back with; optionally cancels or answers textures.
class RecordingInfo : public fhopen::BaseRenderInfo {
public:
    // Cancelling from within the first call fixes the moment exactly, so the cancel test can
    // expect a single value and does not depend on timing. The size check keeps later calls from
    // cancelling again.
    int Progress(float p) override {
        std::lock_guard<std::mutex> lock(mutex);
        progress.push_back(p);
        if (cancelView && progress.size() == 1) cancelView->RenderCancel();
        return 0;
    }
    // The returned pointer leads into answer, a member, because a local string would be gone when
    // the caller reads it. It stays good until the next name that is found replaces the string.
    // Names without an entry are still recorded before null is returned.
    const char16_t* TexturePath(const char16_t* name) override {
        std::lock_guard<std::mutex> lock(mutex);
        requested.push_back(QString::fromUtf16(name));
        const auto found = paths.constFind(QString::fromUtf16(name));
        if (found == paths.constEnd()) return nullptr;
        answer = *found;
        return reinterpret_cast<const char16_t*>(answer.utf16());
    }
    std::mutex mutex;
    std::vector<float> progress;
    QStringList requested;
    QHash<QString, QString> paths;
    QString answer;
    // When set, this view is cancelled at the first progress call. It has to be set before the
    // render starts.
    fhse::SessionView* cancelView = nullptr;
};

class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The Application instance outlives each test, so the callback and search folders of an
        // earlier one are cleared before anything is rendered.
        fhse::Application::Instance()->SetRenderInfo(nullptr);
        fhse::Application::Instance()->ClearTexturePaths();
        WriteFile("archive.xml", kArchive);
        session = new (fhse::Base::SEAllocate(64)) fhse::Session();
        ASSERT_EQ(session->RestoreQRA(Path("archive.xml"), 0), kTesOk);
        QImage wood(4, 4, QImage::Format_RGB32);
        wood.fill(qRgb(200, 150, 100));
        // Saved under another name than the wood.png the archive asks for, so the picture can only
        // be found by a path given for it, not by chance.
        ASSERT_TRUE(wood.save(Path("wood-file.png")));
    }
    // A test's RecordingInfo is a local of its body and already destroyed here, so the shared
    // Application must not keep a pointer to it.
    void TearDown() override {
        fhse::Application::Instance()->SetRenderInfo(nullptr);
        fhse::Application::Instance()->ClearTexturePaths();
        delete session;
    }

    QString Path(const QString& name) const { return dir.filePath(name); }
    // The file is closed, and so fully written, when f goes out of scope; callers can load it
    // right after the call.
    void WriteFile(const QString& name, const QByteArray& bytes) {
        QFile f(Path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The scene stays 64 x 32 units whatever w and h are: these set only the target, so a 64 x 100
    // target stretches the picture instead of showing more of it.
    QString SnapshotDoc(const QString& scene, const QString& format = "png", int w = 64,
                        int h = 32) {
        return QStringLiteral(
                   "<snapshotdoc><snapshots><snapshot name=\"s\"><rendertargets>"
                   "<rendertarget format=\"%1\" width=\"%2\" height=\"%3\"/></rendertargets>"
                   "<scene width=\"64\" height=\"32\">%4</scene></snapshot></snapshots>"
                   "</snapshotdoc>")
            .arg(format)
            .arg(w)
            .arg(h)
            .arg(scene);
    }

    // Loads the document, renders its first snapshot into out and returns the result.
    unsigned RenderDoc(const QString& doc, const QString& out, int code = kFormatPng,
                       int bandRows = fhse::SessionView::kDefaultBandRows) {
        // The order matters: load, open the output, set up the view, start, wait, close. The file
        // must stay open until WaitForRender returns, because the view writes into it.
        WriteFile("doc.xml", doc.toUtf8());
        fhopen::FHOpenManager manager;
        const unsigned loaded = manager.LoadSnapShotDocFromFile(Path("doc.xml"));
        // A document that does not load returns its own code here, before the output file is
        // created.
        if (loaded != kTesOk) return loaded;
        fhopen::SnapShot* shot = manager.GetSnapShots()->GetFirstSnapShot();
        int w = 0, h = 0;
        shot->GetRenderTargets()->GetFirstRenderTarget()->GetWidthHeightUsingAspectRatio(&w, &h);
        // This creates or empties the file before the render starts, so a render that is cancelled
        // leaves an empty file and not an absent one.
        std::FILE* file = std::fopen(out.toLocal8Bit().constData(), "wb+");
        if (!file) return kTesWriteFailed;
        fhse::SessionView* view = session->GetSessionView(0);
        view->SetBandRows(bandRows);
        // The code, not the format named in the document, is what the view is given; a caller
        // testing a format has to pass both in agreement.
        view->SetOutput(code, file);
        view->SetViewport(w, h, 0, 0, 0, 0, 0, 1);
        unsigned result = fhopen::FHOpenDriver::RenderSnapShot(shot, nullptr, session, view);
        // RenderSnapShot reports whether the render could be started, and the wait reports how it
        // ended. After a failed start there is nothing to wait for, and the first code is kept.
        if (result == kTesOk) result = view->WaitForRender();
        std::fclose(file);
        return result;
    }

    QTemporaryDir dir;
    fhse::Session* session = nullptr;
};

const char* kScene =
    R"(<background color="#204060"/><rect x="0" y="0" w="32" h="32" material="brick"/>
       <disc cx="48" cy="16" r="8" color="#ffff00"/>)";

}  // namespace

TEST_F(RenderTest, EveryOutputFormatIsWrittenAndReadsBack) {
    const struct {
        const char* text;
        int code;
        bool lossy;
    } formats[] = {{"bmp", kFormatBmp, false},
                   {"tif", kFormatTif, false},
                   {"jpg", kFormatJpg, true},
                   {"tga", kFormatTga, false},
                   {"png", kFormatPng, false}};
    for (const auto& f : formats) {
        // Ties the text used in documents to the numeric code, so that the render below really
        // gets the format the row names.
        ASSERT_EQ(FormatCodeOf(f.text), f.code);
        const QString out = Path(QStringLiteral("out.%1").arg(f.text));
        ASSERT_EQ(RenderDoc(SnapshotDoc(kScene, f.text), out, f.code), kTesOk) << f.text;
        QImageReader reader(out);
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << f.text << ": " << reader.errorString().toStdString();
        EXPECT_EQ(image.size(), QSize(64, 32)) << f.text;
        // One point in each area: (8,8) in the brick half, (48,16) at the disc's centre, and
        // (60,2) in the right half but outside the disc, where the background shows.
        const QRgb brick = image.pixel(8, 8), disc = image.pixel(48, 16), bg = image.pixel(60, 2);
        // JPEG changes colours slightly, so each channel may be off by 12 there; the other formats
        // must return the exact values.
        const int tolerance = f.lossy ? 12 : 0;
        auto near = [tolerance](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) <= tolerance &&
                   std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
                   std::abs(qBlue(a) - qBlue(b)) <= tolerance;
        };
        EXPECT_TRUE(near(brick, qRgb(0xc0, 0x40, 0x20))) << f.text;
        EXPECT_TRUE(near(disc, qRgb(255, 255, 0))) << f.text;
        EXPECT_TRUE(near(bg, qRgb(0x20, 0x40, 0x60))) << f.text;
    }
    // Format names are matched with their case, so PNG in capitals is as unknown as a format that
    // is not supported.
    EXPECT_EQ(FormatCodeOf("PNG"), kFormatNone);
    EXPECT_EQ(FormatCodeOf("exr"), kFormatNone);
}

TEST_F(RenderTest, SameDocumentGivesSameBytes) {
    ASSERT_EQ(RenderDoc(SnapshotDoc(kScene), Path("a.png")), kTesOk);
    // Drawn in bands of 3 rows, 11 of them for 32 rows, against the default size for the first
    // file. Comparing whole files shows that neither the pixels nor the encoded bytes depend on
    // the bands.
    ASSERT_EQ(RenderDoc(SnapshotDoc(kScene), Path("b.png"), kFormatPng, 3), kTesOk);
    QFile a(Path("a.png")), b(Path("b.png"));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), b.readAll());
}

TEST_F(RenderTest, ProgressRisesOncePerBandToAHundred) {
    RecordingInfo info;
    fhse::Application::Instance()->SetRenderInfo(&info);
    ASSERT_EQ(RenderDoc(SnapshotDoc(kScene, "png", 64, 100), Path("p.png"), kFormatPng, 16),
              kTesOk);
    // 100 rows in bands of 16 give six full bands and one of 4 rows, so 7 bands and one progress
    // value for each.
    ASSERT_EQ(session->GetSessionView(0)->BandCount(), 7);
    ASSERT_EQ(info.progress.size(), 7u);
    for (std::size_t i = 1; i < info.progress.size(); ++i)
        EXPECT_GT(info.progress[i], info.progress[i - 1]);
    EXPECT_FLOAT_EQ(info.progress.back(), 100.0f);
}

TEST_F(RenderTest, CancelStopsBeforeTheNextBandAndWritesNothing) {
    RecordingInfo info;
    info.cancelView = session->GetSessionView(0);
    fhse::Application::Instance()->SetRenderInfo(&info);
    // Ten bands are due, but the recorder cancels during the first progress call, so no second
    // value may follow.
    EXPECT_EQ(RenderDoc(SnapshotDoc(kScene, "png", 64, 100), Path("c.png"), kFormatPng, 10),
              kTesRenderCancelled);
    EXPECT_EQ(info.progress.size(), 1u);
    // RenderDoc has created the file, so its zero size shows that no part of an image, not even a
    // header, was written.
    EXPECT_EQ(QFileInfo(Path("c.png")).size(), 0);
    EXPECT_FALSE(session->GetSessionView(0)->IsRendering());
}

TEST_F(RenderTest, TexturesComeFromTheCallbackThenTheManifestThenSearchFolders) {
    const QString quad = R"(<quad x="0" y="0" w="64" h="32" material="wood"/>)";
    const QRgb woodColour = qRgb(200, 150, 100);
    // The quad fills the whole target, so the middle pixel is enough to show which picture was
    // used.
    auto centre = [this](const QString& file) { return QImage(Path(file)).pixel(32, 16); };

    // The callback is asked and its file used.
    RecordingInfo info;
    info.paths.insert("wood.png", Path("wood-file.png"));
    fhse::Application::Instance()->SetRenderInfo(&info);
    ASSERT_EQ(RenderDoc(SnapshotDoc(quad), Path("t1.png")), kTesOk);
    // The callback gets the name from the archive's material, and gets it just once for this
    // render.
    EXPECT_EQ(info.requested, QStringList{"wood.png"});
    EXPECT_EQ(centre("t1.png"), woodColour);

    // Without a callback the manifest's path serves.
    fhse::Application::Instance()->SetRenderInfo(nullptr);
    int index = -1;
    fhse::Manifest* manifest = session->GetManifest();
    ASSERT_EQ(manifest->Find("wood.png", &index), 0);
    // Find supplied the index of the entry; giving that entry a path replaces the missing one from
    // the archive.
    ASSERT_EQ(manifest->SetData(index, fhse::Manifest::kPath, Path("wood-file.png")), 0);
    ASSERT_EQ(RenderDoc(SnapshotDoc(quad), Path("t2.png")), kTesOk);
    EXPECT_EQ(centre("t2.png"), woodColour);

    // A callback that has nothing leaves the search folders, by plain name only.
    QFile::copy(Path("wood-file.png"), Path("plain.png"));
    // With no paths filled in, this recorder returns null for every name, which passes the search
    // on instead of ending it.
    RecordingInfo empty;
    fhse::Application::Instance()->SetRenderInfo(&empty);
    ASSERT_EQ(fhopen::FHOpenDriver::AppSetTexturePath(dir.path()), 0u);
    ASSERT_EQ(RenderDoc(SnapshotDoc(R"(<quad x="0" y="0" w="64" h="32" texture="plain.png"/>)"),
                        Path("t3.png")),
              kTesOk);
    EXPECT_EQ(centre("t3.png"), woodColour);
}

TEST_F(RenderTest, MissingOrEscapingTextureFailsTheRenderAndTheViewNamesIt) {
    QDir(dir.path()).mkdir("inner");
    // Only the inner folder is searched. The picture one level up does exist, so ../wood-file.png
    // is refused because of its name and not because the file is absent.
    fhopen::FHOpenDriver::AppSetTexturePath(Path("inner"));
    WriteFile("inner/broken.png", "not a picture");
    // RenderDoc uses this same view, so its error text can still be read after the call has
    // returned.
    fhse::SessionView* view = session->GetSessionView(0);
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"absent.png", "texture 'absent.png' not found"},
        {"../wood-file.png", "texture '../wood-file.png' not found"},
        {"/etc/passwd", "texture '/etc/passwd' not found"},
        {"broken.png", "texture 'broken.png' cannot be read"},
    };
    for (const auto& c : cases) {
        const QString quad =
            QStringLiteral(R"(<quad x="0" y="0" w="8" h="8" texture="%1"/>)").arg(c.name);
        // An unreadable picture gives the same code as a missing one; only the view's text tells
        // them apart.
        EXPECT_EQ(RenderDoc(SnapshotDoc(quad), Path("m.png")), kTesTextureMissing) << c.name;
        EXPECT_EQ(view->Error().toStdString(), c.error);
    }

    // A render that succeeds, and a wait with no render behind it, leave no earlier words.
    EXPECT_EQ(RenderDoc(SnapshotDoc(kScene), Path("ok.png")), kTesOk);
    EXPECT_TRUE(view->Error().isEmpty()) << view->Error().toStdString();
    EXPECT_NE(RenderDoc(SnapshotDoc(R"(<quad x="0" y="0" w="8" h="8" texture="absent.png"/>)"),
                        Path("m.png")),
              kTesOk);
    // The failed RenderDoc just above left a message in the view. Waiting again without a new
    // render must report success and clear it.
    EXPECT_EQ(view->WaitForRender(), kTesOk);
    EXPECT_TRUE(view->Error().isEmpty()) << view->Error().toStdString();
}

TEST_F(RenderTest, BadDocumentsAreRefusedWithAReason) {
    const struct {
        const char* what;
        QString doc;
    } cases[] = {
        {"not XML", "<snapshotdoc><snapshots>"},
        {"no snapshots element", "<snapshotdoc/>"},
        {"no snapshot", "<snapshotdoc><snapshots/></snapshotdoc>"},
        {"bad scene", SnapshotDoc("<text/>")},
        {"zero-size target", SnapshotDoc("", "png", 0, 0)},
        {"huge target", SnapshotDoc("", "png", 100000, 10)},
        {"too many pixels", SnapshotDoc("", "png", 16000, 16000)},
    };
    for (const auto& c : cases) {
        WriteFile("bad.xml", c.doc.toUtf8());
        // A fresh manager for each row, so the null snapshot checked below cannot be left over
        // from another document.
        fhopen::FHOpenManager manager;
        // The last two rows fail for different reasons: 100000 x 10 is only a million pixels but
        // has a very long side, while 16000 x 16000 makes 256 million pixels.
        EXPECT_EQ(manager.LoadSnapShotDocFromFile(Path("bad.xml")), kTesBadDocument) << c.what;
        EXPECT_FALSE(manager.Error().isEmpty()) << c.what;
        EXPECT_EQ(manager.GetSnapShots()->GetFirstSnapShot(), nullptr) << c.what;
    }
    fhopen::FHOpenManager manager;
    // A file that does not exist gets the same code as one with bad content.
    EXPECT_EQ(manager.LoadSnapShotDocFromFile(Path("does-not-exist.xml")), kTesBadDocument);
}

TEST_F(RenderTest, UnknownMaterialAndFormatFailWithoutRendering) {
    // The material is looked up in the session's archive, which holds brick and wood but no gold.
    EXPECT_EQ(
        RenderDoc(SnapshotDoc(R"(<rect x="0" y="0" w="1" h="1" material="gold"/>)"), Path("u.png")),
        kTesBadDocument);
    // The document still says png; the refusal comes from the code handed to the view.
    EXPECT_EQ(RenderDoc(SnapshotDoc(kScene), Path("u.xyz"), kFormatNone), kTesBadOutputFormat);
}

TEST(SnapshotList, SiblingsTargetsAndAspect) {
    QTemporaryDir dir;
    const QString path = dir.filePath("three.xml");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"(<snapshotdoc><snapshots>
      <snapshot name="a"><rendertargets><rendertarget format="jpg" width="640" aspect="1.7777778"/>
        <rendertarget format="png" width="10" height="20"/></rendertargets></snapshot>
      <snapshot name="b"/>
      <snapshot name="c"><rendertargets><rendertarget format="png" height="100" aspect="2"/>
        </rendertargets></snapshot>
    </snapshots></snapshotdoc>)");
    // Closing flushes the text to disk; the manager opens the file by name and would otherwise
    // find it incomplete.
    f.close();
    fhopen::FHOpenManager manager;
    ASSERT_EQ(manager.LoadSnapShotDocFromFile(path), kTesOk) << manager.Error().toStdString();
    fhopen::SnapShot* a = manager.GetSnapShots()->GetFirstSnapShot();
    ASSERT_NE(a, nullptr);
    // The count includes the snapshot it is asked on.
    EXPECT_EQ(a->GetNumSiblings(), 3);
    fhopen::RenderTarget* t = a->GetRenderTargets()->GetFirstRenderTarget();
    int w = 0, h = 0;
    t->GetWidthHeightUsingAspectRatio(&w, &h);
    // 640 / 1.7777778 is slightly below 360, so the height must be rounded; cutting off the
    // fraction would give 359.
    EXPECT_EQ(QSize(w, h), QSize(640, 360));
    EXPECT_EQ(t->GetOutputFormat(), "jpg");
    t->GetNext()->GetWidthHeightUsingAspectRatio(&w, &h);
    EXPECT_EQ(QSize(w, h), QSize(10, 20));
    fhopen::SnapShot* b = a->GetNext();
    ASSERT_NE(b, nullptr);
    // A snapshot without render targets gives null here, not an empty list, so callers have to
    // check before they ask for the first target.
    EXPECT_EQ(b->GetRenderTargets(), nullptr);
    fhopen::SnapShot* c = b->GetNext();
    ASSERT_NE(c, nullptr);
    c->GetRenderTargets()->GetFirstRenderTarget()->GetWidthHeightUsingAspectRatio(&w, &h);
    // Here the height is given and the width follows from it: 100 x 2 = 200.
    EXPECT_EQ(QSize(w, h), QSize(200, 100));
    EXPECT_EQ(c->GetNext(), nullptr);
}

TEST(SessionArchive, RestoreFillsMaterialsAndManifestAndRejectsOthers) {
    QTemporaryDir dir;
    // Returns the path so that a call can stand inside RestoreQRA's arguments; the file is closed
    // by then, as f ends with the lambda.
    auto write = [&](const char* text) {
        QFile f(dir.filePath("a.xml"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        return dir.filePath("a.xml");
    };
    fhse::Session session;
    EXPECT_FALSE(session.IsValid());
    ASSERT_EQ(session.RestoreQRA(write(kArchive), 0), kTesOk);
    EXPECT_TRUE(session.IsValid());
    ASSERT_NE(session.FindMaterial("brick"), nullptr);
    EXPECT_EQ(session.FindMaterial("wood")->texture, "wood.png");
    int index = -1;
    ASSERT_EQ(session.GetManifest()->Find("wood.png", &index), 0);
    QVariant path;
    ASSERT_EQ(session.GetManifest()->GetData(index, fhse::Manifest::kPath, &path), 0);
    // The texture is listed in the manifest, but its path stays null until someone sets it.
    EXPECT_TRUE(path.isNull());
    EXPECT_NE(session.GetSessionView(0), nullptr);
    // Index 0 is the only view here; the next index gives null.
    EXPECT_EQ(session.GetSessionView(1), nullptr);

    // The same session, valid until now, is used for each bad archive: a failed restore must also
    // withdraw the earlier validity. The second text is not even complete XML, as its root is
    // never closed.
    for (const char* bad : {"<notarchive/>", "<tesarchive><materials><material/></materials>",
                            "<tesarchive><materials><material name=\"x\" color=\"#zz0000\"/>"
                            "</materials></tesarchive>"}) {
        EXPECT_EQ(session.RestoreQRA(write(bad), 0), kTesBadDocument) << bad;
        EXPECT_FALSE(session.IsValid()) << bad;
    }
}

TEST(Core, VersionControlsAndRootFolder) {
    EXPECT_STREQ(tes_version(0), "1");
    fhopen::ControlData data;
    ASSERT_EQ(fhopen::FHOpenDriver::AppGetControl(6, &data), 0u);
    EXPECT_EQ(data.value.toString(), "TesRender");
    fhopen::ControlData quality{3, 1.7};
    // Set and read back through the same control number, so the value must survive between two
    // separate calls.
    EXPECT_EQ(fhopen::FHOpenDriver::AppSetControl(3, quality), 0u);
    ASSERT_EQ(fhopen::FHOpenDriver::AppGetControl(3, &data), 0u);
    EXPECT_DOUBLE_EQ(data.value.toDouble(), 1.7);

    QTemporaryDir dir;
    // A refused folder must not spoil the object: the next call, with a folder that exists, has to
    // succeed on it.
    EXPECT_EQ(GetTessaril().Initialise(dir.filePath("missing"), "en", 0, 6, 0), kTesBadRootFolder);
    EXPECT_EQ(GetTessaril().Initialise(dir.path(), "en", 0, 6, 0), kTesOk);
    EXPECT_EQ(GetTessaril().RootFolder(), dir.path());
    // The instance is shared by the whole process, so it is put back to its uninitialised state
    // for whatever runs afterwards.
    EXPECT_EQ(GetTessaril().Reset(), kTesOk);
    EXPECT_FALSE(GetTessaril().IsInitialised());
}

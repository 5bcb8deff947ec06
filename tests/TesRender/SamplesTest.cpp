// The shipped sample animation loads and renders: every frame, with the reset scene and
// the shipped textures, at 640x360, each frame different from the one before, and the
// windmill's blades in a different place in every frame (blades that look the same every few
// frames read as a judder, not a turn).
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "TesRender/Application.h"
#include "TesRender/FHOpenDriver.h"
#include "TesRender/FHOpenManager.h"
#include "TesRender/ImageFile.h"
#include "TesRender/Session.h"
#include "TesRender/SessionView.h"
#include "TesRender/Tessaril.h"

using namespace tessaril;

TEST(SampleAnimation, EveryFrameRendersAt640x360AndMoves) {
    const QDir animation(QStringLiteral(FARM_SAMPLES_DIR "/animation"));
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    fhse::Application::Instance()->SetRenderInfo(nullptr);
    fhse::Application::Instance()->ClearTexturePaths();
    ASSERT_EQ(fhopen::FHOpenDriver::AppSetTexturePath(animation.filePath("textures")), 0u);

    fhse::Session session;
    ASSERT_EQ(session.RestoreQRA(animation.filePath("session.xml"), 0), kTesOk);
    fhopen::FHOpenManager resetManager;
    ASSERT_EQ(resetManager.LoadSnapShotDocFromFile(animation.filePath("reset.xml")), kTesOk);
    fhopen::SnapShot* reset = resetManager.GetSnapShots()->GetFirstSnapShot();

    const QStringList frames =
        QDir(animation.filePath("frames")).entryList({"*.xml"}, QDir::Files, QDir::Name);
    ASSERT_GE(frames.size(), 12);
    QByteArray previous;
    // Below the windmill's hub: blades only (the sun and the crate never reach it).
    const QRect windmill(405, 175, 140, 70);
    std::vector<QImage> windmills;
    for (const QString& name : frames) {
        fhopen::FHOpenManager manager;
        ASSERT_EQ(manager.LoadSnapShotDocFromFile(animation.filePath("frames/" + name)), kTesOk)
            << name.toStdString() << ": " << manager.Error().toStdString();
        fhopen::SnapShot* shot = manager.GetSnapShots()->GetFirstSnapShot();
        ASSERT_EQ(shot->GetNumSiblings(), 1);
        fhopen::RenderTarget* target = shot->GetRenderTargets()->GetFirstRenderTarget();
        ASSERT_EQ(target->GetOutputFormat(), "png");
        int w = 0, h = 0;
        target->GetWidthHeightUsingAspectRatio(&w, &h);
        ASSERT_EQ(QSize(w, h), QSize(640, 360)) << name.toStdString();

        const QString path = out.filePath(QString(name).replace(".xml", ".png"));
        std::FILE* file = std::fopen(path.toLocal8Bit().constData(), "wb+");
        ASSERT_NE(file, nullptr);
        fhse::SessionView* view = session.GetSessionView(0);
        view->SetOutput(kFormatPng, file);
        view->SetViewport(w, h, 0, 0, 0, 0, 0, 1);
        ASSERT_EQ(fhopen::FHOpenDriver::RenderSnapShot(shot, reset, &session, view), kTesOk);
        ASSERT_EQ(view->WaitForRender(), kTesOk) << name.toStdString();
        std::fclose(file);

        const QImage image(path);
        ASSERT_EQ(image.size(), QSize(640, 360));
        // Sky at the top right, grass at the bottom, the brick wall from the reset scene.
        EXPECT_EQ(image.pixel(639, 0), qRgb(0x87, 0xb5, 0xe0)) << name.toStdString();
        EXPECT_EQ(image.pixel(5, 300), qRgb(0x3c, 0x8c, 0x3c)) << name.toStdString();
        EXPECT_NE(image.pixel(100, 200), image.pixel(639, 0)) << name.toStdString();
        const QByteArray digest = QCryptographicHash::hash(
            QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()),
            QCryptographicHash::Sha1);
        EXPECT_NE(digest, previous) << name.toStdString() << " repeats the frame before";
        previous = digest;
        windmills.push_back(image.copy(windmill));
        if (qEnvironmentVariableIsSet("TESRENDER_KEEP_SAMPLES"))
            QFile::copy(path, QDir(qEnvironmentVariable("TESRENDER_KEEP_SAMPLES"))
                                  .filePath(QFileInfo(path).fileName()));
    }
    for (std::size_t a = 0; a < windmills.size(); ++a)
        for (std::size_t b = a + 1; b < windmills.size(); ++b)
            EXPECT_NE(windmills[a], windmills[b])
                << "the windmill looks the same in " << frames[int(a)].toStdString() << " and "
                << frames[int(b)].toStdString();
    fhse::Application::Instance()->ClearTexturePaths();
}

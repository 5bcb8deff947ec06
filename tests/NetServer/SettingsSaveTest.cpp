// The settings document's save under a lock that another program of the server's own user
// holds: the saves wait for it away from the threads that serve connections.
#include <QFile>
#include <memory>
#include <vector>

#include "NetServer/ServerSettings.h"
#include "NetUtils/FileLock.h"
#include "ServerFixture.h"

namespace {

class SettingsSaveTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        ServerSettings::Instance()->Load(m_dir.path());
        StartServer();
    }
    void TearDown() override {
        ServerFixture::TearDown();
        ServerSettings::Instance()->Load(QString());
    }
    QString DocumentPath() const {
        return m_dir.path() + QLatin1Char('/') + QLatin1String(ServerSettings::kFileName);
    }
    bool DocumentHolds(const QString& bin) const {
        QFile file(DocumentPath());
        return file.open(QIODevice::ReadOnly) &&
               file.readAll().contains(QStringLiteral("value=\"%1\"").arg(bin).toUtf8());
    }
};

// Measured before: each save waited for the lock on a store thread, holding the save lock, so
// with more administrators than store threads a client's command waited behind their saves,
// 2 s each (34 s behind 32 saves).
TEST_F(SettingsSaveTest, ClientsAreServedWhileSettingsSavesWaitForTheLock) {
    auto holder =
        std::make_unique<FileLock>(DocumentPath() + QLatin1String(ServerSettings::kLockSuffix), 0);
    ASSERT_TRUE(holder->Held()) << holder->Error().toStdString();

    // Four times as many as the server has store threads.
    constexpr int kAdmins = 64;
    std::vector<std::unique_ptr<farmtest::TestPeer>> admins;
    for (int i = 0; i < kAdmins; ++i) {
        admins.push_back(Client(QStringLiteral("admin%1").arg(i)));
        ASSERT_TRUE(admins.back()->SendCommand(QStringLiteral("SetRenderBinPath ") + m_dir.path() +
                                               QStringLiteral("/bin%1").arg(i)));
    }
    auto client = Client();
    ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATESESSION, fhnr::Uuid::createUuid(), {}, 0,
                             fhnr::EncodeText(QStringLiteral("S"))));
    EXPECT_TRUE(client->Sync()) << "the client's command waited for the settings saves";
    // Nor do the administrators' own flushes wait for them.
    for (auto& admin : admins) EXPECT_TRUE(admin->Sync());

    // Once the lock is free the document gets the last change.
    holder.reset();
    EXPECT_TRUE(farmtest::WaitUntil(
        [&] { return DocumentHolds(ServerSettings::Instance()->RenderBinFolder()); }));
}

}  // namespace

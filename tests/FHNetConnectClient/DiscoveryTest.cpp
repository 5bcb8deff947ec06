/*
 * Runs a ServerRegister and a ServerBrowser against each other in one process, with OnServer
 * turning the browser's reports into Recorder lines. Register has to succeed before BoundPort
 * yields the port the browser must query. The datagram parsers are checked separately, on bytes
 * alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Discovery.h"
#include "Recorder.h"
#include "fhnr/ServerBrowser.h"
#include "fhnr/ServerRegister.h"

namespace fhnr {
namespace {

using test::Recorder;

void OnServer(const char* host, const char* address, unsigned short port, int status, void* context) {
    static_cast<Recorder*>(context)->Add(QString("%1 %2 %3 %4").arg(host, address).arg(port).arg(status));
}

TEST(Discovery, BrowserFindsARegisteredServerOnceUntilRemoved) {
    std::unique_ptr<ServerRegister> reg(ServerRegister::Create());
    reg->SetDiscoveryPort(0);
    reg->SetHostName("127.0.0.1");
    ASSERT_EQ(reg->Register(6123), 0);
    ASSERT_NE(reg->BoundPort(), 0);

    // Declared before the browser, so it is destroyed after it and outlives its callbacks.
    Recorder found;
    std::unique_ptr<ServerBrowser> browser(ServerBrowser::Create());
    browser->SetDiscoveryPort(reg->BoundPort());
    browser->SetQueryInterval(50);
    ASSERT_EQ(browser->Start(&OnServer, &found), 0);
    ASSERT_TRUE(found.WaitForCount(1));
    EXPECT_EQ(found.Lines()[0], QString("127.0.0.1 127.0.0.1 6123 0"));

    // Several more query rounds bring no second report ...
    Recorder rounds;
    // Nothing is added to rounds, so each wait serves as a delay that runs to its limit of 100,
    // against a query interval of 50.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(rounds.WaitForCount(1, 100));
    EXPECT_EQ(found.Lines().size(), 1);
    // ... until the host is forgotten.
    browser->RemoveServer("127.0.0.1");
    ASSERT_TRUE(found.WaitForCount(2));

    browser->Stop();
    // Counted after Stop, so that earlier reports do not disturb the check below.
    const int afterStop = found.Lines().size();
    browser->RemoveServer("127.0.0.1");
    EXPECT_FALSE(found.WaitForCount(afterStop + 1, 300));
}

TEST(Discovery, RegisterRefusesAPortInUseAndCanRegisterAgain) {
    std::unique_ptr<ServerRegister> first(ServerRegister::Create());
    first->SetDiscoveryPort(0);
    ASSERT_EQ(first->Register(5125), 0);
    std::unique_ptr<ServerRegister> second(ServerRegister::Create());
    second->SetDiscoveryPort(first->BoundPort());
    EXPECT_EQ(second->Register(5126), -1);
    // Gives up the port, which lets the same call on second succeed.
    first->Unregister();
    EXPECT_EQ(first->BoundPort(), 0);
    EXPECT_EQ(second->Register(5126), 0);
}

TEST(Discovery, AnswerParsingRejectsMalformedDatagrams) {
    unsigned short port = 0;
    QString host;
    const QByteArray good = DiscoveryAnswer(5125, "render-server");
    ASSERT_TRUE(ParseDiscoveryAnswer(good.constData(), good.size(), &port, &host));
    EXPECT_EQ(port, 5125);
    EXPECT_EQ(host, QString("render-server"));
    // Ports 0 and 70000 fall outside 1 to 65535; the other entries lack a field, hold a non-number
    // or a host with a space, or are a query.
    const char* bad[] = {"", "FHNR-SERVER 1 ", "FHNR-SERVER 1 0 host", "FHNR-SERVER 1 70000 host",
                         "FHNR-SERVER 1 x host", "FHNR-SERVER 1 5125 ", "FHNR-SERVER 1 5125 two words",
                         "FHNR-DISCOVER 1"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseDiscoveryAnswer(text, std::strlen(text), &port, &host));
    }
    EXPECT_TRUE(IsDiscoveryQuery(DiscoveryQuery().constData(), DiscoveryQuery().size()));
    // 15 is the whole length of the text, so the 2 causes the refusal, not a cut-off datagram.
    EXPECT_FALSE(IsDiscoveryQuery("FHNR-DISCOVER 2", 15));
}

}  // namespace
}  // namespace fhnr

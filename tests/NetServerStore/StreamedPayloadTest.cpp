// What the server holds of what arrives: the incoming budget's limits and wake-ups, and a big
// payload written to a staged file while it arrives (its counted text split anywhere, its data
// in pieces claimed from the budget).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "NetLink/IncomingBudget.h"
#include "NetServer/StoreLanes.h"
#include "StreamedPayload.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

// The tokens (ints) of the waiters the budget let in since the last call, in order.
std::vector<int> LetIn(IncomingBudget& budget) {
    std::vector<int> tokens;
    for (const auto& weak : budget.TakeReady())
        if (auto token = std::static_pointer_cast<int>(weak.lock())) tokens.push_back(*token);
    return tokens;
}

TEST(IncomingBudgetTest, ClaimsFitBothLimitsAndOnlyAWaitIsWokenByAGiveBack) {
    auto budget = IncomingBudget::Create(100);
    int wakes = 0;
    budget->SetWaker([&] { ++wakes; });
    auto first = budget->NewAccount(60);
    auto second = budget->NewAccount(60);

    IncomingBudget::Claim a = budget->TryTake(first, 50);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget->TryTake(first, 20)) << "over the connection's limit";
    IncomingBudget::Claim b = budget->TryTake(second, 40);
    ASSERT_TRUE(b);
    EXPECT_FALSE(budget->TryTake(second, 20)) << "over the server's limit";
    EXPECT_EQ(budget->Held(), 90u);

    IncomingBudget::Claim copy = a;
    a.reset();
    EXPECT_EQ(budget->Held(), 90u) << "held while a copy lives";
    copy.reset();
    EXPECT_EQ(budget->Held(), 40u);
    EXPECT_EQ(wakes, 0) << "a refusal alone is no wait";

    auto token = std::make_shared<int>(2);
    IncomingBudget::Claim c = budget->TryTake(first, 55);
    ASSERT_TRUE(c);
    budget->Await(second, 20, token);
    EXPECT_EQ(budget->Waiting(), 1u);
    c.reset();
    EXPECT_EQ(wakes, 1) << "the give-back let the waiter in";
    const auto ready = budget->TakeReady();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].lock(), token);
    b.reset();
    EXPECT_EQ(wakes, 1) << "nobody waits any more";
    budget->ReleaseReserve(second);
    EXPECT_EQ(budget->SharedHeld(), 0u);

    // Alone against its limits, a claim larger than both still fits.
    IncomingBudget::Claim big = budget->TryTake(first, 1000);
    EXPECT_TRUE(big);
    EXPECT_EQ(budget->Peak(), 1000u);
}

// Waiters are let in strictly in the order they came, each only once its whole need fits, and
// that room is set aside for it: a give-back too small for the first wakes nobody (not even a
// smaller need behind it), nobody who did not wait takes the room meanwhile, and the one let
// in is sure to get what it waited for. A waiter that leaves gives its place and room up.
TEST(IncomingBudgetTest, WaitersAreLetInInOrderEachOnceItsNeedFits) {
    auto budget = IncomingBudget::Create(100);
    int wakes = 0;
    budget->SetWaker([&] { ++wakes; });
    auto filler = budget->NewAccount(1000);
    IncomingBudget::Claim fillA = budget->TryTake(filler, 25);
    IncomingBudget::Claim fillB = budget->TryTake(filler, 35);
    IncomingBudget::Claim fillC = budget->TryTake(filler, 40);
    ASSERT_TRUE(fillA && fillB && fillC);

    struct Waiter {
        IncomingBudget::AccountPtr account;
        std::shared_ptr<int> token;
    };
    std::vector<Waiter> waiters;
    for (const int need : {30, 10, 20, 40}) {
        waiters.push_back({budget->NewAccount(1000), std::make_shared<int>(need)});
        budget->Await(waiters.back().account, std::size_t(need), waiters.back().token);
    }
    EXPECT_EQ(budget->Waiting(), 4u);
    auto letIn = [&] { return LetIn(*budget); };

    const auto stranger = budget->NewAccount(1000);
    fillA.reset();  // 25 free: not enough for the first (30)
    EXPECT_EQ(wakes, 0) << "nobody's need fits: nobody wakes";
    EXPECT_TRUE(letIn().empty()) << "the 10 behind the 30 waits its turn";
    EXPECT_FALSE(budget->TryTake(stranger, 5)) << "room others wait for is theirs first";

    fillB.reset();  // 60 free: 30, 10 and 20 fit, 40 does not
    EXPECT_EQ(letIn(), (std::vector<int>{30, 10, 20}));
    EXPECT_EQ(budget->SharedHeld(), 100u) << "their needs are set aside";
    EXPECT_EQ(budget->Waiting(), 1u);
    EXPECT_FALSE(budget->TryTake(stranger, 1));

    IncomingBudget::Claim first = budget->TryTake(waiters[0].account, 0);
    EXPECT_TRUE(budget->TryGrow(first, 30)) << "a waiter let in gets what it waited for";
    budget->ReleaseReserve(waiters[0].account);
    budget->Leave(waiters[1].account);  // gone before its turn was used: its 10 come back
    budget->Leave(waiters[2].account);
    EXPECT_EQ(budget->SharedHeld(), 70u);
    EXPECT_TRUE(letIn().empty()) << "30 free, the 40 still waits";
    fillC.reset();
    EXPECT_EQ(letIn(), (std::vector<int>{40}));
    EXPECT_EQ(budget->Waiting(), 0u);
    IncomingBudget::Claim late = budget->TryTake(stranger, 0);
    EXPECT_EQ(budget->GrowUpTo(late, 50), 30u) << "what is left beside the 40 set aside";
}

// When everybody who holds shared room waits for more, no bytes will ever come back: the oldest
// of them goes on past the limit, one at a time, while a waiter that holds nothing waits.
TEST(IncomingBudgetTest, HoldersThatAllWaitGoOnOneAtATime) {
    auto budget = IncomingBudget::Create(100);
    auto newcomer = budget->NewAccount(1000, 10);
    auto first = budget->NewAccount(1000, 10);
    auto second = budget->NewAccount(1000, 10);
    IncomingBudget::Claim a = budget->TryTake(first, 60);
    IncomingBudget::Claim b = budget->TryTake(second, 60);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(budget->SharedHeld(), 100u);
    auto letIn = [&] { return LetIn(*budget); };
    const auto t0 = std::make_shared<int>(0), t1 = std::make_shared<int>(1),
               t2 = std::make_shared<int>(2);
    budget->Await(newcomer, 30, t0);  // holds no shared room
    budget->Await(first, 20, t1);
    EXPECT_TRUE(letIn().empty()) << "the second holder still reads: its bytes may come back";
    budget->Await(second, 20, t2);
    EXPECT_EQ(letIn(), std::vector<int>{1}) << "all holders wait: the oldest goes on";
    EXPECT_TRUE(budget->TryGrow(a, 20));
    EXPECT_TRUE(letIn().empty()) << "one at a time, until its room is used";
    budget->ReleaseReserve(first);
    budget->Await(first, 20, t1);
    EXPECT_EQ(letIn(), std::vector<int>{2});
    a.reset();  // a payload finished: its room comes back, the newcomer is next in order
    EXPECT_EQ(letIn(), std::vector<int>{0});
}

// A waiter that was let in and waits again before it used what was set aside for it waits for
// all it needs once it gives that back; and a holder of shared room can tell whether somebody
// else waits for it (what holding it costs).
TEST(IncomingBudgetTest, AWaiterThatGivesBackItsTurnWaitsForAllItNeeds) {
    auto budget = IncomingBudget::Create(100);
    auto holder = budget->NewAccount(1000);
    auto waiter = budget->NewAccount(1000);
    IncomingBudget::Claim held = budget->TryTake(holder, 70);
    ASSERT_TRUE(held);
    const auto token = std::make_shared<int>(1);
    EXPECT_FALSE(budget->OthersWaitForRoom(holder));
    budget->Await(waiter, 30, token);
    EXPECT_EQ(LetIn(*budget), std::vector<int>{1}) << "30 fit at once and are set aside";
    budget->Await(waiter, 50, token);
    EXPECT_TRUE(budget->OthersWaitForRoom(holder));
    EXPECT_FALSE(budget->OthersWaitForRoom(waiter)) << "its own wait does not count";
    budget->ReleaseReserve(waiter);
    EXPECT_TRUE(LetIn(*budget).empty()) << "30 free, and it waits for 50";
    held.reset();
    EXPECT_EQ(LetIn(*budget), std::vector<int>{1});
    EXPECT_FALSE(budget->OthersWaitForRoom(holder));
}

// A link whose own bytes are on their way back (data being written) waits for them outside the
// queue for the shared room: it is let in by its own give-back, at once when its floor has room
// already, and neither it nor a link waiting past its own limit keeps anybody else from free
// shared room meanwhile.
TEST(IncomingBudgetTest, AWaitForOnesOwnBytesTakesNobodysRoom) {
    auto budget = IncomingBudget::Create(100);
    int wakes = 0;
    budget->SetWaker([&] { ++wakes; });
    auto streaming = budget->NewAccount(1000, 20);
    auto other = budget->NewAccount(1000, 10);
    auto pastLimit = budget->NewAccount(30, 0);
    IncomingBudget::Claim batch = budget->TryTake(streaming, 20);
    ASSERT_TRUE(batch);
    const auto token = std::make_shared<int>(1);
    const auto batchComing = [&] { return static_cast<bool>(batch); };
    budget->AwaitOwn(streaming, token, batchComing);
    EXPECT_EQ(budget->Waiting(), 1u);
    EXPECT_FALSE(budget->OthersWaitForRoom(other)) << "it waits for no shared room";

    IncomingBudget::Claim limited = budget->TryTake(pastLimit, 25);
    ASSERT_TRUE(limited);
    const auto limitedToken = std::make_shared<int>(2);
    budget->Await(pastLimit, 10, limitedToken);  // past its own limit of 30
    EXPECT_EQ(budget->Waiting(), 2u);
    IncomingBudget::Claim taken = budget->TryTake(other, 60);
    EXPECT_TRUE(taken) << "free shared room is anybody's while nobody waits for it";
    EXPECT_EQ(wakes, 0);
    taken.reset();
    EXPECT_TRUE(LetIn(*budget).empty()) << "somebody else's give-back is not its own";

    batch.reset();
    EXPECT_EQ(LetIn(*budget), std::vector<int>{1}) << "its own bytes came back";
    EXPECT_EQ(wakes, 1);
    budget->AwaitOwn(streaming, token, batchComing);
    EXPECT_EQ(LetIn(*budget), std::vector<int>{1}) << "room in its floor: let in at once";
    EXPECT_EQ(wakes, 2);
    limited.reset();
    EXPECT_EQ(LetIn(*budget), std::vector<int>{2});
}

// Measured before: a streamed payload whose long text alone fills its floor, and whose last
// batch gave its room back just before the connection began to wait for it, waited for a
// give-back that never came, with its reads paused for good.
TEST(IncomingBudgetTest, AWaitForOwnBytesThatAlreadyCameBackEndsAtOnce) {
    auto budget = IncomingBudget::Create(100);
    auto streaming = budget->NewAccount(1000, 20);
    IncomingBudget::Claim text = budget->TryTake(streaming, 30);  // held to the payload's end
    ASSERT_TRUE(text);
    bool batchOnItsWay = true;
    IncomingBudget::Claim batch = budget->TryTake(streaming, 10);
    ASSERT_TRUE(batch);
    // The batch is written and gives its room back between the decision to wait and the wait.
    batchOnItsWay = false;
    batch.reset();
    const auto token = std::make_shared<int>(1);
    budget->AwaitOwn(streaming, token, [&] { return batchOnItsWay; });
    EXPECT_EQ(LetIn(*budget), std::vector<int>{1}) << "nothing of its own is still to come back";
    EXPECT_EQ(budget->Waiting(), 0u);
}

// Each account's floor counts against its own limit only: with the shared room taken, a
// small claim of anyone still fits in its floor; claims grow as bytes arrive, each growth
// checked like a claim of its own; and a claim that is all its account holds may grow past the
// account's limit.
TEST(IncomingBudgetTest, FloorsStayFreeOfTheSharedRoomAndClaimsGrowAsBytesArrive) {
    auto budget = IncomingBudget::Create(50);
    auto big = budget->NewAccount(100, 10);
    auto other = budget->NewAccount(100, 10);
    auto small = budget->NewAccount(100, 10);

    IncomingBudget::Claim growing = budget->TryTake(big, 0);
    ASSERT_TRUE(growing) << "an empty claim is always granted";
    EXPECT_TRUE(budget->TryGrow(growing, 10)) << "within the floor";
    EXPECT_TRUE(budget->TryGrow(growing, 40)) << "40 of the shared 50";
    IncomingBudget::Claim second = budget->TryTake(other, 10);
    ASSERT_TRUE(second) << "the other account's floor";
    EXPECT_FALSE(budget->TryGrow(second, 20)) << "only 10 of the shared room are left";
    EXPECT_TRUE(budget->TryGrow(second, 10));
    EXPECT_EQ(budget->SharedHeld(), 50u);
    IncomingBudget::Claim floor = budget->TryTake(small, 10);
    EXPECT_TRUE(floor) << "a floor, whatever the shared room holds";
    EXPECT_FALSE(budget->TryTake(small, 1)) << "but no more";
    EXPECT_EQ(budget->Held(), 80u);

    second.reset();
    EXPECT_EQ(budget->SharedHeld(), 40u) << "the shared part of what went came back";

    growing.reset();
    auto tight = budget->NewAccount(20, 0);
    IncomingBudget::Claim alone = budget->TryTake(tight, 15);
    ASSERT_TRUE(alone);
    EXPECT_TRUE(budget->TryGrow(alone, 60)) << "all its account holds, all the shared room holds";
    EXPECT_EQ(budget->Held(), 10u + 75u);
}

constexpr std::size_t kPiece = StreamedPayload::kBatchBytes;
// What a streamed payload keeps of its data while its peer is silent.
constexpr std::size_t kQuiet = std::size_t(16) << 10;

FolderHandle Opened(const QString& path) {
    FolderHandle folder;
    FolderHandle::OpenPath(path, &folder);
    return folder;
}

// One payload streamed through a real lane into a temporary folder.
class StreamRig {
public:
    StreamRig(std::uint32_t code, const QByteArray& payload, std::size_t accountLimit)
        : m_budget(IncomingBudget::Create(accountLimit)),
          m_stream(std::make_shared<StreamedPayload>(
              code, payload.size(), fhnr::FormOf(code) == fhnr::PayloadForm::Counted,
              fhnr::kMaxTextPayload, kQuiet,
              StreamedPayload::Place{Opened(m_dir.path()), "payload"}, &m_lanes, this, m_budget,
              m_budget->NewAccount(accountLimit))) {}

    // Offers the payload a slice at a time as the link does: what was not taken comes again
    // once the lane has written what was posted (and so freed its room).
    void Feed(const QByteArray& payload, std::size_t slice) {
        std::size_t at = 0;
        while (at < std::size_t(payload.size())) {
            const std::size_t offered = std::min(slice, std::size_t(payload.size()) - at);
            const std::size_t taken = m_stream->Take(payload.constData() + at, offered);
            if (taken < offered) m_lanes.Drain();
            at += taken;
        }
        m_lanes.Drain();
    }
    StreamedPayload& Stream() { return *m_stream; }
    QByteArray FileBytes() {
        StagedFile file = m_stream->TakeFile();
        EXPECT_TRUE(file.Status().ok) << file.Status().error.toStdString();
        QFile read(QFile::decodeName(file.Path()));
        return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
    }
    std::size_t Held() const { return m_budget->Held(); }
    std::size_t Peak() const { return m_budget->Peak(); }
    // Runs what was posted to the lane.
    void Drain() { m_lanes.Drain(); }
    // Bytes in the staged file so far (while it is still being written).
    qint64 StagedBytes() const {
        qint64 bytes = 0;
        for (const QFileInfo& file :
             QDir(m_dir.path()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
            bytes += file.size();
        return bytes;
    }

private:
    QTemporaryDir m_dir;
    StoreLanes m_lanes{1};
    std::shared_ptr<IncomingBudget> m_budget;
    std::shared_ptr<StreamedPayload> m_stream;
};

TEST(StreamedPayloadTest, TextAndDataArriveWholeHoweverTheBytesAreCut) {
    const QByteArray data = QByteArray(3 * kPiece + 12345, 'd');
    const struct {
        const char* name;
        std::uint32_t code;
        QByteArray payload;
        std::size_t slice;
        QString text;
        QByteArray data;
    } cases[] = {
        {"counted, in one go", fhnr::CLIENT_CMD_SETRESOURCEDATA,
         fhnr::EncodeCounted("scene.tex", data), std::size_t(1) << 30, "scene.tex", data},
        {"counted, a byte at a time", fhnr::CLIENT_CMD_SETSESSIONDATA,
         fhnr::EncodeCounted("type", QByteArray(5000, 's')), 1, "type", QByteArray(5000, 's')},
        {"counted, cut inside the count and the pieces", fhnr::CLIENT_CMD_SETTASKDATA,
         fhnr::EncodeCounted("t", data.left(2 * kPiece + 100)), 3, "t",
         data.left(2 * kPiece + 100)},
        {"counted, text only", fhnr::CLIENT_CMD_SETRESOURCEDATA, fhnr::EncodeCounted("empty"), 7,
         "empty", QByteArray()},
        {"bytes", fhnr::AGENT_STATUS_TASKRESULT, data, 65536, QString(), data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRig rig(c.code, c.payload, 2 * kPiece);
        rig.Feed(c.payload, c.slice);
        EXPECT_FALSE(rig.Stream().Malformed());
        EXPECT_EQ(rig.Stream().Text(), c.text);
        EXPECT_EQ(rig.FileBytes(), c.data);
        EXPECT_EQ(rig.Held(), 0u) << "written pieces give their memory back";
    }
}

TEST(StreamedPayloadTest, WithRoomForOnePieceTheStreamHoldsNoMore) {
    const QByteArray payload = QByteArray(5 * kPiece, 'r');
    StreamRig rig(fhnr::AGENT_STATUS_TASKRESULT, payload, kPiece);
    rig.Feed(payload, 65536);
    EXPECT_EQ(rig.Peak(), kPiece) << "each further piece waited for the one before";
    EXPECT_EQ(rig.FileBytes(), payload);
}

// A peer that has gone quiet keeps the few bytes it trickles in the batch, up to a quiet
// batch's worth, instead of a file write each; more than that goes to the file once it falls
// silent again.
TEST(StreamedPayloadTest, AQuietPeersTrickleWaitsInTheBatch) {
    const QByteArray text = fhnr::EncodeCounted("quiet.bin");
    const QByteArray payload = fhnr::EncodeCounted("quiet.bin", QByteArray(4 * kPiece, 'q'));
    StreamRig rig(fhnr::CLIENT_CMD_SETRESOURCEDATA, payload, 16 * kPiece);
    // A whole batch and more than a quiet one behind it.
    const std::size_t sent = kPiece + 2 * kQuiet;
    const std::size_t first = text.size() + sent;
    ASSERT_EQ(rig.Stream().Take(payload.constData(), first), first);
    rig.Stream().Flush();
    rig.Drain();
    const qint64 staged = rig.StagedBytes();
    EXPECT_EQ(staged, qint64(sent)) << "what a peer sent before it fell silent is written";
    std::size_t at = first;
    for (int i = 0; i < 100; ++i, ++at) {
        ASSERT_EQ(rig.Stream().Take(payload.constData() + at, 1), 1u);
        rig.Stream().Flush();
    }
    rig.Drain();
    EXPECT_EQ(rig.StagedBytes(), staged) << "its trickle waits in the batch";
    EXPECT_GT(rig.Held(), 0u);
    const std::size_t more = kQuiet;
    ASSERT_EQ(rig.Stream().Take(payload.constData() + at, more), more);
    rig.Stream().Flush();
    rig.Drain();
    EXPECT_EQ(rig.StagedBytes(), staged + 100 + qint64(more)) << "a batch beyond it is written";
    EXPECT_LE(rig.Held(), std::size_t(text.size())) << "only the text is held";
}

// A streamed payload holds what arrived, never what its header announced: a few bytes of a
// payload of many pieces hold one step of a piece.
TEST(StreamedPayloadTest, APieceHoldsWhatArrivedNotWhatWasAnnounced) {
    const QByteArray payload = fhnr::EncodeCounted("big.bin", QByteArray(8 * kPiece, 'a'));
    StreamRig rig(fhnr::CLIENT_CMD_SETRESOURCEDATA, payload, 16 * kPiece);
    const std::size_t sent = 100;
    EXPECT_EQ(rig.Stream().Take(payload.constData(), sent), sent);
    EXPECT_LE(rig.Held(), fhnr::PieceChain::kFirstPiece + sent);
    EXPECT_LT(rig.Held(), kPiece);
}

TEST(StreamedPayloadTest, ACountThatDoesNotFitIsMalformed) {
    QByteArray beyond = fhnr::EncodeCounted("name", QByteArray(kPiece, 'x'));
    beyond[0] = char(0xFF);  // a count far beyond the payload
    beyond[1] = char(0xFF);
    beyond[2] = char(0x7F);
    const QByteArray tooLong = fhnr::EncodeCounted(QString(int(fhnr::kMaxTextPayload), 'n'));
    for (const QByteArray& payload : {beyond, tooLong}) {
        StreamRig rig(fhnr::CLIENT_CMD_SETRESOURCEDATA, payload, 2 * kPiece);
        rig.Feed(payload, 4096);
        EXPECT_TRUE(rig.Stream().Malformed());
        EXPECT_EQ(rig.Held(), 0u) << "nothing of it is kept";
    }
}

}  // namespace

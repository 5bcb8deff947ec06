// The pause between failing attempts: doubling up to the cap, reset by a success, and jitter
// that only ever shortens a pause, by at most its share.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "NodeAgent/BackOff.h"

// Each case lists the expected pauses in order. With 1000 and 60000, the seventh doubling step
// would give 64000 and is cut to 60000. The second round must repeat the list from its start,
// which shows that Reset clears the pause as well as the count.
TEST(BackOff, DoublesUpToTheCapAndStartsAgainAfterAReset) {
    struct Case {
        int first, maximum;
        std::vector<int> delays;
    } cases[] = {
        {1000, 60000, {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},  // worker starts
        {1000, 30000, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},         // server connection
        {500, 500, {500, 500}},
    };
    for (const Case& c : cases) {
        BackOff backOff(c.first, c.maximum);
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < c.delays.size(); ++i) EXPECT_EQ(backOff.NextDelayMs(), c.delays[i]) << i;
            EXPECT_EQ(backOff.Failures(), static_cast<int>(c.delays.size()));
            backOff.Reset();
            EXPECT_EQ(backOff.Failures(), 0);
        }
    }
}

TEST(BackOff, AFailureRunLongerThanAnyFarmNeverOverflows) {
    BackOff backOff(1000, 30000);
    // These calls use up 1000, 2000, 4000, 8000 and 16000; the next would be 32000, so every later
    // pause is the cap.
    for (int i = 0; i < 5; ++i) backOff.NextDelayMs();
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(backOff.NextDelayMs(), 30000) << i;
}

TEST(BackOff, JitterShortensEachPauseByAtMostItsShareAndSpreadsThem) {
    constexpr int kNodes = 200;
    std::vector<int> firstPauses;
    for (int node = 0; node < kNodes; ++node) {
        // A share of 0.25 allows 750 to 1000 for the first pause.
        BackOff backOff(1000, 30000, 0.25);
        const int first = backOff.NextDelayMs();
        EXPECT_GE(first, 750);
        EXPECT_LE(first, 1000);
        firstPauses.push_back(first);
        for (int i = 0; i < 10; ++i) backOff.NextDelayMs();
        // The twelfth call, well past the cap, so jitter applies to 30000 and may go down to
        // 22500.
        const int capped = backOff.NextDelayMs();
        EXPECT_GE(capped, 22500);
        EXPECT_LE(capped, 30000);
    }
    std::sort(firstPauses.begin(), firstPauses.end());
    EXPECT_GT(firstPauses.back() - firstPauses.front(), 100) << "nodes that failed together come back apart";
}

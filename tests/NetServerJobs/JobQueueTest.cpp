/*
 * Checks that a queue of Job pointers keeps its order and can still be searched by task id and by
 * session while jobs are added, swapped and taken out. The fixture gives each test an empty queue
 * and three fresh ids, and Order() reduces the queue to a list of ids to compare. A job returned
 * by Remove or PopFront belongs to the test, which must delete it.
 */
#include <gtest/gtest.h>

#include "NetServer/Job.h"
#include "NetServer/JobQueue.h"

namespace {

class JobQueueTest : public ::testing::Test {
protected:
    Job* Make(const fhnr::Uuid& task, const fhnr::Uuid& session = fhnr::Uuid()) {
        return new Job(session, task, nullptr);
    }
    std::vector<fhnr::Uuid> Order() {
        std::vector<fhnr::Uuid> ids;
        for (Job* job : queue.Jobs()) ids.push_back(job->m_taskID);
        return ids;
    }
    JobQueue queue;
    fhnr::Uuid a = fhnr::Uuid::createUuid(), b = fhnr::Uuid::createUuid(),
               c = fhnr::Uuid::createUuid();
};

TEST_F(JobQueueTest, KeepsOrderAcrossPushesAndRemovals) {
    EXPECT_TRUE(queue.IsEmpty());
    queue.PushBack(Make(b));
    queue.PushBack(Make(c));
    queue.PushFront(Make(a));
    EXPECT_EQ(Order(), (std::vector<fhnr::Uuid>{a, b, c}));
    EXPECT_EQ(queue.Front()->m_taskID, a);

    std::unique_ptr<Job> removed(queue.Remove(b));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->m_taskID, b);
    EXPECT_EQ(Order(), (std::vector<fhnr::Uuid>{a, c}));
    EXPECT_EQ(queue.Find(b), nullptr);

    std::unique_ptr<Job> head(queue.PopFront());
    EXPECT_EQ(head->m_taskID, a);
    EXPECT_EQ(Order(), (std::vector<fhnr::Uuid>{c}));
}

TEST_F(JobQueueTest, RemovingAnUnknownTaskChangesNothing) {
    queue.PushBack(Make(a));
    EXPECT_EQ(queue.Remove(b), nullptr);
    EXPECT_EQ(Order(), (std::vector<fhnr::Uuid>{a}));
    // This job has the id of the queued one but was never pushed, so RemoveJob has to compare
    // pointers, not ids.
    std::unique_ptr<Job> stranger(Make(a));
    EXPECT_FALSE(queue.RemoveJob(stranger.get())) << "same task id, other job";
    EXPECT_EQ(queue.Size(), 1u);
}

TEST_F(JobQueueTest, RepeatedTaskIdFindsFirstInQueueOrder) {
    // The second job is pushed before the first, giving the order first, b, second. Find must
    // therefore go by place in the queue, not by time of insertion.
    Job* first = Make(a);
    Job* second = Make(a);
    queue.PushBack(Make(b));
    queue.PushBack(second);
    queue.PushFront(first);
    EXPECT_EQ(queue.Find(a), first);
    std::unique_ptr<Job> removed(queue.Remove(a));
    EXPECT_EQ(removed.get(), first);
    EXPECT_EQ(queue.Find(a), second);
}

TEST_F(JobQueueTest, SwapExchangesPlacesOnlyWhenBothPresent) {
    queue.PushBack(Make(a));
    queue.PushBack(Make(b));
    queue.PushBack(Make(c));
    EXPECT_TRUE(queue.Swap(a, c));
    EXPECT_EQ(Order(), (std::vector<fhnr::Uuid>{c, b, a}));
    EXPECT_FALSE(queue.Swap(a, a));
    EXPECT_FALSE(queue.Swap(a, fhnr::Uuid::createUuid()));
    EXPECT_EQ(Order(), (std::vector<fhnr::Uuid>{c, b, a}));
    std::unique_ptr<Job> removed(queue.Remove(a));
    EXPECT_EQ(removed->m_taskID, a) << "index follows the swap";
}

TEST_F(JobQueueTest, TracksSessions) {
    const fhnr::Uuid s1 = fhnr::Uuid::createUuid(), s2 = fhnr::Uuid::createUuid();
    queue.PushBack(Make(a, s1));
    queue.PushBack(Make(b, s1));
    EXPECT_TRUE(queue.HasSession(s1));
    EXPECT_FALSE(queue.HasSession(s2));
    // Both jobs share s1, so the session must outlast the first removal and vanish with the
    // second.
    delete queue.Remove(a);
    EXPECT_TRUE(queue.HasSession(s1));
    delete queue.Remove(b);
    EXPECT_FALSE(queue.HasSession(s1));
}

}  // namespace

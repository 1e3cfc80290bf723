// The frame queue: exchange without copies, the newest frame wins, and the
// release that unblocks both sides.
#include "device/acquisition/frame_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Marks a buffer with a frame number in its first byte.
FrameBuffer Marked(CFrameQueue& q, u8 mark) {
    FrameBuffer b = q.NewBuffer();
    b[0] = mark;
    return b;
}

TEST(CountingSemaphoreTest, KeepsItsMaximum) {
    qz::CountingSemaphore s(0, 1);
    EXPECT_FALSE(s.TryAcquire());
    EXPECT_TRUE(s.Release(1));
    EXPECT_FALSE(s.Release(1));  // would pass the maximum
    EXPECT_EQ(s.Count(), 1);
    EXPECT_TRUE(s.TryAcquire());
    EXPECT_FALSE(s.Release(0));
    EXPECT_FALSE(s.Release(2));
    EXPECT_EQ(s.Count(), 0);
}

TEST(FrameQueueTest, PrepareSetsSizesAndSemaphores) {
    CFrameQueue q;
    FrameBuffer unprepared;
    EXPECT_FALSE(q.Take(unprepared));
    q.Prepare(1000, 4000);
    EXPECT_EQ(q.count, 1);
    EXPECT_EQ(q.bufferSize, 1000);
    EXPECT_EQ(q.Capacity(), 4000);
    EXPECT_EQ(q.freeSlots->Count(), 1);
    EXPECT_EQ(q.filledSlots->Count(), 0);
    u8* entry = q.buffers[0].get();
    q.Prepare(1000, 4000);  // same sizes: the entry stays
    EXPECT_EQ(q.buffers[0].get(), entry);
    q.Prepare(500, 10);  // capacity is at least the size
    EXPECT_EQ(q.Capacity(), 500);
    EXPECT_EQ(q.bufferSize, 500);
}

TEST(FrameQueueTest, BuffersAreExchangedNotCopied) {
    CFrameQueue q;
    q.Prepare(16, 16);
    FrameBuffer producer = Marked(q, 1);
    FrameBuffer consumer = Marked(q, 0);
    u8* published = producer.get();
    u8* entry = q.buffers[0].get();
    q.Publish(producer);
    EXPECT_EQ(producer.get(), entry);  // the producer goes on with the entry's buffer
    EXPECT_EQ(q.filledSlots->Count(), 1);
    u8* mine = consumer.get();
    ASSERT_TRUE(q.Take(consumer));
    EXPECT_EQ(consumer.get(), published);
    EXPECT_EQ(consumer[0], 1);
    EXPECT_EQ(q.buffers[0].get(), mine);
    EXPECT_EQ(q.freeSlots->Count(), 1);
    EXPECT_EQ(q.filledSlots->Count(), 0);
}

TEST(FrameQueueTest, NewestFrameWinsAndPublishNeverWaits) {
    CFrameQueue q;
    q.Prepare(8, 8);
    FrameBuffer producer = Marked(q, 0);
    for (u8 frame = 1; frame <= 5; ++frame) {
        producer[0] = frame;
        q.Publish(producer);
    }
    EXPECT_EQ(q.filledSlots->Count(), 1);
    FrameBuffer consumer = q.NewBuffer();
    ASSERT_TRUE(q.Take(consumer));
    EXPECT_EQ(consumer[0], 5);
    // Three buffers in all: the producer's, the entry's and the consumer's.
    EXPECT_NE(producer.get(), consumer.get());
    EXPECT_NE(producer.get(), q.buffers[0].get());
    EXPECT_NE(consumer.get(), q.buffers[0].get());
}

TEST(FrameQueueTest, CaptureTimeTravelsWithItsFrame) {
    CFrameQueue q;
    q.Prepare(8, 8);
    FrameBuffer producer = Marked(q, 1);
    FrameBuffer consumer = q.NewBuffer();
    q.Publish(producer, 1000);
    producer[0] = 2;
    q.Publish(producer, 2000);  // replaces the untaken frame, time and all
    i64 taken = 0;
    ASSERT_TRUE(q.Take(consumer, &taken));
    EXPECT_EQ(consumer[0], 2);
    EXPECT_EQ(taken, 2000);
    // By default a frame is stamped when it is published.
    const i64 before = qz::CaptureClockNow();
    q.Publish(producer);
    const i64 after = qz::CaptureClockNow();
    ASSERT_TRUE(q.Take(consumer, &taken));
    EXPECT_GE(taken, before);
    EXPECT_LE(taken, after);
}

TEST(FrameQueueTest, ReleaseAllUnblocksAWaitingConsumer) {
    CFrameQueue q;
    q.Prepare(8, 8);
    FrameBuffer consumer = q.NewBuffer();
    bool took = false;
    std::thread t([&] { took = q.Take(consumer); });
    q.ReleaseAll();
    t.join();
    EXPECT_TRUE(took);
    // The producer is not blocked either, and the counts keep their maximum.
    FrameBuffer producer = q.NewBuffer();
    q.Publish(producer);
    q.ReleaseAll();
    EXPECT_LE(q.filledSlots->Count(), 1);
    EXPECT_LE(q.freeSlots->Count(), 1);
}

}  // namespace

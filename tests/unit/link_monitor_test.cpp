// The camera's presence as the host is told of it: once when it goes, once
// when frames come again, with the frames lost meanwhile.
#include <gtest/gtest.h>

#include <vector>

#include "device/acquisition/link_monitor.h"

namespace {

using Clock = CLinkMonitor::Clock;
using std::chrono::milliseconds;

struct Told {
    int present;
    u32 framesLost;
};

void Record(int present, u32 framesLost, void* context) {
    static_cast<std::vector<Told>*>(context)->push_back({present, framesLost});
}

TEST(LinkMonitorTest, GoneOnceAndBackWithTheFramesLost) {
    struct Case {
        const char* name;
        int framesBefore;  // published before the camera goes
        int intervalMs;
        int gapMs;  // from the last frame before to the first after
        u32 framesLost;
    };
    const Case cases[] = {
        {"30 per second, one second away", 10, 33, 1000, 29},
        {"rounded to the nearest frame", 10, 40, 1019, 24},
        {"back within one interval", 10, 40, 30, 0},
        {"one frame known: no rate", 1, 40, 1000, 0},
        {"rate from the last eight frames", 20, 100, 1000, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLinkMonitor monitor;
        std::vector<Told> told;
        monitor.SetListener(Record, &told);
        Clock::time_point t{};
        for (int i = 0; i < c.framesBefore; ++i) {
            t += milliseconds(c.intervalMs);
            monitor.FramePublished(t);
        }
        EXPECT_TRUE(told.empty());
        monitor.CameraGone();
        monitor.CameraGone();  // the recovery keeps failing
        EXPECT_TRUE(monitor.IsLost());
        monitor.FramePublished(t + milliseconds(c.gapMs));
        monitor.FramePublished(t + milliseconds(c.gapMs + c.intervalMs));
        EXPECT_FALSE(monitor.IsLost());
        ASSERT_EQ(2u, told.size());
        EXPECT_EQ(0, told[0].present);
        EXPECT_EQ(1, told[1].present);
        EXPECT_EQ(c.framesLost, told[1].framesLost);
    }
}

TEST(LinkMonitorTest, ARestartedStreamCountsNoGap) {
    CLinkMonitor monitor;
    std::vector<Told> told;
    monitor.SetListener(Record, &told);
    Clock::time_point t{};
    for (int i = 0; i < 5; ++i) monitor.FramePublished(t += milliseconds(33));
    monitor.CameraGone();
    // The host stopped and started the stream while the camera was away.
    monitor.Restart();
    monitor.FramePublished(t + milliseconds(20000));
    ASSERT_EQ(2u, told.size());
    EXPECT_EQ(0u, told[1].framesLost);
    // Without a listener nothing is told, and the state still follows.
    monitor.SetListener(nullptr, nullptr);
    monitor.CameraGone();
    EXPECT_TRUE(monitor.IsLost());
    monitor.FramePublished(t + milliseconds(20200));
    EXPECT_FALSE(monitor.IsLost());
    EXPECT_EQ(2u, told.size());
}

}  // namespace

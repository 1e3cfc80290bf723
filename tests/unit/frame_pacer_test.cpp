// Frame pacing against cameras faster, as fast as and slower than the rate a
// host asked for, with jittering capture times.
#include "device/acquisition/frame_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr i64 kSecond = 10000000;  // 100-ns units

// Capture times of a camera at `fps` for `seconds`, each moved by a
// deterministic jitter of up to +-jitterMs; the first frame `firstLateMs`
// late (a cold start).
std::vector<i64> CameraTimes(double fps, double seconds, int jitterMs, int firstLateMs = 0) {
    std::vector<i64> times;
    const auto frames = static_cast<int>(fps * seconds);
    unsigned state = 12345;
    for (int k = 0; k < frames; ++k) {
        state = state * 1103515245u + 12345u;
        const int spread = 2 * jitterMs * 10000 + 1;
        const i64 jitter =
            jitterMs ? static_cast<i64>((state >> 8) % spread) - jitterMs * 10000 : 0;
        i64 t = static_cast<i64>(k * kSecond / fps) + jitter;
        if (k == 0) t += firstLateMs * 10000;
        times.push_back(t);
    }
    return times;
}

std::vector<i64> Delivered(CFramePacer& pacer, const std::vector<i64>& times, i64 interval) {
    std::vector<i64> out;
    for (i64 t : times)
        if (pacer.Admit(t, interval)) out.push_back(t);
    return out;
}

TEST(FramePacerTest, DeliversTheRequestedRateAndNoMore) {
    struct Case {
        double cameraFps;
        double requestedFps;  // 0: no request
        int jitterMs;
        int firstLateMs;
        double expectedFps;
    } cases[] = {
        {30, 15, 3, 0, 15},
        {30, 5, 3, 0, 5},
        {30, 20, 3, 0, 20},
        {30, 25, 3, 0, 25},
        {60, 30, 2, 0, 30},
        {31, 30, 2, 0, 30},
        {100, 1, 1, 0, 1},
        {30, 0, 3, 0, 30},
        // At or below the requested rate every frame goes, jitter or not.
        {30, 30, 4, 5, 30},
        {30, 30, 10, 0, 30},
        {25, 30, 5, 0, 25},
        {29.5, 30, 5, 0, 29.5},
        {10, 15, 20, 30, 10},
    };
    constexpr double kSeconds = 20;
    for (const auto& c : cases) {
        CFramePacer pacer;
        const i64 interval = c.requestedFps > 0 ? static_cast<i64>(kSecond / c.requestedFps) : 0;
        const auto times = CameraTimes(c.cameraFps, kSeconds, c.jitterMs, c.firstLateMs);
        const auto out = Delivered(pacer, times, interval);
        const double expected = c.expectedFps * kSeconds;
        EXPECT_NEAR(expected, static_cast<double>(out.size()), 1.0)
            << c.cameraFps << " fps asked for " << c.requestedFps;
        if (c.cameraFps <= c.requestedFps || c.requestedFps == 0) {
            EXPECT_EQ(times.size(), out.size())
                << c.cameraFps << " fps asked for " << c.requestedFps << ", jitter " << c.jitterMs;
        }
        // No window of one second holds more than the rate asked for, plus
        // the frames nearest to the slots at either edge.
        if (c.requestedFps > 0) {
            for (size_t a = 0, b = 0; a < out.size(); ++a) {
                while (b < out.size() && out[b] < out[a] + kSecond) ++b;
                EXPECT_LE(static_cast<double>(b - a), c.requestedFps + 2.0)
                    << c.cameraFps << " fps asked for " << c.requestedFps << " at " << a;
            }
        }
    }
}

TEST(FramePacerTest, EvenCadenceWhenTheCameraIsTwiceAsFast) {
    // Every other frame, not a pattern beating with the jitter.
    CFramePacer pacer;
    const auto times = CameraTimes(30, 10, 4);
    const i64 interval = kSecond / 15;
    std::vector<size_t> taken;
    for (size_t k = 0; k < times.size(); ++k)
        if (pacer.Admit(times[k], interval)) taken.push_back(k);
    for (size_t k = 1; k < taken.size(); ++k) EXPECT_EQ(2u, taken[k] - taken[k - 1]) << k;
}

TEST(FramePacerTest, AStallMovesTheSlotsOnWithoutABurst) {
    CFramePacer pacer;
    const i64 interval = kSecond / 15;
    auto before = CameraTimes(30, 2, 2);
    Delivered(pacer, before, interval);
    // Three seconds without frames, then the camera goes on.
    std::vector<i64> after;
    for (i64 t : CameraTimes(30, 2, 2)) after.push_back(t + 5 * kSecond);
    const auto out = Delivered(pacer, after, interval);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(after.front(), out.front());
    for (size_t k = 1; k < out.size(); ++k) EXPECT_GE(out[k] - out[k - 1], interval / 2) << k;
    EXPECT_NEAR(30.0, static_cast<double>(out.size()), 1.0);
}

TEST(FramePacerTest, CameraIntervalIsTheMedianOfTheLastEight) {
    CFramePacer pacer;
    EXPECT_EQ(0, pacer.CameraInterval());
    pacer.Admit(0, 0);
    pacer.Admit(100, 0);
    EXPECT_EQ(0, pacer.CameraInterval());  // one interval is not enough
    pacer.Admit(200, 0);
    EXPECT_EQ(100, pacer.CameraInterval());
    // One long gap among them does not move it.
    i64 t = 200;
    for (int k = 0; k < 10; ++k) pacer.Admit(t += (k == 5 ? 5000 : 300), 0);
    EXPECT_EQ(300, pacer.CameraInterval());
    pacer.Reset();
    EXPECT_EQ(0, pacer.CameraInterval());
}

}  // namespace

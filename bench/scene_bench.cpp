// The emulator's scenes: a 5-megapixel frame rendered at new settings (what
// the camera does after each exposure or gain change), and the test chart
// laid out for a new geometry (once per window).
#include <benchmark/benchmark.h>

#include <vector>

#include "emulator/emulated_camera.h"

namespace {

using qz::emu::CameraKind;
using qz::emu::FrameGeometry;
using qz::emu::ImageModel;
using qz::emu::ImageSettings;
using qz::emu::Scene;

const FrameGeometry kFull{0, 0, 2592, 1944, false};

void BM_RenderAtNewSettings5MP(benchmark::State& state) {
    const ImageModel model(CameraKind::k500DColor, static_cast<Scene>(state.range(0)));
    std::vector<u8> frame(kFull.FrameBytes());
    ImageSettings s{1943, 21, 16, 22, 8};
    model.Render(kFull, s, frame.data());  // the chart's layout is made here, once
    for (auto _ : state) {
        s.exposure = static_cast<u16>(s.exposure == 1943 ? 1000 : 1943);
        model.Render(kFull, s, frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetLabel(state.range(0) == 0 ? "ramp" : "chart");
}
BENCHMARK(BM_RenderAtNewSettings5MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ChartLayoutForANewGeometry5MP(benchmark::State& state) {
    const ImageModel model(CameraKind::k500DColor, Scene::kChart);
    std::vector<u8> frame(kFull.FrameBytes());
    const FrameGeometry other{0, 0, 2590, 1944, false};
    const ImageSettings s{1943, 21, 16, 22, 8};
    bool flip = false;
    for (auto _ : state) {
        model.Render(flip ? other : kFull, s, frame.data());
        flip = !flip;
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_ChartLayoutForANewGeometry5MP)->Unit(benchmark::kMillisecond);

}  // namespace

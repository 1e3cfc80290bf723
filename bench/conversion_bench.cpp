// Frame conversion speed, with the references measured in the same run: a
// memcpy of the output image (the floor) and OpenCV's bilinear Bayer demosaic
// on one thread. After the run each conversion is printed as a ratio to both.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "aligned_image.h"
#include "conversion_device.h"
#include "device/channel/camera_channel.h"
#include "device/device_base.h"
#include "device/result_codes.h"
#include "imaging/conversion_kernels.h"
#include "imaging/image_parameters.h"
#include "device/acquisition/frame_conversion.h"
#include "emulator/emulated_camera.h"
#include "settings/parameter_records.h"

#ifdef QZ_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Raw frames: random values (every table entry equally likely, the worst
// case for the lookups of the table effects) or the emulator's test chart
// (what a camera sees: neighbouring pixels alike).
enum class Content { Random, Chart };

struct Frame {
    int width, height, stride;
    std::vector<u8> raw, copySource;
    AlignedImage out;
    Frame(int w, int h, Content content)
        : width(w),
          height(h),
          stride(qz::OutputStride(w)),
          out(static_cast<std::size_t>(qz::OutputStride(w)) * h) {
        raw.resize(static_cast<std::size_t>(w) * h);
        if (content == Content::Random) {
            std::mt19937 rng(42);
            for (auto& v : raw) v = static_cast<u8>(rng());
        } else {
            const qz::emu::ImageModel model(qz::emu::CameraKind::k500DColor,
                                            qz::emu::Scene::kChart);
            model.Render(
                qz::emu::FrameGeometry{0, 0, static_cast<u32>(w), static_cast<u32>(h), false},
                qz::emu::ImageSettings{1943, 21, 16, 22, 8}, raw.data());
        }
        copySource.assign(out.size(), 1);
    }
};

Frame& FrameOf(int w, int h, Content content = Content::Random) {
    static std::map<std::tuple<int, int, Content>, Frame> frames;
    const auto key = std::make_tuple(w, h, content);
    auto it = frames.find(key);
    if (it == frames.end()) it = frames.emplace(key, Frame(w, h, content)).first;
    return it->second;
}

// The effects as a user sets them: gamma 0.6, contrast 40, saturation 160.
std::unique_ptr<CDeviceBase, ReleaseDevice> MakeDevice(int w, int h, u32 flags) {
    std::unique_ptr<CDeviceBase, ReleaseDevice> d(new ConversionDevice(new CCameraChannel()));
    d->SetOutputGeometry(0, 0, w, h, 0);
    if (flags & EFFECT_GAMMA) {
        d->EnableGamma(1);
        d->SetGamma(0.6f);
    }
    if (flags & EFFECT_CONTRAST) {
        d->EnableContrast(1);
        d->SetContrast(40);
    }
    if (flags & EFFECT_SATURATION) {
        d->EnableSaturation(1);
        d->SetSaturation(160);
    }
    if (flags & EFFECT_MIRROR) d->SetFlip(0, 1);
    if (flags & EFFECT_FLIP) d->SetFlip(1, 1);
    if (flags & EFFECT_NEGATIVE) d->SetNegative(1);
    if (flags & EFFECT_GREY) d->SetGreyOutput(1);
    return d;
}

void BM_Color(benchmark::State& state, int w, int h, u32 flags, Content content) {
    Frame& f = FrameOf(w, h, content);
    auto device = MakeDevice(w, h, flags);
    for (auto _ : state) {
        ConvertColorFrame(device.get(), f.out.data(), f.stride, f.raw.data());
        benchmark::ClobberMemory();
    }
    if (device->frameMeans.load() == 0) state.SkipWithError("frame not converted");
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * f.stride * h);
}

void BM_Mono(benchmark::State& state, int w, int h) {
    Frame& f = FrameOf(w, h);
    auto device = MakeDevice(w, h, 0);
    for (auto _ : state) {
        ConvertMonoFrame(device.get(), f.out.data(), f.stride, f.raw.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * f.stride * h);
}

// The image of a layout other than RGB24, in its own buffer: the processing
// loop's conversion into a consumer's target of that layout.
AlignedImage& ImageOf(qz::OutputFormat format, int w, int h) {
    static std::map<std::tuple<qz::OutputFormat, int, int>, AlignedImage> images;
    const auto key = std::make_tuple(format, w, h);
    auto it = images.find(key);
    if (it == images.end())
        it =
            images
                .emplace(key, AlignedImage(qz::ImageBytes(format, h, qz::DefaultStride(format, w))))
                .first;
    return it->second;
}

void BM_Format(benchmark::State& state, int w, int h, qz::OutputFormat format, bool mono,
               qz::StoreMode stores) {
    Frame& f = FrameOf(w, h);
    auto device = MakeDevice(w, h, 0);
    AlignedImage& image = ImageOf(format, w, h);
    const qz::OutputImage out{image.data(), qz::DefaultStride(format, w), format,
                              qz::NaturalRowOrder(format)};
    auto convert = mono ? ConvertMonoFrameInto : ConvertColorFrameInto;
    for (auto _ : state) {
        convert(device.get(), out, f.raw.data(), std::numeric_limits<std::size_t>::max(),
                qz::kCurrentSettingsStamp, stores);
        benchmark::ClobberMemory();
    }
    if (!mono && device->frameMeans.load() == 0) state.SkipWithError("frame not converted");
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * image.size());
}

// The plain colour kernel alone, its stores forced through or past the caches.
void BM_Stores(benchmark::State& state, int w, int h, qz::StoreMode stores) {
    Frame& f = FrameOf(w, h);
    const qz::ConversionTables none{nullptr, nullptr, nullptr};
    qz::ColorSums sums{};
    for (auto _ : state) {
        qz::ConvertColorImage(f.raw.data(), w, h, f.out.data(), f.stride, 0, none, &sums,
                              qz::SimdLevel::Best, stores);
        benchmark::ClobberMemory();
    }
    if (sums.greenCount == 0) state.SkipWithError("frame not converted");
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * f.stride * h);
}

constexpr u32 kTables = EFFECT_GAMMA | EFFECT_CONTRAST | EFFECT_SATURATION;
constexpr u32 kGeometry = EFFECT_MIRROR | EFFECT_FLIP | EFFECT_NEGATIVE | EFFECT_GREY;

// The kernels of a narrower level than the processor's best (what older
// processors run), straight on the image: plain, with the table effects and
// with the geometry effects; monochrome mirrored.
enum class Variant { Plain, Tables, Geometry, Mono };

void BM_Level(benchmark::State& state, int w, int h, qz::SimdLevel level, Variant variant) {
    Frame& f = FrameOf(w, h);
    static const struct LevelTables {
        std::vector<u8> gamma = std::vector<u8>(256), tone = std::vector<u8>(256),
                        saturation = std::vector<u8>(kSaturationTableSize);
        LevelTables() {
            for (int i = 0; i < 256; ++i) {
                gamma[i] = static_cast<u8>(255 - i / 2);
                tone[i] = static_cast<u8>(i / 2 + 64);
            }
            qz::BuildSaturationTable(160, saturation.data());
        }
    } tables;
    const qz::ConversionTables none{nullptr, nullptr, nullptr};
    const qz::ConversionTables full{tables.gamma.data(), tables.tone.data(),
                                    tables.saturation.data()};
    const u32 flags = variant == Variant::Tables     ? kTables
                      : variant == Variant::Geometry ? kGeometry
                      : variant == Variant::Mono     ? EFFECT_MIRROR
                                                     : 0u;
    qz::ColorSums sums{};
    u64 sum = 0;
    for (auto _ : state) {
        if (variant == Variant::Mono)
            qz::ConvertMonoImage(f.raw.data(), w, h, f.out.data(), f.stride, flags, none, &sum,
                                 level, qz::StoreMode::Cached);
        else
            qz::ConvertColorImage(f.raw.data(), w, h, f.out.data(), f.stride, flags,
                                  variant == Variant::Tables ? full : none, &sums, level,
                                  qz::StoreMode::Cached);
        benchmark::ClobberMemory();
    }
    if (variant == Variant::Mono ? sum == 0 : sums.greenCount == 0)
        state.SkipWithError("frame not converted");
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * f.stride * h);
}

void BM_Memcpy(benchmark::State& state, int w, int h) {
    Frame& f = FrameOf(w, h);
    for (auto _ : state) {
        std::memcpy(f.out.data(), f.copySource.data(), f.out.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * f.stride * h);
}

#ifdef QZ_BENCH_OPENCV
void BM_OpenCV(benchmark::State& state, int w, int h) {
    Frame& f = FrameOf(w, h);
    cv::setNumThreads(1);
    // First row G R, second row B G: OpenCV's BayerGB pattern.
    const cv::Mat raw(h, w, CV_8UC1, f.raw.data());
    cv::Mat out(h, w, CV_8UC3, f.out.data(), static_cast<std::size_t>(f.stride));
    for (auto _ : state) {
        cv::cvtColor(raw, out, cv::COLOR_BayerGB2BGR);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * f.stride * h);
}

// OpenCV has no BGR to NV12: its nearest chain to our NV12 output is the
// demosaic, then BGR to planar I420.
void BM_OpenCVI420(benchmark::State& state, int w, int h) {
    Frame& f = FrameOf(w, h);
    cv::setNumThreads(1);
    const cv::Mat raw(h, w, CV_8UC1, f.raw.data());
    cv::Mat bgr(h, w, CV_8UC3, f.out.data(), static_cast<std::size_t>(f.stride));
    AlignedImage& planes = ImageOf(qz::OutputFormat::Nv12, w, h);
    cv::Mat i420(h * 3 / 2, w, CV_8UC1, planes.data());
    for (auto _ : state) {
        cv::cvtColor(raw, bgr, cv::COLOR_BayerGB2BGR);
        cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * planes.size());
}
#endif

void RegisterAll() {
    const int sizes[][2] = {{2592, 1944}, {752, 480}};
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        const std::string dim = std::to_string(w) + "x" + std::to_string(h);
        benchmark::RegisterBenchmark(("Ref/Memcpy/" + dim).c_str(), BM_Memcpy, w, h)
            ->Unit(benchmark::kMillisecond);
#ifdef QZ_BENCH_OPENCV
        benchmark::RegisterBenchmark(("Ref/OpenCV/" + dim).c_str(), BM_OpenCV, w, h)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Ref/OpenCV/" + dim + "/i420").c_str(), BM_OpenCVI420, w, h)
            ->Unit(benchmark::kMillisecond);
#endif
        const std::pair<const char*, qz::OutputFormat> colorFormats[] = {
            {"rgb32", qz::OutputFormat::Rgb32},
            {"nv12", qz::OutputFormat::Nv12},
            {"yuy2", qz::OutputFormat::Yuy2}};
        for (const auto& [name, format] : colorFormats)
            benchmark::RegisterBenchmark(("Convert/Color/" + dim + "/" + name).c_str(), BM_Format,
                                         w, h, format, false, qz::StoreMode::Auto)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Convert/Mono/" + dim + "/y800").c_str(), BM_Format, w, h,
                                     qz::OutputFormat::Grey8, true, qz::StoreMode::Auto)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Convert/Color/" + dim + "/plain").c_str(), BM_Color, w, h,
                                     0u, Content::Random)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Convert/Color/" + dim + "/tables").c_str(), BM_Color, w, h,
                                     kTables, Content::Random)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Convert/Color/" + dim + "/tables-chart").c_str(), BM_Color,
                                     w, h, kTables, Content::Chart)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Convert/Color/" + dim + "/geometry").c_str(), BM_Color, w, h,
                                     kGeometry, Content::Random)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Convert/Mono/" + dim).c_str(), BM_Mono, w, h)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Convert/Stores/" + dim + "/cached").c_str(), BM_Stores, w, h,
                                     qz::StoreMode::Cached)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Convert/Stores/" + dim + "/streamed").c_str(), BM_Stores, w,
                                     h, qz::StoreMode::Streamed)
            ->Unit(benchmark::kMillisecond);
        const std::pair<const char*, qz::SimdLevel> levels[] = {{"sse2", qz::SimdLevel::Sse2},
                                                                {"ssse3", qz::SimdLevel::Ssse3}};
        const std::pair<const char*, Variant> variants[] = {{"plain", Variant::Plain},
                                                            {"tables", Variant::Tables},
                                                            {"geometry", Variant::Geometry},
                                                            {"mono", Variant::Mono}};
        for (const auto& [levelName, level] : levels) {
            if (static_cast<int>(level) > static_cast<int>(qz::SupportedSimdLevel())) continue;
            for (const auto& [variantName, variant] : variants)
                benchmark::RegisterBenchmark(
                    ("Convert/Level/" + dim + "/" + levelName + "-" + variantName).c_str(),
                    BM_Level, w, h, level, variant)
                    ->Unit(benchmark::kMillisecond);
        }
        // RGB32's 20 MB are streamed by Auto where a 15 MB RGB24 image is not.
        for (const auto mode : {qz::StoreMode::Cached, qz::StoreMode::Streamed})
            benchmark::RegisterBenchmark(("Convert/Stores/" + dim + "/rgb32-" +
                                          (mode == qz::StoreMode::Cached ? "cached" : "streamed"))
                                             .c_str(),
                                         BM_Format, w, h, qz::OutputFormat::Rgb32, false, mode)
                ->Unit(benchmark::kMillisecond);
    }
}

// Keeps the console output and records each benchmark's real time per
// iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One time per benchmark: the median when repetitions give one.
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times[name] = r.GetAdjustedRealTime();
                medians.insert(name);
            } else if (r.run_type == Run::RT_Iteration && !medians.count(name)) {
                times[name] = r.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

void PrintRatios(const std::map<std::string, double>& times) {
    std::printf("\n%-36s %10s %10s\n", "conversion", "/memcpy", "/OpenCV");
    for (const auto& [name, t] : times) {
        if (name.rfind("Convert/", 0) != 0) continue;
        // "Convert/<Kind>/<W>x<H>[/variant]" -> "<W>x<H>"
        const std::size_t a = name.find('/', 8) + 1;
        const std::size_t b = name.find('/', a);
        const std::string dim = name.substr(a, b == std::string::npos ? std::string::npos : b - a);
        auto ratio = [&](const std::string& ref) -> std::string {
            // Ratio columns are given for the same-size reference of the run.
            const auto it = times.find(ref + dim);
            if (it == times.end() || it->second <= 0) return "-";
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%.2f", t / it->second);
            return buf;
        };
        std::printf("%-36s %10s %10s\n", name.c_str(), ratio("Ref/Memcpy/").c_str(),
                    ratio("Ref/OpenCV/").c_str());
    }
    std::printf("(conversion path: %s)\n", qz::SupportedSimdLevel() == qz::SimdLevel::Avx2 ? "AVX2"
                                           : qz::SupportedSimdLevel() == qz::SimdLevel::Ssse3
                                               ? "SSSE3"
                                               : "SSE2");
    std::printf("(last-level cache %.1f MiB: Auto streams images larger than half of that)\n",
                static_cast<double>(qz::LastLevelCacheBytes()) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter.times);
    benchmark::Shutdown();
    return 0;
}

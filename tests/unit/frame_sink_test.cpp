// The processing loop into a consumer's buffers: the image lands in the
// target the sink hands out, byte for byte the callback form's, its row
// padding cleared; frames the sink leaves out, and frames that do not fit
// their target, are measured without an image, so that the automatic
// exposure and the white balance act exactly as on converted frames.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "conversion_device.h"
#include "conversion_oracle.h"
#include "device/channel/camera_channel.h"
#include "device/device_base.h"
#include "device/usb2_device.h"
#include "device/usb3_device.h"
#include "emulator/emulated_camera.h"
#include "imaging/conversion_kernels.h"
#include "device/acquisition/frame_conversion.h"
#include "settings/parameter_records.h"

using namespace std::chrono_literals;
using qz::emu::CameraKind;

namespace {

constexpr auto kLimit = 20s;

// ---- the sums without an image -------------------------------------------------

TEST(SumsWithoutImage, MatchTheConversionsSums) {
    const struct {
        int w, h;
    } geometries[] = {{2, 2}, {3, 3}, {4, 2}, {17, 5}, {32, 3}, {33, 4}, {2592, 3}, {751, 7}};
    std::mt19937 rng(5);
    for (const auto& g : geometries) {
        SCOPED_TRACE(testing::Message() << g.w << " x " << g.h);
        std::vector<u8> raw(static_cast<size_t>(g.w) * g.h);
        for (auto& v : raw) v = static_cast<u8>(rng());
        const int stride = qz::OutputStride(g.w);
        std::vector<u8> out(static_cast<size_t>(stride) * g.h);
        const qz::ConversionTables none{nullptr, nullptr, nullptr};
        qz::ColorSums converted{}, measured{};
        ASSERT_TRUE(
            qz::ConvertColorImage(raw.data(), g.w, g.h, out.data(), stride, 0, none, &converted));
        ASSERT_TRUE(qz::SumColorSites(raw.data(), g.w, g.h, &measured));
        EXPECT_EQ(measured.red, converted.red);
        EXPECT_EQ(measured.green, converted.green);
        EXPECT_EQ(measured.blue, converted.blue);
        EXPECT_EQ(measured.redCount, converted.redCount);
        EXPECT_EQ(measured.greenCount, converted.greenCount);
        EXPECT_EQ(measured.blueCount, converted.blueCount);
        u64 mono = 0;
        ASSERT_TRUE(qz::ConvertMonoImage(raw.data(), g.w, g.h, out.data(), stride, 0, none, &mono));
        EXPECT_EQ(qz::SumRawValues(raw.data(), g.w, g.h), mono);
    }
    qz::ColorSums sums{};
    const u8 raw[4] = {};
    EXPECT_FALSE(qz::SumColorSites(nullptr, 2, 2, &sums));
    EXPECT_FALSE(qz::SumColorSites(raw, 1, 4, &sums));
    EXPECT_FALSE(qz::SumColorSites(raw, 2, 2, nullptr));
    EXPECT_EQ(qz::SumRawValues(nullptr, 2, 2), 0u);
}

// ---- measured frames act as converted ones -------------------------------------

// One emulated camera and a device on it, at a small geometry.
struct StepRig {
    StepRig(CameraKind kind, int w, int h) : width(w), height(h) {
        qz::emu::CameraConfig config;
        config.kind = kind;
        bus.Configure({config});
        camera = bus.Camera(0);
        auto channel = std::make_unique<CCameraChannel>(bus.CreateBackend());
        EXPECT_TRUE(channel->Open(0));
        channel->UpdateMonochrome();
        device.reset(new ConversionDevice(channel.release()));
        device->SetOutputGeometry(0, 0, w, h, 0);
    }
    DeviceInfo Live() { return device->channel->LiveValues(); }

    qz::emu::EmulatedBus bus;
    std::shared_ptr<qz::emu::EmulatedCamera> camera;
    std::unique_ptr<CDeviceBase, ReleaseDevice> device;
    int width, height;
};

enum class Step { ColourExposure, WhiteBalance, MonoExposure };

TEST(MeasuredFrames, RunTheAutomaticStepsAsConvertedFramesDo) {
    for (Step step : {Step::ColourExposure, Step::WhiteBalance, Step::MonoExposure}) {
        SCOPED_TRACE(static_cast<int>(step));
        const bool mono = step == Step::MonoExposure;
        const CameraKind kind = mono ? CameraKind::k500DMono : CameraKind::k500DColor;
        const int w = 8, h = 4, stride = qz::OutputStride(w);
        StepRig converting(kind, w, h), measuring(kind, w, h);
        for (StepRig* r : {&converting, &measuring}) {
            if (step == Step::WhiteBalance) {
                ASSERT_EQ(r->device->SetColorGains(21, 16, 22), 0);
                ASSERT_EQ(r->device->SetWhiteBalanceActive(1), 0);
            } else {
                ASSERT_EQ(r->device->SetExposureTime(1000), 0);
                ASSERT_EQ(r->device->SetAutoExposureTarget(80), 0);
                ASSERT_EQ(r->device->EnableAutoExposure(1), 0);
            }
        }
        std::vector<u8> out(static_cast<size_t>(stride) * h, 0);
        const std::vector<u8> untouched(out.size(), 0xA5);
        std::vector<u8> small(untouched);
        const DeviceInfo start = converting.Live();
        for (int frame = 0; frame < 16; ++frame) {
            SCOPED_TRACE(frame);
            // A frame off balance and too dark, changing from frame to frame.
            std::vector<u8> raw(static_cast<size_t>(w) * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    raw[y * w + x] = static_cast<u8>(
                        (y % 2 == 0 ? (x % 2 == 0 ? 60 : 30) : (x % 2 == 0 ? 45 : 60)) + frame);
            if (mono) {
                EXPECT_EQ(ConvertMonoFrame(converting.device.get(), out.data(), stride, raw.data()),
                          1);
            } else {
                EXPECT_EQ(
                    ConvertColorFrame(converting.device.get(), out.data(), stride, raw.data()), 1);
            }
            // Every other frame through a target one byte short of the image.
            if (frame % 2 == 0) {
                (mono ? MeasureMonoFrame : MeasureColorFrame)(measuring.device.get(), raw.data(),
                                                              qz::kCurrentSettingsStamp);
            } else {
                auto convert = mono ? ConvertMonoFrame : ConvertColorFrame;
                EXPECT_EQ(convert(measuring.device.get(), small.data(), stride, raw.data(),
                                  small.size() - 1, qz::kCurrentSettingsStamp, qz::StoreMode::Auto),
                          0);
                EXPECT_EQ(small, untouched);
            }
            const DeviceInfo a = converting.Live(), b = measuring.Live();
            EXPECT_EQ(measuring.device->frameMeans.load(), converting.device->frameMeans.load());
            EXPECT_EQ(b.exposureTime, a.exposureTime);
            EXPECT_EQ(b.redGain, a.redGain);
            EXPECT_EQ(b.greenGain, a.greenGain);
            EXPECT_EQ(b.blueGain, a.blueGain);
        }
        // The steps did act: the comparison is not between two idle devices.
        const DeviceInfo end = converting.Live();
        if (step == Step::WhiteBalance)
            EXPECT_NE(end.redGain, start.redGain);
        else
            EXPECT_NE(end.exposureTime, start.exposureTime);
    }
}

// ---- the loop into a sink -----------------------------------------------------------

// A model-less camera of a family, with the emulated sensor's geometry.
template <class Family>
class SinkDevice final : public Family {
  public:
    SinkDevice(CCameraChannel* channel, u32 width, u32 height)
        : Family(channel), width_(width), height_(height) {}
    int GetCapability(CameraCapability*) override { return kResultNotSupported; }
    int GetResolutionPresets(ResolutionPreset*) override { return 0; }
    const ModelEntry* GetModelEntry() override { return nullptr; }
    int ApplyStoredParameters() override { return 0; }
    int GetSensorGeometry(u32 g[kSensorGeometryFields]) override {
        const u32 values[kSensorGeometryFields] = {height_, 2, height_, width_, 2, width_, 1};
        std::memcpy(g, values, sizeof values);
        return 1;
    }

  private:
    u32 width_, height_;
};

// What the sink does with the frames.
enum class Offer {
    Target,       // a target the size of the image, pre-filled
    Nothing,      // leaves every frame out
    ShortTarget,  // a target one byte short of the image
};

class RecordingSink final : public IFrameSink {
  public:
    RecordingSink(size_t imageBytes, Offer offer)
        : offer_(offer), target_(imageBytes + kGuard, kFill), imageBytes_(imageBytes) {}
    bool BeginFrame(i64 captured, FrameTarget* target) override {
        std::lock_guard<std::mutex> g(m_);
        ++begun_;
        lastCaptured_ = captured;
        cv_.notify_all();
        if (offer_ == Offer::Nothing) return false;
        std::fill(target_.begin(), target_.end(), kFill);
        target->data = target_.data();
        target->format = format_;
        target->rows = rows_;
        target->stride = stride_;
        target->bytes =
            static_cast<i64>(offer_ == Offer::ShortTarget ? imageBytes_ - 1 : imageBytes_);
        return true;
    }
    void EndFrame(bool converted) override {
        std::lock_guard<std::mutex> g(m_);
        ++ended_;
        if (converted) {
            ++converted_;
            image_.assign(target_.begin(), target_.end());
        } else {
            unconverted_.assign(target_.begin(), target_.end());
        }
        cv_.notify_all();
    }
    bool WaitForBegun(int n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kLimit, [&] { return begun_ >= n && ended_ >= Expected(); });
    }
    int Expected() const { return offer_ == Offer::Nothing ? 0 : begun_; }

    static constexpr size_t kGuard = 64;
    static constexpr u8 kFill = 0xA5;
    Offer offer_;
    qz::OutputFormat format_ = qz::OutputFormat::Rgb24;
    qz::RowOrder rows_ = qz::RowOrder::BottomUp;
    int stride_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<u8> target_, image_, unconverted_;
    size_t imageBytes_;
    int begun_ = 0, ended_ = 0, converted_ = 0;
    i64 lastCaptured_ = 0;
};

// Counts converted frames and keeps the last one (the callback form).
struct Keeper {
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    std::vector<u8> last;
    size_t bytes = 0;
    static int Callback(const u8* image, void* context) {
        auto* k = static_cast<Keeper*>(context);
        std::lock_guard<std::mutex> g(k->m);
        ++k->frames;
        k->last.assign(image, image + k->bytes);
        k->cv.notify_all();
        return 0;
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kLimit, [&] { return frames >= n; });
    }
};

class SinkLoop : public ::testing::Test {
  protected:
    void Open(const char* camera, i32 w, i32 h) {
        bus_.SetFramesPerSecond(0);
        ASSERT_TRUE(bus_.Configure(camera));
        auto cam = bus_.Camera(0);
        auto* channel = new CCameraChannel(bus_.CreateBackend());
        ASSERT_TRUE(channel->Open(0));
        channel->UpdateMonochrome();
        const auto& t = cam->Traits();
        if (t.usb3Family)
            device_ = new SinkDevice<CUSB3Device>(channel, t.sensorWidth, t.sensorHeight);
        else
            device_ = new SinkDevice<CUSB2Device>(channel, t.sensorWidth, t.sensorHeight);
        ASSERT_EQ(channel->SetAcquisitionMode(0), 0);
        ASSERT_EQ(channel->SelectWindow(CameraWindow{0, 0, w, h}, true, false), 0);
        device_->SetOutputGeometry(0, 0, w, h, 0);
        device_->UpdateTransferTimeout();
        imageBytes_ = static_cast<size_t>(qz::OutputStride(w)) * h;
    }
    void TearDown() override {
        if (device_) device_->Release();
    }
    // Streams with the processing loop of `run` until `done` returns.
    template <class Run, class Done>
    void Stream(Run run, Done done) {
        device_->BeginAcquisition();
        std::thread acquisition([&] { device_->RunAcquisition(); });
        std::thread processing(run);
        done();
        device_->StopAcquisition();
        acquisition.join();
        processing.join();
    }
    // The image of the callback form (frames after the first few).
    std::vector<u8> CallbackImage() {
        Keeper keeper;
        keeper.bytes = imageBytes_;
        Stream([&] { device_->RunProcessing(&Keeper::Callback, &keeper); },
               [&] { EXPECT_TRUE(keeper.WaitFor(3)); });
        std::lock_guard<std::mutex> g(keeper.m);
        return keeper.last;
    }

    qz::emu::EmulatedBus bus_;
    CDeviceBase* device_ = nullptr;
    size_t imageBytes_ = 0;
};

TEST_F(SinkLoop, ImageLandsInTheTargetAsTheCallbackFormHasIt) {
    // 750 pixels: 2 bytes of padding per row; 640: none.
    const struct {
        const char* camera;
        i32 w, h;
    } cases[] = {{"36D-C", 750, 480}, {"36D-M", 750, 480}, {"500D-C", 640, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        Open(c.camera, c.w, c.h);
        const std::vector<u8> expected = CallbackImage();
        RecordingSink sink(imageBytes_, Offer::Target);
        Stream([&] { device_->RunProcessingInto(&sink); },
               [&] { EXPECT_TRUE(sink.WaitForBegun(3)); });
        std::lock_guard<std::mutex> g(sink.m_);
        ASSERT_EQ(sink.image_.size(), imageBytes_ + RecordingSink::kGuard);
        EXPECT_EQ(sink.converted_, sink.ended_);
        EXPECT_GT(sink.lastCaptured_, 0);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.image_.begin()));
        // Padding zero, nothing written past the image.
        const int stride = qz::OutputStride(c.w);
        for (int y = 0; y < c.h; ++y)
            for (int x = 3 * c.w; x < stride; ++x)
                ASSERT_EQ(sink.image_[static_cast<size_t>(y) * stride + x], 0) << y;
        for (size_t i = imageBytes_; i < sink.image_.size(); ++i)
            ASSERT_EQ(sink.image_[i], RecordingSink::kFill);
        device_->Release();
        device_ = nullptr;
    }
}

// A sink that asks for another layout gets the callback form's RGB24 image
// in it, its row padding (NV12: also of the chroma rows) cleared; rows too
// short for the layout get nothing.
TEST_F(SinkLoop, ImageLandsInTheTargetInTheLayoutItAsksFor) {
    using qz::OutputFormat;
    const struct {
        const char* camera;
        i32 w, h;
        OutputFormat format;
        qz::RowOrder rows;
        int padding;  // bytes past the minimum stride; -1: the default stride
    } cases[] = {
        {"36D-C", 750, 480, OutputFormat::Nv12, qz::RowOrder::TopDown, 2},
        {"36D-C", 750, 480, OutputFormat::Rgb32, qz::RowOrder::BottomUp, -1},
        {"500D-C", 640, 480, OutputFormat::Yuy2, qz::RowOrder::TopDown, 4},
        {"36D-M", 750, 480, OutputFormat::Grey8, qz::RowOrder::TopDown, 2},
        {"36D-M", 750, 480, OutputFormat::Rgb32, qz::RowOrder::BottomUp, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.camera << " format " << static_cast<int>(c.format));
        Open(c.camera, c.w, c.h);
        const std::vector<u8> rgb = CallbackImage();
        const int stride = c.padding < 0 ? qz::DefaultStride(c.format, c.w)
                                         : qz::MinimumStride(c.format, c.w) + c.padding;
        const size_t bytes = qz::ImageBytes(c.format, c.h, stride);
        // The oracle's expansion, with the padding the loop clears.
        std::vector<u8> expected(bytes, 0);
        oracle::ExpandRgb24(rgb.data(), c.w, c.h, qz::OutputStride(c.w), c.format, c.rows,
                            expected.data(), stride);
        RecordingSink sink(bytes, Offer::Target);
        sink.format_ = c.format;
        sink.rows_ = c.rows;
        sink.stride_ = c.padding < 0 ? 0 : stride;
        Stream([&] { device_->RunProcessingInto(&sink); },
               [&] { EXPECT_TRUE(sink.WaitForBegun(3)); });
        {
            std::lock_guard<std::mutex> g(sink.m_);
            EXPECT_EQ(sink.converted_, sink.ended_);
            ASSERT_EQ(sink.image_.size(), bytes + RecordingSink::kGuard);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.image_.begin()));
            for (size_t i = bytes; i < sink.image_.size(); ++i)
                ASSERT_EQ(sink.image_[i], RecordingSink::kFill);
        }
        // One byte short a row: nothing written, the frames still measured.
        RecordingSink narrow(bytes, Offer::Target);
        narrow.format_ = c.format;
        narrow.stride_ = qz::MinimumStride(c.format, c.w) - 1;
        Stream([&] { device_->RunProcessingInto(&narrow); },
               [&] { EXPECT_TRUE(narrow.WaitForBegun(2)); });
        {
            std::lock_guard<std::mutex> g(narrow.m_);
            EXPECT_EQ(narrow.converted_, 0);
            EXPECT_EQ(narrow.unconverted_,
                      std::vector<u8>(narrow.unconverted_.size(), RecordingSink::kFill));
        }
        device_->Release();
        device_ = nullptr;
    }
}

TEST_F(SinkLoop, FramesLeftOutOrTooLargeAreMeasuredNotWritten) {
    for (Offer offer : {Offer::Nothing, Offer::ShortTarget}) {
        SCOPED_TRACE(static_cast<int>(offer));
        Open("36D-C", 752, 480);
        device_->frameMeans.store(0);
        RecordingSink sink(imageBytes_, offer);
        Stream([&] { device_->RunProcessingInto(&sink); },
               [&] { EXPECT_TRUE(sink.WaitForBegun(3)); });
        std::lock_guard<std::mutex> g(sink.m_);
        EXPECT_EQ(sink.converted_, 0);
        if (offer == Offer::Nothing) {
            EXPECT_EQ(sink.ended_, 0);
        } else {
            EXPECT_EQ(sink.ended_, sink.begun_);
            ASSERT_FALSE(sink.unconverted_.empty());
            EXPECT_EQ(sink.unconverted_,
                      std::vector<u8>(sink.unconverted_.size(), RecordingSink::kFill));
        }
        // The frames were measured all the same.
        EXPECT_NE(device_->frameMeans.load(), 0u);
        device_->Release();
        device_ = nullptr;
    }
}

}  // namespace

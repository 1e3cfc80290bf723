// The module's Media Foundation media source under Wine: on its own (states,
// events, descriptors, sample times, frames against the camera core's own
// conversion), through Wine's source reader and media session, and against a
// running DirectShow graph on the same camera. The emulated camera of the
// module and the oracle camera of this program (the same core and emulator,
// linked in) are the same kind, so a frame of the source is the oracle's
// frame at the same settings, its rows top-down.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <psapi.h>

#include "device/idevice.h"
#include "device/discovery/model_registry.h"
#include "win_test_support.h"

using qztest::Com;
using qztest::QueryAs;

namespace {

// {5B1F6A3E-92D4-4C7B-8E0A-3D6C1F2B7A45}
const CLSID kActivateClsid = {
    0x5b1f6a3e, 0x92d4, 0x4c7b, {0x8e, 0x0a, 0x3d, 0x6c, 0x1f, 0x2b, 0x7a, 0x45}};
// The serial attribute of the activation object.
const GUID kSerialAttribute = {
    0x0c3e8b72, 0x5a1d, 0x4f69, {0xb7, 0xe4, 0x92, 0xa6, 0xd0, 0xf1, 0xc3, 0x58}};
constexpr LONGLONG kInterval = 333333;  // 30 frames per second
constexpr DWORD kWait = 20000;

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
        ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_FULL));
    }
    void TearDown() override {
        MFShutdown();
        EXPECT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true));
    }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Reads one event of a generator at a time without blocking forever: the
// wait ends at a time-out. Counted, because a read still pending when a test
// gives up ends later.
class EventReader final : public qztest::RefCounted<IMFAsyncCallback> {
  public:
    static Com<EventReader> Make() { return Com<EventReader>(new EventReader()); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        IMFMediaEvent* event = nullptr;
        HRESULT hr = generator_->EndGetEvent(result, &event);
        {
            std::lock_guard<std::mutex> g(m_);
            status_ = hr;
            event_ = event;
        }
        SetEvent(ready_);
        return S_OK;
    }
    // The next event, or null with the failure in *status (time-out: S_FALSE).
    Com<IMFMediaEvent> Next(IMFMediaEventGenerator* generator, DWORD ms,
                            HRESULT* status = nullptr) {
        Com<IMFMediaEvent> out;
        // A read that timed out before is still the one waiting.
        if (!pending_) {
            generator_ = generator;
            ResetEvent(ready_);
            HRESULT hr = generator->BeginGetEvent(this, nullptr);
            if (FAILED(hr)) {
                if (status) *status = hr;
                return out;
            }
        }
        pending_ = false;
        if (WaitForSingleObject(ready_, ms) != WAIT_OBJECT_0) {
            pending_ = true;
            if (status) *status = S_FALSE;
            return out;
        }
        std::lock_guard<std::mutex> g(m_);
        if (status) *status = status_;
        *out.Out() = event_;
        event_ = nullptr;
        return out;
    }

  private:
    EventReader() : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~EventReader() override {
        if (event_) event_->Release();
        CloseHandle(ready_);
    }
    HANDLE ready_;
    std::mutex m_;
    HRESULT status_ = S_OK;
    IMFMediaEvent* event_ = nullptr;
    IMFMediaEventGenerator* generator_ = nullptr;
    bool pending_ = false;
};

MediaEventType TypeOf(IMFMediaEvent* event) {
    MediaEventType type = MEUnknown;
    if (event) event->GetType(&type);
    return type;
}

// The next event of a generator that is not a sample, its type.
MediaEventType NextType(EventReader* reader, IMFMediaEventGenerator* generator,
                        Com<IMFMediaEvent>* out = nullptr) {
    Com<IMFMediaEvent> event = reader->Next(generator, kWait);
    MediaEventType type = TypeOf(event.Get());
    if (out) *out = event;
    return type;
}

HRESULT CreateSource(Com<IMFMediaSource>* source, const wchar_t* serial = nullptr,
                     Com<IMFActivate>* keep = nullptr) {
    Com<IMFActivate> activate;
    HRESULT hr = CoCreateInstance(kActivateClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFActivate,
                                  activate.OutVoid());
    if (FAILED(hr)) return hr;
    if (serial) activate->SetString(kSerialAttribute, serial);
    hr = activate->ActivateObject(IID_IMFMediaSource, source->OutVoid());
    if (keep) *keep = activate;
    return hr;
}

UINT32 RowBytes(UINT32 width) { return (width * 3 + 3) & ~3u; }

// ---- the oracle -----------------------------------------------------------------------

// The oracle camera (this program's own emulated camera 0) at the source's
// exposure, automatic exposure off; its frame flipped to top-down rows.
class Oracle {
  public:
    Oracle() {
        device_ = OpenCameraDevice(0, kOpenByPosition);
        if (device_ && device_->Initialize() < 0) {
            device_->Release();
            device_ = nullptr;
        }
        if (device_) {
            device_->GetResolution(&initial_);
            device_->IsAutoExposureEnabled(&initialAuto_);
        }
    }
    ~Oracle() {
        if (!device_) return;
        ResolutionState now = {};
        device_->GetResolution(&now);
        if (std::memcmp(&now, &initial_, sizeof now) != 0) device_->SetResolution(&initial_);
        device_->EnableAutoExposure(initialAuto_);
        device_->Release();
    }
    IDevice* Device() const { return device_; }
    bool Mono() const { return device_ && device_->IsMonochrome(); }

    // Takes the source's exposure and the settings hosts reach through its
    // standard controls, with automatic exposure off on both.
    void Match(IMFMediaSource* source) {
        ASSERT_TRUE(device_);
        auto camera = QueryAs<IAMCameraControl>(source, IID_IAMCameraControl);
        auto amp = QueryAs<IAMVideoProcAmp>(source, IID_IAMVideoProcAmp);
        ASSERT_TRUE(camera && amp);
        LONG exposure = 0, flags = 0;
        ASSERT_EQ(S_OK, camera->Get(CameraControl_Exposure, &exposure, &flags));
        ASSERT_EQ(S_OK, camera->Set(CameraControl_Exposure, exposure, CameraControl_Flags_Manual));
        ASSERT_EQ(0, device_->EnableAutoExposure(0));
        ASSERT_EQ(0, device_->SetExposureTime(static_cast<u16>(exposure)));
        LONG value = 0;
        ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_Gamma, &value, &flags));
        ASSERT_EQ(0, device_->EnableGamma(value != 100));
        ASSERT_EQ(0, device_->SetGamma(static_cast<float>(value) / 100.0f));
        ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_Contrast, &value, &flags));
        ASSERT_EQ(0, device_->EnableContrast(value != 0));
        ASSERT_EQ(0, device_->SetContrast(static_cast<i16>(value)));
        if (Mono()) {
            ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_Gain, &value, &flags));
            ASSERT_EQ(0, device_->SetMonoGain(static_cast<u8>(value)));
        }
        // The frame size of the stream's current type.
        Com<IMFPresentationDescriptor> descriptor;
        ASSERT_EQ(S_OK, source->CreatePresentationDescriptor(descriptor.Out()));
        Com<IMFStreamDescriptor> stream;
        BOOL selected = FALSE;
        ASSERT_EQ(S_OK, descriptor->GetStreamDescriptorByIndex(0, &selected, stream.Out()));
        Com<IMFMediaTypeHandler> handler;
        ASSERT_EQ(S_OK, stream->GetMediaTypeHandler(handler.Out()));
        Com<IMFMediaType> type;
        ASSERT_EQ(S_OK, handler->GetCurrentMediaType(type.Out()));
        UINT32 w = 0, h = 0;
        ASSERT_EQ(S_OK, MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &w, &h));
        SetFrameSize(w, h);
    }
    void SetFrameSize(UINT32 width, UINT32 height) {
        int w = 0, h = 0;
        device_->GetFrameSize(&w, &h);
        if (static_cast<UINT32>(w) == width && static_cast<UINT32>(h) == height) return;
        int count = device_->GetResolutionPresets(nullptr);
        std::vector<ResolutionPreset> presets(static_cast<size_t>(count));
        device_->GetResolutionPresets(presets.data());
        for (int i = 0; i < count; ++i) {
            if (presets[i].binMode != 0 || static_cast<UINT32>(presets[i].width) != width ||
                static_cast<UINT32>(presets[i].height) != height)
                continue;
            ResolutionState request = {};
            request.x = i;
            ASSERT_EQ(0, device_->SetResolution(&request));
            return;
        }
        FAIL() << "no preset " << width << "x" << height;
    }
    // The frame with top-down rows.
    std::vector<u8> TopDownFrame() {
        int w = 0, h = 0;
        device_->GetFrameSize(&w, &h);
        const size_t stride = RowBytes(static_cast<UINT32>(w));
        const std::vector<u8> frame = qztest::GrabThirdFrame(device_);
        std::vector<u8> flipped(frame.size());
        for (size_t row = 0; row < static_cast<size_t>(h) && !frame.empty(); ++row)
            std::memcpy(&flipped[row * stride], &frame[(static_cast<size_t>(h) - 1 - row) * stride],
                        stride);
        return flipped;
    }

  private:
    IDevice* device_ = nullptr;
    ResolutionState initial_ = {};
    int initialAuto_ = 0;
};

std::vector<u8> BytesOf(IMFSample* sample) {
    std::vector<u8> out;
    Com<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.Out()))) return out;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &length))) return out;
    out.assign(data, data + length);
    buffer->Unlock();
    return out;
}

size_t FirstDifference(const std::vector<u8>& a, const std::vector<u8>& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return i;
    return a.size();
}

bool Varied(const std::vector<u8>& frame) {
    for (size_t i = 1; i < frame.size(); ++i)
        if (frame[i] != frame[0]) return true;
    return false;
}

// The source started with its stream: the stream from MENewStream, events in
// the documented order.
struct Started {
    Com<IMFPresentationDescriptor> descriptor;
    Com<IMFMediaStream> stream;
    Com<EventReader> sourceEvents = EventReader::Make();
    Com<EventReader> streamEvents = EventReader::Make();
};

void StartSource(IMFMediaSource* source, Started* s, MediaEventType streamEvent = MENewStream) {
    ASSERT_EQ(S_OK, source->CreatePresentationDescriptor(s->descriptor.Out()));
    PROPVARIANT start;
    PropVariantInit(&start);
    ASSERT_EQ(S_OK, source->Start(s->descriptor.Get(), nullptr, &start));
    Com<IMFMediaEvent> event;
    ASSERT_EQ(streamEvent, NextType(s->sourceEvents.Get(), source, &event));
    PROPVARIANT value;
    PropVariantInit(&value);
    ASSERT_EQ(S_OK, event->GetValue(&value));
    ASSERT_EQ(VT_UNKNOWN, value.vt);
    ASSERT_EQ(S_OK, value.punkVal->QueryInterface(IID_IMFMediaStream, s->stream.OutVoid()));
    PropVariantClear(&value);
    EXPECT_EQ(MESourceStarted, NextType(s->sourceEvents.Get(), source));
    EXPECT_EQ(MEStreamStarted, NextType(s->streamEvents.Get(), s->stream.Get()));
}

// Requests one sample and waits for it.
Com<IMFSample> NextSample(Started* s) {
    Com<IMFSample> sample;
    if (FAILED(s->stream->RequestSample(nullptr))) return sample;
    Com<IMFMediaEvent> event;
    if (NextType(s->streamEvents.Get(), s->stream.Get(), &event) != MEMediaSample) return sample;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(event->GetValue(&value)) && value.vt == VT_UNKNOWN)
        value.punkVal->QueryInterface(IID_IMFSample, sample.OutVoid());
    PropVariantClear(&value);
    return sample;
}

// The frame sizes the oracle camera's plain presets offer.
std::vector<std::pair<UINT32, UINT32>> PresetSizes(IDevice* device) {
    std::vector<std::pair<UINT32, UINT32>> sizes;
    int count = device->GetResolutionPresets(nullptr);
    std::vector<ResolutionPreset> presets(static_cast<size_t>(count > 0 ? count : 0));
    if (count > 0) device->GetResolutionPresets(presets.data());
    for (const ResolutionPreset& p : presets)
        if (p.binMode == 0)
            sizes.emplace_back(static_cast<UINT32>(p.width), static_cast<UINT32>(p.height));
    return sizes;
}

Com<IMFMediaTypeHandler> HandlerOf(IMFPresentationDescriptor* descriptor) {
    Com<IMFStreamDescriptor> stream;
    Com<IMFMediaTypeHandler> handler;
    BOOL selected = FALSE;
    if (SUCCEEDED(descriptor->GetStreamDescriptorByIndex(0, &selected, stream.Out())))
        stream->GetMediaTypeHandler(handler.Out());
    return handler;
}

class ComApartment : public ::testing::Test {
  protected:
    void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { CoUninitialize(); }
};

// ---- the source alone -------------------------------------------------------------------

using SourceAlone = ComApartment;

TEST_F(SourceAlone, StatesAndEventsInTheDocumentedOrder) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    DWORD characteristics = 0;
    ASSERT_EQ(S_OK, source->GetCharacteristics(&characteristics));
    EXPECT_TRUE(characteristics & MFMEDIASOURCE_IS_LIVE);
    EXPECT_TRUE(characteristics & MFMEDIASOURCE_CAN_PAUSE);

    Started s;
    // Stopped: nothing to pause.
    ASSERT_EQ(S_OK, source->CreatePresentationDescriptor(s.descriptor.Out()));
    EXPECT_EQ(MF_E_INVALID_STATE_TRANSITION, source->Pause());
    // Times other than 100-ns units are refused.
    PROPVARIANT start;
    PropVariantInit(&start);
    GUID other = MF_MT_FRAME_SIZE;
    EXPECT_EQ(MF_E_UNSUPPORTED_TIME_FORMAT, source->Start(s.descriptor.Get(), &other, &start));
    EXPECT_EQ(E_INVALIDARG, source->Start(nullptr, nullptr, &start));
    s.descriptor.Reset();

    StartSource(source.Get(), &s);
    ASSERT_TRUE(s.stream);
    Com<IMFMediaSource> owner;
    ASSERT_EQ(S_OK, s.stream->GetMediaSource(owner.Out()));
    EXPECT_EQ(source.Get(), owner.Get());
    owner.Reset();
    ASSERT_TRUE(NextSample(&s));

    ASSERT_EQ(S_OK, source->Pause());
    EXPECT_EQ(MESourcePaused, NextType(s.sourceEvents.Get(), source.Get()));
    EXPECT_EQ(MEStreamPaused, NextType(s.streamEvents.Get(), s.stream.Get()));
    // Paused, a request waits for the next Start: nothing comes meanwhile.
    ASSERT_EQ(S_OK, s.stream->RequestSample(nullptr));
    HRESULT status = S_OK;
    EXPECT_FALSE(s.streamEvents->Next(s.stream.Get(), 500, &status));
    EXPECT_EQ(S_FALSE, status);
    PROPVARIANT restart;
    PropVariantInit(&restart);
    ASSERT_EQ(S_OK, source->Start(s.descriptor.Get(), nullptr, &restart));
    // The stream was running: it is updated, not new.
    EXPECT_EQ(MEUpdatedStream, NextType(s.sourceEvents.Get(), source.Get()));
    EXPECT_EQ(MESourceStarted, NextType(s.sourceEvents.Get(), source.Get()));
    // The read still waiting gets the stream's start, then the sample asked
    // for while paused comes.
    EXPECT_EQ(MEStreamStarted, NextType(s.streamEvents.Get(), s.stream.Get()));
    EXPECT_EQ(MEMediaSample, NextType(s.streamEvents.Get(), s.stream.Get()));

    ASSERT_EQ(S_OK, source->Stop());
    EXPECT_EQ(MESourceStopped, NextType(s.sourceEvents.Get(), source.Get()));
    EXPECT_EQ(MF_E_MEDIA_SOURCE_WRONGSTATE, s.stream->RequestSample(nullptr));
    EXPECT_EQ(MF_E_INVALID_STATE_TRANSITION, source->Pause());

    ASSERT_EQ(S_OK, source->Shutdown());
    Com<IMFPresentationDescriptor> after;
    EXPECT_EQ(MF_E_SHUTDOWN, source->CreatePresentationDescriptor(after.Out()));
    EXPECT_EQ(MF_E_SHUTDOWN, source->Start(s.descriptor.Get(), nullptr, &start));
    EXPECT_EQ(MF_E_SHUTDOWN, source->Stop());
    EXPECT_EQ(MF_E_SHUTDOWN, source->Shutdown());
    EXPECT_EQ(MF_E_SHUTDOWN, s.stream->RequestSample(nullptr));
    EXPECT_EQ(MF_E_SHUTDOWN, source->GetCharacteristics(&characteristics));
    Com<IMFMediaEvent> none;
    EXPECT_EQ(MF_E_SHUTDOWN, source->GetEvent(MF_EVENT_FLAG_NO_WAIT, none.Out()));
}

// The standard controls are parts of the source: its identity and
// references, its camera while it lives, MF_E_SHUTDOWN once it is shut down
// (the checks of the arguments still come first).
TEST_F(SourceAlone, StandardControlsAnswerShutdownAfterTheSource) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    auto amp = QueryAs<IAMVideoProcAmp>(source.Get(), IID_IAMVideoProcAmp);
    auto camera = QueryAs<IAMCameraControl>(source.Get(), IID_IAMCameraControl);
    ASSERT_TRUE(amp && camera);
    EXPECT_EQ(QueryAs<IUnknown>(source.Get(), IID_IUnknown).Get(),
              QueryAs<IUnknown>(amp.Get(), IID_IUnknown).Get());
    EXPECT_EQ(QueryAs<IUnknown>(source.Get(), IID_IUnknown).Get(),
              QueryAs<IUnknown>(camera.Get(), IID_IUnknown).Get());
    LONG minimum = 0, maximum = 0, step = 0, byDefault = 0, flags = 0, value = 0, exposure = 0;
    EXPECT_EQ(S_OK,
              amp->GetRange(VideoProcAmp_Gamma, &minimum, &maximum, &step, &byDefault, &flags));
    EXPECT_LT(minimum, maximum);
    EXPECT_EQ(S_OK, amp->Get(VideoProcAmp_Gamma, &value, &flags));
    EXPECT_EQ(S_OK, camera->Get(CameraControl_Exposure, &exposure, &flags));
    ASSERT_EQ(S_OK, source->Shutdown());
    EXPECT_EQ(MF_E_SHUTDOWN,
              amp->GetRange(VideoProcAmp_Gamma, &minimum, &maximum, &step, &byDefault, &flags));
    EXPECT_EQ(MF_E_SHUTDOWN, amp->Get(VideoProcAmp_Gamma, &value, &flags));
    EXPECT_EQ(MF_E_SHUTDOWN, amp->Set(VideoProcAmp_Gamma, value, VideoProcAmp_Flags_Manual));
    EXPECT_EQ(MF_E_SHUTDOWN, camera->Get(CameraControl_Exposure, &exposure, &flags));
    EXPECT_EQ(MF_E_SHUTDOWN,
              camera->Set(CameraControl_Exposure, exposure, CameraControl_Flags_Manual));
    EXPECT_EQ(E_POINTER, amp->Get(VideoProcAmp_Gamma, nullptr, &flags));
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED, amp->Get(-1, &value, &flags));
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED, camera->Set(-1, 0, CameraControl_Flags_Manual));
}

TEST_F(SourceAlone, StreamEventsAfterPauseRestartAndStop) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    Started s;
    StartSource(source.Get(), &s);
    ASSERT_EQ(S_OK, source->Pause());
    EXPECT_EQ(MESourcePaused, NextType(s.sourceEvents.Get(), source.Get()));
    EXPECT_EQ(MEStreamPaused, NextType(s.streamEvents.Get(), s.stream.Get()));
    PROPVARIANT start;
    PropVariantInit(&start);
    ASSERT_EQ(S_OK, source->Start(s.descriptor.Get(), nullptr, &start));
    EXPECT_EQ(MEUpdatedStream, NextType(s.sourceEvents.Get(), source.Get()));
    EXPECT_EQ(MESourceStarted, NextType(s.sourceEvents.Get(), source.Get()));
    EXPECT_EQ(MEStreamStarted, NextType(s.streamEvents.Get(), s.stream.Get()));
    ASSERT_EQ(S_OK, source->Stop());
    EXPECT_EQ(MESourceStopped, NextType(s.sourceEvents.Get(), source.Get()));
    EXPECT_EQ(MEStreamStopped, NextType(s.streamEvents.Get(), s.stream.Get()));
    // Started again after a stop: the stream was selected before.
    ASSERT_EQ(S_OK, source->Start(s.descriptor.Get(), nullptr, &start));
    EXPECT_EQ(MEUpdatedStream, NextType(s.sourceEvents.Get(), source.Get()));
    EXPECT_EQ(MESourceStarted, NextType(s.sourceEvents.Get(), source.Get()));
    EXPECT_EQ(MEStreamStarted, NextType(s.streamEvents.Get(), s.stream.Get()));
    EXPECT_TRUE(NextSample(&s));
    ASSERT_EQ(S_OK, source->Shutdown());
}

// A format's row length and image bytes at a width and height.
struct Layout {
    GUID subtype;
    UINT32 (*stride)(UINT32 width);
    UINT32 rows100;  // rows of the image per 100 rows of the frame
};
const Layout kLayouts[] = {
    {MFVideoFormat_NV12, [](UINT32 w) { return w; }, 150},
    {MFVideoFormat_YUY2, [](UINT32 w) { return w * 2; }, 100},
    {MFVideoFormat_RGB32, [](UINT32 w) { return w * 4; }, 100},
    {MFVideoFormat_RGB24, [](UINT32 w) { return RowBytes(w); }, 100},
    {MFVideoFormat_L8, [](UINT32 w) { return w; }, 100},
};

TEST_F(SourceAlone, DescriptorOffersThePresetsAtTheUsualRatesInEachFormat) {
    Oracle oracle;
    ASSERT_TRUE(oracle.Device());
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    Com<IMFPresentationDescriptor> descriptor;
    ASSERT_EQ(S_OK, source->CreatePresentationDescriptor(descriptor.Out()));
    DWORD count = 0;
    ASSERT_EQ(S_OK, descriptor->GetStreamDescriptorCount(&count));
    ASSERT_EQ(1u, count);
    Com<IMFStreamDescriptor> stream;
    BOOL selected = FALSE;
    ASSERT_EQ(S_OK, descriptor->GetStreamDescriptorByIndex(0, &selected, stream.Out()));
    EXPECT_TRUE(selected);
    DWORD id = 99;
    ASSERT_EQ(S_OK, stream->GetStreamIdentifier(&id));
    EXPECT_EQ(0u, id);
    auto handler = HandlerOf(descriptor.Get());
    ASSERT_TRUE(handler);
    GUID major = GUID_NULL;
    ASSERT_EQ(S_OK, handler->GetMajorType(&major));
    EXPECT_EQ(MFMediaType_Video, major);

    const std::vector<std::pair<UINT32, UINT32>> sizes = PresetSizes(oracle.Device());
    ASSERT_FALSE(sizes.empty());
    // Each preset at 30, 25, 20, 15, 10 and 5 frames per second, and nothing
    // else: every type offered is one the source can set.
    // In the formats' order: NV12, YUY2, RGB32, RGB24, and grey on a
    // monochrome camera.
    std::vector<std::tuple<DWORD, UINT32, UINT32, UINT32>> expected;
    for (DWORD f = 0; f < 5; ++f) {
        if (f == 4 && !oracle.Mono()) continue;
        for (const auto& [w, h] : sizes)
            for (UINT32 fps : {30u, 25u, 20u, 15u, 10u, 5u}) expected.emplace_back(f, w, h, fps);
    }
    DWORD types = 0;
    ASSERT_EQ(S_OK, handler->GetMediaTypeCount(&types));
    std::vector<std::tuple<DWORD, UINT32, UINT32, UINT32>> offered;
    DWORD format = 0;
    for (DWORD i = 0; i < types; ++i) {
        Com<IMFMediaType> type;
        ASSERT_EQ(S_OK, handler->GetMediaTypeByIndex(i, type.Out()));
        GUID subtype = GUID_NULL;
        ASSERT_EQ(S_OK, type->GetGUID(MF_MT_SUBTYPE, &subtype));
        while (format < 5 && kLayouts[format].subtype != subtype) ++format;
        ASSERT_LT(format, 5u) << "type " << i << " out of the formats' order";
        const Layout& layout = kLayouts[format];
        UINT32 w = 0, h = 0, num = 0, den = 0, stride = 0, size = 0;
        ASSERT_EQ(S_OK, MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &w, &h));
        ASSERT_EQ(S_OK, MFGetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, &num, &den));
        EXPECT_EQ(1u, den) << w << "x" << h;
        const UINT32 fps = num;
        ASSERT_EQ(S_OK, MFGetAttributeRatio(type.Get(), MF_MT_FRAME_RATE_RANGE_MAX, &num, &den));
        EXPECT_EQ(std::make_pair(30u, 1u), std::make_pair(num, den));
        ASSERT_EQ(S_OK, MFGetAttributeRatio(type.Get(), MF_MT_FRAME_RATE_RANGE_MIN, &num, &den));
        EXPECT_EQ(std::make_pair(5u, 1u), std::make_pair(num, den));
        // Top-down rows (positive stride).
        ASSERT_EQ(S_OK, type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride));
        EXPECT_EQ(layout.stride(w), stride);
        ASSERT_EQ(S_OK, type->GetUINT32(MF_MT_SAMPLE_SIZE, &size));
        EXPECT_EQ(layout.stride(w) * (h * layout.rows100 / 100), size);
        offered.emplace_back(format, w, h, fps);
    }
    // The camera's current size (a preset) first, at the fastest rate.
    int cw = 0, ch = 0;
    oracle.Device()->GetFrameSize(&cw, &ch);
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(std::make_tuple(0ul, static_cast<UINT32>(cw), static_cast<UINT32>(ch), 30u),
              offered[0]);
    // Without a choice the stream has RGB24 at that size.
    Com<IMFMediaType> current;
    ASSERT_EQ(S_OK, handler->GetCurrentMediaType(current.Out()));
    GUID currentSubtype = GUID_NULL;
    current->GetGUID(MF_MT_SUBTYPE, &currentSubtype);
    EXPECT_EQ(MFVideoFormat_RGB24, currentSubtype);
    std::sort(expected.begin(), expected.end());
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(expected, offered);
    ASSERT_EQ(S_OK, source->Shutdown());
}

// Within a fifth of an interval either way.
bool NearInterval(LONGLONG step, LONGLONG interval) {
    return step >= interval * 4 / 5 && step <= interval * 6 / 5;
}

// The mean step between consecutive times: a single late frame on a loaded
// machine moves it little, a frame missed at every step doubles it.
LONGLONG MeanStep(const std::vector<LONGLONG>& times) {
    if (times.size() < 2) return 0;
    return (times.back() - times.front()) / static_cast<LONGLONG>(times.size() - 1);
}

TEST_F(SourceAlone, SampleTimesFollowTheFramesCaptureTimes) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    Started s;
    const LONGLONG started = qztest::Now100ns();
    StartSource(source.Get(), &s);
    std::vector<LONGLONG> times;
    LONGLONG lastArrival = 0;
    for (int i = 0; i < 20; ++i) {
        Com<IMFSample> sample = NextSample(&s);
        lastArrival = qztest::Now100ns();
        ASSERT_TRUE(sample) << i;
        LONGLONG time = 0, duration = 0;
        ASSERT_EQ(S_OK, sample->GetSampleTime(&time));
        ASSERT_EQ(S_OK, sample->GetSampleDuration(&duration));
        // The camera's 30 frames per second, measured once two frames came.
        if (i > 2) {
            EXPECT_TRUE(NearInterval(duration, kInterval)) << i << " duration " << duration;
        }
        UINT32 flag = 0;
        EXPECT_EQ(i == 0, SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &flag)));
        times.push_back(time);
    }
    EXPECT_GE(times[0], 0);
    // A frame's time is its capture time since the Start: never later than
    // it arrived.
    EXPECT_LE(times.back(), lastArrival - started);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i] - times[i - 1], 0) << i;
    // Asked for one at a time, a frame may be missed between requests; most
    // requests catch the next frame: were half of them to miss one, the mean
    // step would be one and a half intervals.
    const LONGLONG mean = MeanStep(times);
    EXPECT_GE(mean, kInterval * 4 / 5) << "faster than the camera";
    EXPECT_LT(mean, kInterval * 3 / 2) << "most requests missed a frame";
    ASSERT_EQ(S_OK, source->Shutdown());
}

TEST_F(SourceAlone, RequestsQueuedAheadAreEachServedWithTheirTokens) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    Started s;
    StartSource(source.Get(), &s);
    // Tokens the source must hand back on the samples, in order: a second's
    // worth, so that their mean spacing shows whether they took consecutive
    // frames.
    std::vector<Com<IMFAttributes>> tokens(30);
    for (auto& t : tokens) {
        ASSERT_EQ(S_OK, MFCreateAttributes(t.Out(), 1));
        ASSERT_EQ(S_OK, s.stream->RequestSample(t.Get()));
    }
    std::vector<LONGLONG> times;
    for (size_t i = 0; i < tokens.size(); ++i) {
        Com<IMFMediaEvent> event;
        ASSERT_EQ(MEMediaSample, NextType(s.streamEvents.Get(), s.stream.Get(), &event));
        PROPVARIANT value;
        PropVariantInit(&value);
        ASSERT_EQ(S_OK, event->GetValue(&value));
        Com<IMFSample> sample;
        ASSERT_EQ(S_OK, value.punkVal->QueryInterface(IID_IMFSample, sample.OutVoid()));
        PropVariantClear(&value);
        Com<IUnknown> token;
        ASSERT_EQ(S_OK, sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, token.OutVoid()));
        Com<IUnknown> expected = QueryAs<IUnknown>(tokens[i].Get(), IID_IUnknown);
        EXPECT_EQ(expected.Get(), token.Get()) << i;
        LONGLONG time = 0;
        ASSERT_EQ(S_OK, sample->GetSampleTime(&time));
        if (!times.empty()) {
            EXPECT_GT(time, times.back()) << i;
        }
        times.push_back(time);
    }
    // Queued ahead, the requests take consecutive frames: one a camera
    // interval on average, where taking every other frame would make it two.
    // A frame late on a loaded machine moves one step, not the mean.
    EXPECT_TRUE(NearInterval(MeanStep(times), kInterval)) << MeanStep(times);
    ASSERT_EQ(S_OK, source->Shutdown());
}

TEST_F(SourceAlone, ShutdownWithRequestsPendingLetsGoOfTheirTokens) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    Started s;
    StartSource(source.Get(), &s);
    ASSERT_EQ(S_OK, source->Pause());
    Com<IMFAttributes> token;
    ASSERT_EQ(S_OK, MFCreateAttributes(token.Out(), 1));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(S_OK, s.stream->RequestSample(token.Get()));
    // Eight references held by the source for the requests.
    token->AddRef();
    EXPECT_EQ(1u + 8u, token->Release());
    ASSERT_EQ(S_OK, source->Shutdown());
    token->AddRef();
    EXPECT_EQ(1u, token->Release());
    EXPECT_EQ(MF_E_SHUTDOWN, s.stream->RequestSample(nullptr));
    Com<IMFMediaEvent> none;
    EXPECT_EQ(MF_E_SHUTDOWN, s.stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, none.Out()));
}

TEST_F(SourceAlone, FramesEqualTheOracle) {
    Oracle oracle;
    ASSERT_TRUE(oracle.Device());
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    oracle.Match(source.Get());
    std::vector<u8> expected = oracle.TopDownFrame();
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(Varied(expected));
    Started s;
    StartSource(source.Get(), &s);
    std::vector<u8> got;
    for (int i = 0; i < 3; ++i) {
        Com<IMFSample> sample = NextSample(&s);
        ASSERT_TRUE(sample);
        got = BytesOf(sample.Get());
    }
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_EQ(expected.size(), FirstDifference(expected, got)) << "first differing byte";
    ASSERT_EQ(S_OK, source->Shutdown());
}

struct Usage {
    DWORD handles = 0;
    SIZE_T workingSet = 0;
    int threads = 0;
};
Usage Measure() {
    Usage u;
    GetProcessHandleCount(GetCurrentProcess(), &u.handles);
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    u.workingSet = counters.WorkingSetSize;
    u.threads = qztest::ThreadCount();
    return u;
}

TEST_F(SourceAlone, HundredCreateShutdownCyclesLeaveNothingBehind) {
    auto cycle = [](bool stream) {
        Com<IMFMediaSource> source;
        ASSERT_EQ(S_OK, CreateSource(&source));
        if (stream) {
            Started s;
            StartSource(source.Get(), &s);
            ASSERT_TRUE(NextSample(&s));
            ASSERT_EQ(S_OK, source->Stop());
        }
        ASSERT_EQ(S_OK, source->Shutdown());
    };
    for (int i = 0; i < 5; ++i) cycle(i % 2 == 0);
    ASSERT_FALSE(HasFatalFailure());
    const Usage warm = Measure();
    for (int i = 0; i < 100; ++i) {
        cycle(i % 2 == 0);
        ASSERT_FALSE(HasFatalFailure()) << i;
    }
    const Usage end = Measure();
    // Each source holds its two event queues, a camera and, streaming, two
    // threads: a leak of any of them over 100 cycles shows.
    EXPECT_LE(end.handles, warm.handles + 10);
    EXPECT_LE(end.threads, warm.threads + 2);
    EXPECT_LE(end.workingSet, warm.workingSet + (16u << 20));
    // Every object of the module is gone.
    HMODULE module = GetModuleHandleW(qztest::ModulePath().c_str());
    ASSERT_TRUE(module);
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_TRUE(canUnload);
    EXPECT_EQ(S_OK, canUnload());
}

// ---- the activation object -------------------------------------------------------------------

using Activation = ComApartment;

TEST_F(Activation, HandsOutOneSourceUntilShutdownObject) {
    Com<IMFActivate> activate;
    Com<IMFMediaSource> first;
    ASSERT_EQ(S_OK, CreateSource(&first, nullptr, &activate));
    Com<IMFMediaSource> second;
    ASSERT_EQ(S_OK, activate->ActivateObject(IID_IMFMediaSource, second.OutVoid()));
    EXPECT_EQ(first.Get(), second.Get());
    ASSERT_EQ(S_OK, activate->ShutdownObject());
    DWORD characteristics = 0;
    EXPECT_EQ(MF_E_SHUTDOWN, first->GetCharacteristics(&characteristics));
    // The camera is free again: a new source opens it.
    Com<IMFMediaSource> third;
    ASSERT_EQ(S_OK, activate->ActivateObject(IID_IMFMediaSource, third.OutVoid()));
    EXPECT_NE(first.Get(), third.Get());
    EXPECT_EQ(S_OK, third->GetCharacteristics(&characteristics));
    ASSERT_EQ(S_OK, activate->ShutdownObject());
}

TEST_F(Activation, AnUnknownSerialFindsNoCamera) {
    Com<IMFMediaSource> source;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED),
              CreateSource(&source, L"NO-SUCH-CAMERA"));
    EXPECT_FALSE(source);
}

TEST_F(Activation, ASecondSourceOnTheSameCameraIsRefused) {
    Com<IMFMediaSource> first;
    ASSERT_EQ(S_OK, CreateSource(&first));
    Com<IMFMediaSource> second;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), CreateSource(&second));
    ASSERT_EQ(S_OK, first->Shutdown());
    EXPECT_EQ(S_OK, CreateSource(&second));
    if (second) second->Shutdown();
}

// The attributes apps read to list and tell apart cameras, on every
// activation object: of the first camera, and of the one a serial chooses.
std::wstring StringOf(IMFActivate* activate, REFGUID key) {
    WCHAR text[256] = {};
    UINT32 length = 0;
    if (FAILED(activate->GetString(key, text, 256, &length))) return std::wstring();
    return text;
}
std::wstring FriendlyNameOf(IMFActivate* activate) {
    return StringOf(activate, MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
}
// The symbolic link: the device path of the camera's entry, named by its
// serial text.
bool LinkNames(IMFActivate* activate, const std::wstring& serial) {
    const std::wstring link =
        StringOf(activate, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
    return link.rfind(L"\\\\?\\usb#vid_", 0) == 0 &&
           link.find(L"#" + serial + L"#{") != std::wstring::npos;
}

TEST_F(Activation, CarriesTheAttributesAppsRead) {
    const char* kinds = getenv("QZ_EMULATED_CAMERAS");
    ASSERT_TRUE(kinds);
    Com<IMFActivate> activate;
    ASSERT_EQ(S_OK, CoCreateInstance(kActivateClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFActivate,
                                     activate.OutVoid()));
    GUID type = GUID_NULL;
    ASSERT_EQ(S_OK, activate->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type));
    EXPECT_EQ(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID, type);
    // The first camera's device entry: "QZ USB Camera <model> <serial>".
    const std::wstring first = FriendlyNameOf(activate.Get());
    const std::string kind(kinds, std::strcspn(kinds, ",#"));
    EXPECT_EQ(0u, first.find(L"QZ USB Camera QZU")) << std::string(first.begin(), first.end());
    EXPECT_NE(std::wstring::npos, first.find(std::wstring(kind.begin(), kind.end())))
        << std::string(first.begin(), first.end());
    EXPECT_TRUE(LinkNames(activate.Get(), std::strchr(kinds, ',') ? L"qza1" : L"qzemu0001"));
    if (std::strchr(kinds, ',')) {
        // The second camera by its serial text.
        ASSERT_EQ(S_OK, activate->SetString(kSerialAttribute, L"QZB2"));
        const std::wstring second = FriendlyNameOf(activate.Get());
        EXPECT_EQ(L"QZ USB Camera QZU2-36D-M QZB2", second);
        EXPECT_TRUE(LinkNames(activate.Get(), L"qzb2"));
        ASSERT_EQ(S_OK, activate->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type));
        EXPECT_EQ(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID, type);
    }
}

// Two cameras: the serial attribute chooses.
TEST_F(Activation, TheSerialAttributeChoosesTheCamera) {
    struct Case {
        const wchar_t* serial;
        BOOL mono;
    } cases[] = {{L"QZA1", FALSE}, {L"QZB2", TRUE}};
    for (const Case& c : cases) {
        Com<IMFMediaSource> source;
        ASSERT_EQ(S_OK, CreateSource(&source, c.serial));
        // A monochrome camera has no saturation control.
        auto amp = QueryAs<IAMVideoProcAmp>(source.Get(), IID_IAMVideoProcAmp);
        ASSERT_TRUE(amp);
        LONG value = 0, flags = 0;
        HRESULT hr = amp->Get(VideoProcAmp_Saturation, &value, &flags);
        EXPECT_EQ(c.mono ? E_PROP_ID_UNSUPPORTED : S_OK, hr);
        // Held by this source, the other is still free.
        ASSERT_EQ(S_OK, source->Shutdown());
    }
    Com<IMFMediaSource> a, b;
    ASSERT_EQ(S_OK, CreateSource(&a, L"QZA1"));
    ASSERT_EQ(S_OK, CreateSource(&b, L"QZB2"));
    Com<IMFMediaSource> again;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), CreateSource(&again, L"QZB2"));
    a->Shutdown();
    b->Shutdown();
}

// ---- the exclusivity rule against DirectShow ---------------------------------------------

using Exclusive = ComApartment;

TEST_F(Exclusive, ARunningGraphKeepsTheSourceOffItsCamera) {
    qztest::Listed listed =
        qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera");
    ASSERT_EQ(1, listed.count);
    {
        Com<IBaseFilter> filter;
        ASSERT_EQ(S_OK, listed.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                     filter.OutVoid()));
        qztest::GrabberGraph graph;
        ASSERT_EQ(S_OK, graph.Build(filter.Get()));
        const HRESULT ran = graph.Run();
        ASSERT_TRUE(ran == S_OK || ran == S_FALSE) << ran;
        ASSERT_TRUE(graph.AwaitSamples(3, kWait));
        Com<IMFMediaSource> source;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), CreateSource(&source));
        EXPECT_FALSE(source);
        // The graph goes on.
        EXPECT_TRUE(graph.AwaitSamples(3, kWait));
        graph.Stop();
    }
    // Filter released: the camera is free.
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    Started s;
    StartSource(source.Get(), &s);
    EXPECT_TRUE(NextSample(&s));
    ASSERT_EQ(S_OK, source->Shutdown());
}

// The other way round: a filter made while the source holds the camera gets
// no camera. It finds the camera in use, as with another program holding it
// (controls answering "busy"); the source keeps its camera and streams on.
TEST_F(Exclusive, TheSourceKeepsItsCameraFromAFilter) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    Started s;
    StartSource(source.Get(), &s);
    ASSERT_TRUE(NextSample(&s));
    qztest::Listed listed =
        qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera");
    ASSERT_EQ(1, listed.count);
    {
        Com<IBaseFilter> filter;
        ASSERT_EQ(S_OK, listed.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                     filter.OutVoid()));
        qztest::GrabberGraph graph;
        ASSERT_EQ(S_OK, graph.Build(filter.Get()));
        const HRESULT ran = graph.Run();
        ASSERT_TRUE(ran == S_OK || ran == S_FALSE) << ran;
        auto amp = QueryAs<IAMVideoProcAmp>(filter.Get(), IID_IAMVideoProcAmp);
        ASSERT_TRUE(amp);
        LONG value = 0, flags = 0;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY),
                  amp->Get(VideoProcAmp_Brightness, &value, &flags));
        EXPECT_TRUE(NextSample(&s));
        graph.Stop();
    }
    // Still the source's: the camera did not move to the filter.
    Com<IMFMediaSource> again;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), CreateSource(&again));
    EXPECT_TRUE(NextSample(&s));
    ASSERT_EQ(S_OK, source->Shutdown());
}

TEST_F(Exclusive, RegistrationComesAndGoesWithTheModule) {
    Com<IMFActivate> activate;
    ASSERT_EQ(S_OK, CoCreateInstance(kActivateClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFActivate,
                                     activate.OutVoid()));
    activate.Reset();
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true));
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kActivateClsid, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_IMFActivate, activate.OutVoid()));
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
    EXPECT_EQ(S_OK, CoCreateInstance(kActivateClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFActivate,
                                     activate.OutVoid()));
}

// ---- through Wine's source reader -----------------------------------------------------------

using SourceReader = ComApartment;

Com<IMFSourceReader> ReaderOf(IMFMediaSource* source) {
    Com<IMFSourceReader> reader;
    MFCreateSourceReaderFromMediaSource(source, nullptr, reader.Out());
    return reader;
}

Com<IMFSample> Read(IMFSourceReader* reader, DWORD* flags = nullptr, LONGLONG* time = nullptr) {
    Com<IMFSample> sample;
    DWORD index = 0, f = 0;
    LONGLONG t = 0;
    // A stream tick (no sample) is read past.
    for (int tries = 0; tries < 5 && !sample; ++tries) {
        if (FAILED(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &index, &f, &t,
                                      sample.Out())))
            break;
        if (f & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM)) break;
    }
    if (flags) *flags = f;
    if (time) *time = t;
    return sample;
}

// The reader's native types of the video stream, in order.
std::vector<Com<IMFMediaType>> NativeTypes(IMFSourceReader* reader) {
    std::vector<Com<IMFMediaType>> types;
    for (DWORD i = 0;; ++i) {
        Com<IMFMediaType> t;
        if (FAILED(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, i, t.Out())))
            break;
        types.push_back(t);
    }
    return types;
}

// The first of the RGB24 types whose frame size is not width x height, and
// its size.
Com<IMFMediaType> OfAnotherSize(const std::vector<Com<IMFMediaType>>& types, UINT32 width,
                                UINT32 height, UINT32* w, UINT32* h) {
    for (const Com<IMFMediaType>& t : types) {
        GUID subtype = GUID_NULL;
        t->GetGUID(MF_MT_SUBTYPE, &subtype);
        MFGetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, w, h);
        if (subtype == MFVideoFormat_RGB24 && (*w != width || *h != height)) return t;
    }
    return Com<IMFMediaType>();
}

TEST_F(SourceReader, ThirtyFramesOfTheNativeType) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    auto reader = ReaderOf(source.Get());
    ASSERT_TRUE(reader);
    Com<IMFMediaType> native;
    ASSERT_EQ(S_OK,
              reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, native.Out()));
    // The first: NV12 at the camera's size. Wine 8's source reader keeps to
    // itself an NV12 type asked for while the source's type is RGB24 (the
    // source's frames come labelled NV12); from YUY2 it passes it on.
    const std::vector<Com<IMFMediaType>> types = NativeTypes(reader.Get());
    for (const Com<IMFMediaType>& t : types) {
        GUID subtype = GUID_NULL;
        t->GetGUID(MF_MT_SUBTYPE, &subtype);
        if (subtype != MFVideoFormat_YUY2) continue;
        ASSERT_EQ(S_OK, reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                    t.Get()));
        ASSERT_TRUE(Read(reader.Get()));
        break;
    }
    UINT32 size = 0;
    ASSERT_EQ(S_OK, native->GetUINT32(MF_MT_SAMPLE_SIZE, &size));
    ASSERT_EQ(S_OK, reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                native.Get()));
    LONGLONG previous = -1;
    for (int i = 0; i < 30; ++i) {
        LONGLONG time = 0;
        Com<IMFSample> sample = Read(reader.Get(), nullptr, &time);
        ASSERT_TRUE(sample) << i;
        DWORD length = 0;
        ASSERT_EQ(S_OK, sample->GetTotalLength(&length));
        EXPECT_EQ(size, length) << i;
        EXPECT_GT(time, previous) << i;
        previous = time;
    }
    // The reader shuts its source down when it goes.
    reader.Reset();
    EXPECT_EQ(MF_E_SHUTDOWN, source->Shutdown());
}

TEST_F(SourceReader, FramesEqualTheOracle) {
    Oracle oracle;
    ASSERT_TRUE(oracle.Device());
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    oracle.Match(source.Get());
    std::vector<u8> expected = oracle.TopDownFrame();
    ASSERT_TRUE(Varied(expected));
    auto reader = ReaderOf(source.Get());
    ASSERT_TRUE(reader);
    std::vector<u8> got;
    for (int i = 0; i < 3; ++i) {
        Com<IMFSample> sample = Read(reader.Get());
        ASSERT_TRUE(sample) << i;
        got = BytesOf(sample.Get());
    }
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_EQ(expected.size(), FirstDifference(expected, got)) << "first differing byte";
    // The reader shuts its source down when it goes.
    reader.Reset();
    EXPECT_EQ(MF_E_SHUTDOWN, source->Shutdown());
}

TEST_F(SourceReader, AnotherTypeBetweenReadsChangesTheFrames) {
    Oracle oracle;
    ASSERT_TRUE(oracle.Device());
    std::vector<std::pair<UINT32, UINT32>> sizes = PresetSizes(oracle.Device());
    if (sizes.size() < 2) GTEST_SKIP() << "one preset only";
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    auto reader = ReaderOf(source.Get());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(Read(reader.Get()));
    Com<IMFMediaType> current;
    ASSERT_EQ(S_OK,
              reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, current.Out()));
    UINT32 w0 = 0, h0 = 0;
    MFGetAttributeSize(current.Get(), MF_MT_FRAME_SIZE, &w0, &h0);
    // Another native type of the stream.
    UINT32 w = 0, h = 0;
    Com<IMFMediaType> other = OfAnotherSize(NativeTypes(reader.Get()), w0, h0, &w, &h);
    ASSERT_TRUE(other);
    ASSERT_EQ(S_OK, reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                other.Get()));
    oracle.Match(source.Get());
    oracle.SetFrameSize(w, h);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<u8> expected = oracle.TopDownFrame();
    // Frames already on their way may still be of the old size.
    std::vector<u8> got;
    for (int i = 0; i < 8; ++i) {
        Com<IMFSample> sample = Read(reader.Get());
        ASSERT_TRUE(sample) << i;
        got = BytesOf(sample.Get());
        if (got.size() == expected.size() && i >= 2) break;
    }
    ASSERT_EQ(RowBytes(w) * h, got.size());
    EXPECT_EQ(expected.size(), FirstDifference(expected, got)) << "first differing byte";
    // The camera keeps its frame size for the next program: the first one back.
    ASSERT_EQ(S_OK, reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                current.Get()));
    for (int i = 0; i < 8; ++i) {
        Com<IMFSample> sample = Read(reader.Get());
        ASSERT_TRUE(sample) << i;
        if (BytesOf(sample.Get()).size() == RowBytes(w0) * h0) break;
    }
    // The reader shuts its source down when it goes.
    reader.Reset();
    EXPECT_EQ(MF_E_SHUTDOWN, source->Shutdown());
}

// ---- through Wine's media session ---------------------------------------------------------

// Keeps what a sample grabber sink hands on: every sample's time and size,
// and the last frame; done once the sample times span a second.
class GrabberCallback final : public qztest::RefCounted<IMFSampleGrabberSinkCallback> {
  public:
    static Com<GrabberCallback> Make() { return Com<GrabberCallback>(new GrabberCallback()); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMFClockStateSink ||
            riid == IID_IMFSampleGrabberSinkCallback) {
            *ppv = static_cast<IMFSampleGrabberSinkCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP OnClockStart(MFTIME, LONGLONG) override { return S_OK; }
    STDMETHODIMP OnClockStop(MFTIME) override { return S_OK; }
    STDMETHODIMP OnClockPause(MFTIME) override { return S_OK; }
    STDMETHODIMP OnClockRestart(MFTIME) override { return S_OK; }
    STDMETHODIMP OnClockSetRate(MFTIME, float) override { return S_OK; }
    STDMETHODIMP OnSetPresentationClock(IMFPresentationClock*) override { return S_OK; }
    STDMETHODIMP OnShutdown() override { return S_OK; }
    STDMETHODIMP OnProcessSample(REFGUID, DWORD, LONGLONG time, LONGLONG, const BYTE* buffer,
                                 DWORD size) override {
        std::lock_guard<std::mutex> g(lock);
        LONGLONG now = -1;
        MFTIME system = 0;
        if (clock) clock->GetCorrelatedTime(0, &now, &system);
        clockTimes.push_back(now);
        times.push_back(time);
        sizes.push_back(size);
        last.assign(buffer, buffer + size);
        if (time - times.front() >= 10000000) SetEvent(done);
        return S_OK;
    }

    std::mutex lock;
    Com<IMFPresentationClock> clock;  // read at each sample, when set
    std::vector<LONGLONG> clockTimes;
    std::vector<LONGLONG> times;
    std::vector<DWORD> sizes;
    std::vector<u8> last;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  private:
    GrabberCallback() = default;
    ~GrabberCallback() override { CloseHandle(done); }
};

// Waits for a session event of that type; a failed event or one of another
// kind with a failure status ends the wait.
HRESULT AwaitSessionEvent(EventReader* reader, IMFMediaSession* session, MediaEventType wanted) {
    for (int i = 0; i < 50; ++i) {
        HRESULT status = S_OK;
        Com<IMFMediaEvent> event = reader->Next(session, kWait, &status);
        if (!event) return FAILED(status) ? status : E_ABORT;
        HRESULT eventStatus = S_OK;
        event->GetStatus(&eventStatus);
        if (FAILED(eventStatus)) return eventStatus;
        if (TypeOf(event.Get()) == MEError) return E_FAIL;
        if (TypeOf(event.Get()) == wanted) return S_OK;
    }
    return E_ABORT;
}

// A session from the source into a sample grabber of the given subtype,
// set up with its topology; the grabber takes samples as they come when
// `ignoreClock`.
void BuildSession(IMFMediaSource* source, const GUID& subtype, GrabberCallback* grabber,
                  bool ignoreClock, UINT32* width, UINT32* height, Com<IMFMediaSession>* session,
                  Com<IMFActivate>* sink) {
    Com<IMFPresentationDescriptor> descriptor;
    ASSERT_EQ(S_OK, source->CreatePresentationDescriptor(descriptor.Out()));
    Com<IMFStreamDescriptor> stream;
    BOOL selected = FALSE;
    ASSERT_EQ(S_OK, descriptor->GetStreamDescriptorByIndex(0, &selected, stream.Out()));
    Com<IMFMediaTypeHandler> handler;
    ASSERT_EQ(S_OK, stream->GetMediaTypeHandler(handler.Out()));
    Com<IMFMediaType> current;
    ASSERT_EQ(S_OK, handler->GetCurrentMediaType(current.Out()));
    ASSERT_EQ(S_OK, MFGetAttributeSize(current.Get(), MF_MT_FRAME_SIZE, width, height));

    Com<IMFMediaType> wanted;
    ASSERT_EQ(S_OK, MFCreateMediaType(wanted.Out()));
    ASSERT_EQ(S_OK, wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    ASSERT_EQ(S_OK, wanted->SetGUID(MF_MT_SUBTYPE, subtype));
    ASSERT_EQ(S_OK, MFSetAttributeSize(wanted.Get(), MF_MT_FRAME_SIZE, *width, *height));
    // Top-down rows, as the source's own.
    const UINT32 bytes = subtype == MFVideoFormat_RGB32 ? 4 : 3;
    ASSERT_EQ(S_OK, wanted->SetUINT32(MF_MT_DEFAULT_STRIDE, (*width * bytes + 3) & ~3u));
    ASSERT_EQ(S_OK, MFCreateSampleGrabberSinkActivate(wanted.Get(), grabber, sink->Out()));
    if (ignoreClock) {
        ASSERT_EQ(S_OK, (*sink)->SetUINT32(MF_SAMPLEGRABBERSINK_IGNORE_CLOCK, TRUE));
    }

    Com<IMFTopology> topology;
    ASSERT_EQ(S_OK, MFCreateTopology(topology.Out()));
    Com<IMFTopologyNode> in, out;
    ASSERT_EQ(S_OK, MFCreateTopologyNode(MF_TOPOLOGY_SOURCESTREAM_NODE, in.Out()));
    ASSERT_EQ(S_OK, in->SetUnknown(MF_TOPONODE_SOURCE, source));
    ASSERT_EQ(S_OK, in->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, descriptor.Get()));
    ASSERT_EQ(S_OK, in->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, stream.Get()));
    ASSERT_EQ(S_OK, MFCreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, out.Out()));
    ASSERT_EQ(S_OK, out->SetObject(sink->Get()));
    ASSERT_EQ(S_OK, topology->AddNode(in.Get()));
    ASSERT_EQ(S_OK, topology->AddNode(out.Get()));
    ASSERT_EQ(S_OK, in->ConnectOutput(0, out.Get(), 0));

    ASSERT_EQ(S_OK, MFCreateMediaSession(nullptr, session->Out()));
    ASSERT_EQ(S_OK, (*session)->SetTopology(0, topology.Get()));
}

// Starts (or restarts) a session and waits for it to say so.
HRESULT StartSession(EventReader* events, IMFMediaSession* session) {
    PROPVARIANT start;
    PropVariantInit(&start);
    const HRESULT hr = session->Start(&GUID_NULL, &start);
    return FAILED(hr) ? hr : AwaitSessionEvent(events, session, MESessionStarted);
}

// Ends a session: stopped, closed and shut down.
void EndSession(EventReader* events, IMFMediaSession* session, IMFActivate* sink) {
    EXPECT_EQ(S_OK, session->Stop());
    EXPECT_EQ(S_OK, AwaitSessionEvent(events, session, MESessionStopped));
    EXPECT_EQ(S_OK, session->Close());
    EXPECT_EQ(S_OK, AwaitSessionEvent(events, session, MESessionClosed));
    EXPECT_EQ(S_OK, session->Shutdown());
    sink->ShutdownObject();
}

// Streams the source through a session into a sample grabber of the given
// subtype until a second of sample times has passed.
void StreamThroughSession(IMFMediaSource* source, const GUID& subtype, GrabberCallback* grabber,
                          UINT32* width, UINT32* height) {
    Com<IMFMediaSession> session;
    Com<IMFActivate> sink;
    BuildSession(source, subtype, grabber, false, width, height, &session, &sink);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Com<EventReader> events = EventReader::Make();
    EXPECT_EQ(S_OK, StartSession(events.Get(), session.Get()));
    EXPECT_TRUE(qztest::WaitSignalled(grabber->done, kWait)) << grabber->times.size() << " samples";
    EndSession(events.Get(), session.Get(), sink.Get());
}

// The sample times of a second's stream: rising, and, when the downstream
// keeps up, most of the emulated rate's frames about one interval apart.
void ExpectOneSecondAtTheRate(GrabberCallback* grabber, UINT32 frameBytes, bool keepsUp) {
    std::lock_guard<std::mutex> g(grabber->lock);
    ASSERT_GE(grabber->times.size(), 2u);
    int inFirstSecond = 0;
    for (size_t i = 0; i < grabber->times.size(); ++i) {
        EXPECT_EQ(frameBytes, grabber->sizes[i]) << i;
        if (grabber->times[i] - grabber->times[0] < 10000000) ++inFirstSecond;
        if (i > 0) {
            EXPECT_GT(grabber->times[i] - grabber->times[i - 1], 0) << i;
        }
    }
    const LONGLONG mean = MeanStep(grabber->times);
    std::printf("%d samples in the first second of sample times, mean step %lld us over %zu\n",
                inFirstSecond, static_cast<long long>(mean / 10), grabber->times.size() - 1);
    if (!keepsUp) return;
    EXPECT_GE(inFirstSecond, 27);
    // Most frames about one interval apart: the mean step, which one frame
    // late on a loaded machine hardly moves.
    EXPECT_TRUE(NearInterval(mean, kInterval)) << mean;
}

// A media session streaming the emulated camera's source for a second into a
// sample grabber, beside the oracle's frame of the same camera.
class Session : public ComApartment {
  protected:
    void StreamOracleFrames(const GUID& subtype) {
        oracle.emplace();
        ASSERT_TRUE(oracle->Device());
        ASSERT_EQ(S_OK, CreateSource(&source));
        oracle->Match(source.Get());
        oracleFrame = oracle->TopDownFrame();
        ASSERT_TRUE(Varied(oracleFrame));
        grabber = GrabberCallback::Make();
        StreamThroughSession(source.Get(), subtype, grabber.Get(), &w, &h);
    }
    // The oracle puts its camera back as it found it when the test is over,
    // after the source has gone.
    std::optional<Oracle> oracle;
    Com<IMFMediaSource> source;
    std::vector<u8> oracleFrame;  // RGB24, top row first
    Com<GrabberCallback> grabber;
    UINT32 w = 0, h = 0;
};

TEST_F(Session, OneSecondOfNativeFramesEqualToTheOracle) {
    StreamOracleFrames(MFVideoFormat_RGB24);
    ASSERT_FALSE(HasFatalFailure());
    ExpectOneSecondAtTheRate(grabber.Get(), RowBytes(w) * h, true);
    ASSERT_EQ(oracleFrame.size(), grabber->last.size());
    EXPECT_EQ(oracleFrame.size(), FirstDifference(oracleFrame, grabber->last))
        << "first differing byte";
    EXPECT_EQ(S_OK, source->Shutdown());
}

TEST_F(Session, ConvertedToRgb32TheFramesStayUprightAndExact) {
    StreamOracleFrames(MFVideoFormat_RGB32);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<u8>& rgb24 = oracleFrame;
    // Wine's converter can take longer than a frame interval for a
    // 5-megapixel frame on a busy machine: the session then asks for fewer
    // frames than the camera sends, and only the grid of the times holds.
    ExpectOneSecondAtTheRate(grabber.Get(), w * 4 * h, w * h < 1000000);
    ASSERT_EQ(RowBytes(w) * h, rgb24.size());
    // Each pixel's blue, green and red, in the same rows.
    std::vector<u8> expected(static_cast<size_t>(w) * 4 * h);
    std::vector<u8> got = grabber->last;
    for (UINT32 y = 0; y < h; ++y)
        for (UINT32 x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                expected[(static_cast<size_t>(y) * w + x) * 4 + c] =
                    c < 3 ? rgb24[static_cast<size_t>(y) * RowBytes(w) + x * 3 + c] : 0;
    ASSERT_EQ(expected.size(), got.size());
    // The fourth byte of each pixel is not looked at.
    for (size_t i = 3; i < got.size(); i += 4) got[i] = 0;
    size_t first = FirstDifference(expected, got);
    EXPECT_EQ(expected.size(), first) << "first differing byte, row " << first / (w * 4u);
    if (first != expected.size()) {
        // Upside down?
        std::vector<u8> flipped(got.size());
        for (UINT32 y = 0; y < h; ++y)
            std::memcpy(&flipped[static_cast<size_t>(y) * w * 4],
                        &got[static_cast<size_t>(h - 1 - y) * w * 4], w * 4u);
        EXPECT_NE(expected.size(), FirstDifference(expected, flipped))
            << "the frame is upside down";
    }
    EXPECT_EQ(S_OK, source->Shutdown());
}

// Paused for two seconds and started again: the presentation clock stood
// still meanwhile, and so do the sample times.
TEST_F(Session, AfterAPauseTheSamplesKeepToThePresentationClock) {
    ASSERT_EQ(S_OK, CreateSource(&source));
    grabber = GrabberCallback::Make();
    Com<IMFMediaSession> session;
    Com<IMFActivate> sink;
    // Taken as they come, so that a sample ahead of the clock shows.
    BuildSession(source.Get(), MFVideoFormat_RGB24, grabber.Get(), true, &w, &h, &session, &sink);
    ASSERT_FALSE(HasFatalFailure());
    Com<IMFClock> clock;
    ASSERT_EQ(S_OK, session->GetClock(clock.Out()));
    {
        std::lock_guard<std::mutex> g(grabber->lock);
        ASSERT_EQ(S_OK, clock->QueryInterface(IID_IMFPresentationClock, grabber->clock.OutVoid()));
    }
    Com<EventReader> events = EventReader::Make();
    auto samples = [&] {
        std::lock_guard<std::mutex> g(grabber->lock);
        return grabber->times.size();
    };
    auto awaitSamples = [&](size_t count) {
        for (int i = 0; i < 2000 && samples() < count; ++i) Sleep(5);
        return samples() >= count;
    };
    ASSERT_EQ(S_OK, StartSession(events.Get(), session.Get()));
    ASSERT_TRUE(awaitSamples(10));
    ASSERT_EQ(S_OK, session->Pause());
    ASSERT_EQ(S_OK, AwaitSessionEvent(events.Get(), session.Get(), MESessionPaused));
    Sleep(2000);  // the pause is what is tested
    const size_t before = samples();
    ASSERT_EQ(S_OK, StartSession(events.Get(), session.Get()));
    ASSERT_TRUE(awaitSamples(before + 5));
    {
        std::lock_guard<std::mutex> g(grabber->lock);
        // The first sample taken after the restart.
        const size_t first = before;
        const LONGLONG ahead = grabber->times[first] - grabber->clockTimes[first];
        std::printf("first sample after the restart: %lld ms from the presentation clock\n",
                    static_cast<long long>(ahead / 10000));
        EXPECT_LT(ahead, 3000000) << "ahead of the clock";
        EXPECT_GT(ahead, -3000000) << "behind the clock";
        grabber->clock.Reset();
    }
    EndSession(events.Get(), session.Get(), sink.Get());
    EXPECT_EQ(S_OK, source->Shutdown());
}

// ---- frame rates through the source reader -----------------------------------------------------

using Rates = ComApartment;

struct Timed {
    LONGLONG time = 0;
    LONGLONG duration = 0;
    LONGLONG arrival = 0;
};

// Reads samples for `span` (100-ns units) of the wall clock.
std::vector<Timed> ReadFor(IMFSourceReader* reader, LONGLONG span) {
    std::vector<Timed> out;
    const LONGLONG begin = qztest::Now100ns();
    while (qztest::Now100ns() - begin < span) {
        Timed t;
        Com<IMFSample> sample = Read(reader, nullptr, &t.time);
        if (!sample) break;
        t.arrival = qztest::Now100ns();
        sample->GetSampleDuration(&t.duration);
        out.push_back(t);
    }
    return out;
}

// At the emulated rate (60 or 10 frames per second): over ten seconds the
// sample times advance with the wall clock, and the durations are the
// frames' spacing.
TEST_F(Rates, SampleTimesKeepPaceWithTheWallClock) {
    const char* rate = getenv("QZ_EMULATED_FPS");
    const LONGLONG fps = rate ? atoi(rate) : 30;
    ASSERT_GT(fps, 0);
    // The default type's 30 per second thins a faster camera.
    const LONGLONG interval = 10000000 / (fps < 30 ? fps : 30);
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    auto reader = ReaderOf(source.Get());
    ASSERT_TRUE(reader);
    const std::vector<Timed> read = ReadFor(reader.Get(), 100000000);
    ASSERT_GE(read.size(), 20u);
    const Timed& first = read.front();
    LONGLONG worst = 0;
    for (const Timed& t : read) {
        const LONGLONG drift = (t.time - first.time) - (t.arrival - first.arrival);
        if ((drift < 0 ? -drift : drift) > (worst < 0 ? -worst : worst)) worst = drift;
    }
    std::printf("%zu samples, sample times off the wall clock by at most %lld ms\n", read.size(),
                static_cast<long long>(worst / 10000));
    EXPECT_LE(worst < 0 ? -worst : worst, interval + 500000);
    const LONGLONG spacing =
        (read.back().time - first.time) / static_cast<LONGLONG>(read.size() - 1);
    EXPECT_TRUE(NearInterval(spacing, interval)) << spacing;
    for (size_t i = 2; i < read.size(); ++i)
        EXPECT_TRUE(NearInterval(read[i].duration, spacing)) << i << " " << read[i].duration;
    reader.Reset();
}

// 15 frames per second on the largest size: the type is accepted, and the
// samples come at that rate by their times and by the wall clock.
TEST_F(Rates, FifteenPerSecondOnTheLargestSize) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    auto reader = ReaderOf(source.Get());
    ASSERT_TRUE(reader);
    Com<IMFMediaType> largest;
    UINT64 largestArea = 0;
    for (const Com<IMFMediaType>& t : NativeTypes(reader.Get())) {
        UINT32 w = 0, h = 0;
        MFGetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, &w, &h);
        if (static_cast<UINT64>(w) * h > largestArea) {
            largestArea = static_cast<UINT64>(w) * h;
            largest = t;
        }
    }
    ASSERT_TRUE(largest);
    // The host's own copy of a native type with the rate it wants.
    Com<IMFMediaType> wanted;
    ASSERT_EQ(S_OK, MFCreateMediaType(wanted.Out()));
    ASSERT_EQ(S_OK, largest->CopyAllItems(wanted.Get()));
    ASSERT_EQ(S_OK, MFSetAttributeRatio(wanted.Get(), MF_MT_FRAME_RATE, 15, 1));
    ASSERT_EQ(S_OK, reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                wanted.Get()));
    // Frames on their way at the old rate are read past.
    ASSERT_FALSE(ReadFor(reader.Get(), 5000000).empty());
    const std::vector<Timed> read = ReadFor(reader.Get(), 50000000);
    ASSERT_GE(read.size(), 10u);
    const double bySampleTimes = static_cast<double>(read.size() - 1) * 1e7 /
                                 static_cast<double>(read.back().time - read.front().time);
    const double byWallClock = static_cast<double>(read.size() - 1) * 1e7 /
                               static_cast<double>(read.back().arrival - read.front().arrival);
    std::printf("15 fps asked: %.2f by sample times, %.2f by the wall clock\n", bySampleTimes,
                byWallClock);
    EXPECT_NEAR(15.0, bySampleTimes, 1.5);
    EXPECT_NEAR(15.0, byWallClock, 1.5);
    // The camera keeps its frame size for the next program: the first one back.
    const std::vector<Com<IMFMediaType>> types = NativeTypes(reader.Get());
    ASSERT_FALSE(types.empty());
    ASSERT_EQ(S_OK, reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                types[0].Get()));
    EXPECT_TRUE(Read(reader.Get()));
    reader.Reset();
}

// A preset, then type 0, then the preset again: each is set, and the frames
// have each type's size.
TEST_F(SourceReader, APresetThenTypeZeroThenThePresetAgain) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    auto reader = ReaderOf(source.Get());
    ASSERT_TRUE(reader);
    const std::vector<Com<IMFMediaType>> types = NativeTypes(reader.Get());
    ASSERT_FALSE(types.empty());
    const Com<IMFMediaType>& zero = types[0];
    UINT32 w0 = 0, h0 = 0, w = 0, h = 0;
    MFGetAttributeSize(zero.Get(), MF_MT_FRAME_SIZE, &w0, &h0);
    Com<IMFMediaType> other = OfAnotherSize(types, w0, h0, &w, &h);
    if (!other) GTEST_SKIP() << "one preset only";
    const struct {
        IMFMediaType* type;
        UINT32 width, height;
    } steps[] = {{other.Get(), w, h},
                 {zero.Get(), w0, h0},
                 {other.Get(), w, h},
                 // The camera keeps its frame size for the next program.
                 {types[0].Get(), w0, h0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.width) + "x" + std::to_string(step.height));
        ASSERT_EQ(S_OK, reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                    step.type));
        UINT32 expected = 0;
        ASSERT_EQ(S_OK, step.type->GetUINT32(MF_MT_SAMPLE_SIZE, &expected));
        // Frames already on their way may be of the size before.
        size_t bytes = 0;
        int reads = 0;
        for (; reads < 8 && bytes != expected; ++reads) {
            Com<IMFSample> sample = Read(reader.Get());
            ASSERT_TRUE(sample) << reads;
            std::vector<u8> frame = BytesOf(sample.Get());
            bytes = frame.size();
            if (bytes == expected) {
                EXPECT_TRUE(Varied(frame));
            }
        }
        EXPECT_EQ(expected, bytes);
        // The new size comes at once; then it stays.
        for (int i = 0; i < 3; ++i) {
            Com<IMFSample> sample = Read(reader.Get());
            ASSERT_TRUE(sample) << i;
            EXPECT_EQ(expected, BytesOf(sample.Get()).size());
        }
    }
    reader.Reset();
}

// A Stop racing a request that restarts the threads for another frame size:
// once both returned, no capture thread of the module runs.
TEST_F(SourceAlone, AStopRacingASampleRequestLeavesNoThreadRunning) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    HMODULE module = GetModuleHandleW(qztest::ModulePath().c_str());
    ASSERT_TRUE(module);
    const int idle = qztest::ThreadsStartedIn(module);
    Started s;
    StartSource(source.Get(), &s);
    auto handler = HandlerOf(s.descriptor.Get());
    ASSERT_TRUE(handler);
    DWORD count = 0;
    ASSERT_EQ(S_OK, handler->GetMediaTypeCount(&count));
    Com<IMFMediaType> first, other;
    ASSERT_EQ(S_OK, handler->GetMediaTypeByIndex(0, first.Out()));
    UINT32 w0 = 0, h0 = 0;
    MFGetAttributeSize(first.Get(), MF_MT_FRAME_SIZE, &w0, &h0);
    for (DWORD i = 1; i < count && !other; ++i) {
        Com<IMFMediaType> t;
        ASSERT_EQ(S_OK, handler->GetMediaTypeByIndex(i, t.Out()));
        UINT32 w = 0, h = 0;
        MFGetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, &w, &h);
        if (w != w0 || h != h0) other = t;
    }
    if (!other) GTEST_SKIP() << "one preset only";
    PROPVARIANT start;
    PropVariantInit(&start);
    for (int round = 0; round < 12; ++round) {
        // Another size: the next request restarts the threads.
        ASSERT_EQ(S_OK, handler->SetCurrentMediaType(round % 2 ? first.Get() : other.Get()));
        std::thread request([&] { s.stream->RequestSample(nullptr); });
        ASSERT_EQ(S_OK, source->Stop());
        request.join();
        EXPECT_EQ(idle, qztest::ThreadsStartedIn(module)) << "round " << round;
        ASSERT_EQ(S_OK, source->Start(s.descriptor.Get(), nullptr, &start));
    }
    ASSERT_EQ(S_OK, source->Shutdown());
}

// ---- the camera unplugged (QZ_EMULATED_UNPLUG "frames:ms,frames:ms") ----------------------------

using DeviceLoss = ComApartment;

// The source and the stream report the lost camera with MEError within two
// seconds, the stream ends, requests fail; the camera back, a new source
// streams.
TEST_F(DeviceLoss, TheSourceReportsTheLostCameraAndANewOneStreamsOnceItIsBack) {
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    Started s;
    StartSource(source.Get(), &s);
    LONGLONG lastSample = qztest::Now100ns();
    HRESULT status = S_OK;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(S_OK, s.stream->RequestSample(nullptr)) << i;
        Com<IMFMediaEvent> event;
        const MediaEventType type = NextType(s.streamEvents.Get(), s.stream.Get(), &event);
        if (type == MEMediaSample) {
            lastSample = qztest::Now100ns();
            continue;
        }
        ASSERT_EQ(MEError, type);
        event->GetStatus(&status);
        break;
    }
    const LONGLONG told = qztest::Now100ns() - lastSample;
    EXPECT_EQ(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, status);
    EXPECT_LT(told, 20000000 + kInterval) << "ms: " << told / 10000;
    // The end of the stream follows, and the source's own error.
    EXPECT_EQ(MEEndOfStream, NextType(s.streamEvents.Get(), s.stream.Get()));
    Com<IMFMediaEvent> event;
    EXPECT_EQ(MEError, NextType(s.sourceEvents.Get(), source.Get(), &event));
    status = S_OK;
    if (event) event->GetStatus(&status);
    EXPECT_EQ(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, status);
    EXPECT_EQ(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, s.stream->RequestSample(nullptr));
    ASSERT_EQ(S_OK, source->Shutdown());
    source.Reset();
    // Back after its time away: a new activation opens it.
    HRESULT made = E_FAIL;
    for (int i = 0; i < 100 && FAILED(made); ++i) {
        made = CreateSource(&source);
        if (FAILED(made)) Sleep(100);
    }
    ASSERT_EQ(S_OK, made);
    Started again;
    StartSource(source.Get(), &again);
    EXPECT_TRUE(NextSample(&again));
    ASSERT_EQ(S_OK, source->Shutdown());
}

// A reader waiting for a sample when the camera goes is let go within two
// seconds, with the error or the end of the stream.
TEST_F(DeviceLoss, APendingReadEndsWithoutAHang) {
    Com<IMFMediaSource> source;
    HRESULT made = E_FAIL;
    // The camera may still be away from the test before.
    for (int i = 0; i < 100 && FAILED(made); ++i) {
        made = CreateSource(&source);
        if (FAILED(made)) Sleep(100);
    }
    ASSERT_EQ(S_OK, made);
    auto reader = ReaderOf(source.Get());
    ASSERT_TRUE(reader);
    LONGLONG lastSample = qztest::Now100ns();
    DWORD flags = 0;
    HRESULT hr = S_OK;
    for (int i = 0; i < 1000; ++i) {
        Com<IMFSample> sample;
        DWORD index = 0;
        LONGLONG time = 0;
        flags = 0;
        hr = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &index, &flags, &time,
                                sample.Out());
        if (FAILED(hr) || (flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM)))
            break;
        if (sample) lastSample = qztest::Now100ns();
    }
    const LONGLONG told = qztest::Now100ns() - lastSample;
    EXPECT_TRUE(FAILED(hr) || (flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM)))
        << "the camera was never lost";
    EXPECT_LT(told, 20000000 + kInterval) << "ms: " << told / 10000;
    reader.Reset();
}

// ---- the formats apps ask for ------------------------------------------------------------

using Formats = ComApartment;

// BT.601 in limited range, exactly, from 8-bit blue, green and red.
double LumaOf(double b, double g, double r) {
    return 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
}
double BlueDiffOf(double b, double g, double r) {
    return 128 + (-37.797 * r - 74.203 * g + 112 * b) / 255;
}
double RedDiffOf(double b, double g, double r) {
    return 128 + (112 * r - 93.786 * g - 18.214 * b) / 255;
}

// The first place where a frame in `subtype` is not the oracle's RGB24 frame
// (top-down rows) converted to it: RGB32 and grey exactly, YUV within one
// level of the exact BT.601 values (chroma of the mean of the pixels it
// covers), as the conversion rounds. Empty when they agree.
std::string CompareWithOracle(const GUID& subtype, const std::vector<u8>& got,
                              const std::vector<u8>& rgb, UINT32 w, UINT32 h) {
    const size_t stride = RowBytes(w);
    auto px = [&](UINT32 x, UINT32 y, int c) {
        return static_cast<double>(rgb[y * stride + x * 3 + c]);
    };
    auto off = [](double expected, u8 value) { return std::abs(expected - value) > 1.0; };
    char where[96];
    if (subtype == MFVideoFormat_RGB24) {
        if (got.size() != rgb.size()) return "size " + std::to_string(got.size());
        const size_t first = FirstDifference(rgb, got);
        return first == rgb.size() ? std::string() : "byte " + std::to_string(first);
    }
    if (subtype == MFVideoFormat_RGB32 || subtype == MFVideoFormat_L8) {
        const size_t bytes = subtype == MFVideoFormat_L8 ? 1 : 4;
        if (got.size() != static_cast<size_t>(w) * h * bytes)
            return "size " + std::to_string(got.size());
        for (UINT32 y = 0; y < h; ++y)
            for (UINT32 x = 0; x < w; ++x)
                for (size_t c = 0; c < (bytes == 1 ? 1 : 3); ++c)
                    if (got[(static_cast<size_t>(y) * w + x) * bytes + c] !=
                        rgb[y * stride + x * 3 + c]) {
                        std::snprintf(where, sizeof where, "pixel %u,%u byte %zu", x, y, c);
                        return where;
                    }
        return std::string();
    }
    const bool nv12 = subtype == MFVideoFormat_NV12;
    const size_t expected =
        nv12 ? static_cast<size_t>(w) * h + static_cast<size_t>(w) * ((h + 1) / 2)
             : static_cast<size_t>(w) * 2 * h;
    if (got.size() != expected) return "size " + std::to_string(got.size());
    for (UINT32 y = 0; y < h; ++y)
        for (UINT32 x = 0; x < w; ++x) {
            const double luma = LumaOf(px(x, y, 0), px(x, y, 1), px(x, y, 2));
            const u8 value = nv12 ? got[static_cast<size_t>(y) * w + x]
                                  : got[static_cast<size_t>(y) * w * 2 + x * 2];
            if (off(luma, value)) {
                std::snprintf(where, sizeof where, "luma %u,%u: %u for %.2f", x, y, value, luma);
                return where;
            }
        }
    // Chroma: 2 x 2 pixels in NV12, 2 x 1 in YUY2, the mean of their exact values.
    const UINT32 rows = nv12 ? 2 : 1;
    for (UINT32 y = 0; y < h; y += rows)
        for (UINT32 x = 0; x < w; x += 2) {
            double u = 0, v = 0, n = 0;
            for (UINT32 dy = 0; dy < rows && y + dy < h; ++dy)
                for (UINT32 dx = 0; dx < 2 && x + dx < w; ++dx) {
                    u += BlueDiffOf(px(x + dx, y + dy, 0), px(x + dx, y + dy, 1),
                                    px(x + dx, y + dy, 2));
                    v += RedDiffOf(px(x + dx, y + dy, 0), px(x + dx, y + dy, 1),
                                   px(x + dx, y + dy, 2));
                    ++n;
                }
            const size_t at = nv12 ? static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * w + x
                                   : static_cast<size_t>(y) * w * 2 + x * 2 + 1;
            const u8 gotU = got[at], gotV = got[at + (nv12 ? 1 : 2)];
            if (off(u / n, gotU) || off(v / n, gotV)) {
                std::snprintf(where, sizeof where, "chroma %u,%u: %u %u for %.2f %.2f", x, y, gotU,
                              gotV, u / n, v / n);
                return where;
            }
        }
    return std::string();
}

// NV12, YUY2, RGB32 and RGB24 (and grey on a monochrome camera), each at
// the camera's size, against the oracle's frame.
TEST_F(Formats, EachFormatIsTheOraclesFrameConverted) {
    Oracle oracle;
    ASSERT_TRUE(oracle.Device());
    Com<IMFMediaSource> source;
    ASSERT_EQ(S_OK, CreateSource(&source));
    oracle.Match(source.Get());
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<u8> rgb = oracle.TopDownFrame();
    ASSERT_TRUE(Varied(rgb));
    auto reader = ReaderOf(source.Get());
    ASSERT_TRUE(reader);
    Com<IMFMediaType> current;
    ASSERT_EQ(S_OK,
              reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, current.Out()));
    UINT32 w = 0, h = 0;
    MFGetAttributeSize(current.Get(), MF_MT_FRAME_SIZE, &w, &h);
    const std::vector<Com<IMFMediaType>> types = NativeTypes(reader.Get());
    // YUY2 before NV12: Wine 8's source reader keeps to itself an NV12 type
    // asked for while the source's type is RGB24.
    std::vector<GUID> subtypes = {MFVideoFormat_YUY2, MFVideoFormat_NV12, MFVideoFormat_RGB32,
                                  MFVideoFormat_RGB24};
    if (oracle.Mono()) subtypes.push_back(MFVideoFormat_L8);
    // In this order, NV12 first.
    GUID first = GUID_NULL;
    ASSERT_FALSE(types.empty());
    types[0]->GetGUID(MF_MT_SUBTYPE, &first);
    EXPECT_EQ(MFVideoFormat_NV12, first);
    for (const GUID& subtype : subtypes) {
        Com<IMFMediaType> wanted;
        for (const Com<IMFMediaType>& t : types) {
            GUID g = GUID_NULL;
            UINT32 tw = 0, th = 0, num = 0, den = 0;
            t->GetGUID(MF_MT_SUBTYPE, &g);
            MFGetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, &tw, &th);
            MFGetAttributeRatio(t.Get(), MF_MT_FRAME_RATE, &num, &den);
            if (g == subtype && tw == w && th == h && num == 30 && den == 1) {
                wanted = t;
                break;
            }
        }
        ASSERT_TRUE(wanted) << "no type of that subtype at " << w << "x" << h;
        const bool yuv = subtype == MFVideoFormat_NV12 || subtype == MFVideoFormat_YUY2;
        UINT32 matrix = 0, range = 0;
        EXPECT_EQ(yuv, SUCCEEDED(wanted->GetUINT32(MF_MT_YUV_MATRIX, &matrix)));
        EXPECT_EQ(yuv, SUCCEEDED(wanted->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &range)));
        if (yuv) {
            EXPECT_EQ(static_cast<UINT32>(MFVideoTransferMatrix_BT601), matrix);
            EXPECT_EQ(static_cast<UINT32>(MFNominalRange_16_235), range);
        }
        ASSERT_EQ(S_OK, reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                    wanted.Get()));
        UINT32 size = 0;
        ASSERT_EQ(S_OK, wanted->GetUINT32(MF_MT_SAMPLE_SIZE, &size));
        // Frames already on their way may be of the format before.
        std::vector<u8> got;
        for (int i = 0, matching = 0; i < 10 && matching < 2; ++i) {
            Com<IMFSample> sample = Read(reader.Get());
            ASSERT_TRUE(sample) << i;
            got = BytesOf(sample.Get());
            if (got.size() == size) ++matching;
        }
        const std::string mismatch = CompareWithOracle(subtype, got, rgb, w, h);
        EXPECT_EQ("", mismatch) << "subtype " << subtype.Data1;
    }
    // The camera keeps its type for the next program: RGB24 back.
    ASSERT_EQ(S_OK, reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                current.Get()));
    EXPECT_TRUE(Read(reader.Get()));
    reader.Reset();
}

}  // namespace

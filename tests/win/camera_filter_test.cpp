// The capture filter of the built module in real graphs of Wine's DirectShow
// runtime, found the way hosts find it: through the system device enumerator.
// Which cameras are attached is the run's choice (QZ_EMULATED_CAMERAS in an
// emulator build); each ctest entry selects the suites that fit.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <ks.h>
#include <ksmedia.h>
#include <qedit.h>
#include <uuids.h>

#include "interfaces/qz_camera_interfaces.h"
#include "win_test_support.h"

EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

using qztest::Com;
using qztest::FindPinByDirection;
using qztest::GrabberCounter;
using qztest::QueryAs;

namespace {

constexpr DWORD kWaitMs = 30000;
// Frame intervals in 100 ns: the nominal one of every offered type (30 frames
// per second) and the slowest a host may ask for.
constexpr REFERENCE_TIME kSecond = 10000000;
constexpr REFERENCE_TIME kNominal = kSecond / 30;
constexpr REFERENCE_TIME kClockTick = 10000;

// Set in the environment of this program started again as a second process
// of a test: the cameras' formats the first process saw.
constexpr wchar_t kSecondProcess[] = L"QZ_TEST_SECOND_PROCESS";

bool IsSecondProcess() { return GetEnvironmentVariableW(kSecondProcess, nullptr, 0) > 0; }

// Registers the module for the whole program and removes it at the end
// (the first process's registration serves a second one).
class RegisteredModule : public ::testing::Environment {
  public:
    void SetUp() override {
        if (IsSecondProcess()) return;
        ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
    }
    void TearDown() override {
        if (IsSecondProcess()) return;
        EXPECT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true));
    }
};
const auto* g_registered = ::testing::AddGlobalTestEnvironment(new RegisteredModule);

const VIDEOINFOHEADER* Vih(const AM_MEDIA_TYPE* mt) {
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
}

// Waits until a sink has at least n samples.
bool SinkHasSamples(qztest::TestSink* sink, size_t n) {
    DWORD start = GetTickCount();
    while (sink->Pin()->RecordCount() < n) {
        if (GetTickCount() - start > kWaitMs) return false;
        qztest::WaitSignalled(sink->Pin()->sampleEvent, 1000);
    }
    return true;
}

class FilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_NO_FATAL_FAILURE(qztest::BindCameraFilter(&filter_, &pin_));
        ASSERT_NO_FATAL_FAILURE(qztest::GraphWith(filter_.Get(), L"QZ USB Camera", &graph_));
        control_ = QueryAs<IMediaControl>(graph_.Get(), IID_IMediaControl);
        config_ = QueryAs<IAMStreamConfig>(pin_.Get(), IID_IAMStreamConfig);
        ASSERT_TRUE(control_ && config_);
    }

    void TearDown() override {
        if (control_) control_->Stop();
        if (sink_) sink_->Pin()->ReleaseHeld();
        control_.Reset();
        config_.Reset();
        pin_.Reset();
        sinkFilter_.Reset();
        sink_ = nullptr;
        graph_.Reset();
        // The graph let go of everything: ours is the last reference.
        if (filter_) {
            EXPECT_EQ(0u, filter_.Detach()->Release());
        }
        CoUninitialize();
    }

    // Connects the pin straight to a recording sink, with the given type or
    // with the pin's own.
    void ConnectSink(qztest::TestSinkPin::Mode mode = qztest::TestSinkPin::Mode::AnyRgb24,
                     const AM_MEDIA_TYPE* type = nullptr, const GUID& subtype = GUID_NULL) {
        qztest::SinkConnection how;
        how.mode = mode;
        how.subtype = subtype;
        how.type = type;
        qztest::ConnectTestSink(graph_.Get(), pin_.Get(), how, &sink_, &sinkFilter_);
    }

    // Stops the graph and takes the sink out of it.
    void DropSink() {
        RemoveAllButFilter();
        sinkFilter_.Reset();
        sink_ = nullptr;
    }

    // Waits until the sink has at least n samples.
    bool WaitForSamples(size_t n) { return SinkHasSamples(sink_, n); }

    // Runs the graph and forgets the samples delivered before it ran, so
    // that those recorded from here on carry stream times; the first of them
    // may have been on its way before and is for the caller to skip.
    void RunSettled() {
        HRESULT hr = control_->Run();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        DWORD start = GetTickCount();
        FILTER_STATE state = State_Stopped;
        while (filter_->GetState(0, &state) != S_OK || state != State_Running) {
            ASSERT_LT(GetTickCount() - start, kWaitMs) << "the filter does not run";
            qztest::WaitSignalled(sink_->Pin()->sampleEvent, 100);
        }
        ClearRecords();
    }

    // The frame interval of the pin's connection.
    REFERENCE_TIME ConnectionInterval() {
        AM_MEDIA_TYPE connected = {};
        EXPECT_EQ(S_OK, pin_->ConnectionMediaType(&connected));
        REFERENCE_TIME interval = connected.pbFormat ? Vih(&connected)->AvgTimePerFrame : -1;
        FreeMediaType(connected);
        return interval;
    }

    // Stamps of running samples from `first` on: each stop is its start plus
    // the connection's interval; the starts rise, by that interval on the
    // whole (within 10 %: a loaded machine may lose a camera frame now and
    // then); no sample is stamped later than it arrived (the sink's reading
    // of the graph clock, which ticks by the millisecond, may fall short by
    // one tick).
    void ExpectRunningStamps(const std::vector<qztest::SampleRecord>& records, size_t first,
                             REFERENCE_TIME interval) {
        ASSERT_GT(records.size(), first + 1);
        for (size_t k = first; k < records.size(); ++k) {
            const auto& r = records[k];
            EXPECT_EQ(S_OK, r.timeResult) << k;
            EXPECT_TRUE(r.syncPoint) << k;
            EXPECT_EQ(r.start + interval, r.stop) << k;
            if (r.timedArrival) {
                EXPECT_LE(r.start, r.received + kClockTick) << k;
            }
            if (k > first) {
                EXPECT_GT(r.start, records[k - 1].start) << k;
            }
        }
        const double mean = static_cast<double>(records.back().start - records[first].start) /
                            static_cast<double>(records.size() - first - 1);
        EXPECT_NEAR(static_cast<double>(interval), mean, static_cast<double>(interval) * 0.1);
    }

    std::vector<qztest::SampleRecord> Records() {
        CAutoLock lock(&sink_->Pin()->recordLock);
        return sink_->Pin()->records;
    }

    void ClearRecords() {
        CAutoLock lock(&sink_->Pin()->recordLock);
        sink_->Pin()->records.clear();
    }

    CMediaType Current() {
        AM_MEDIA_TYPE* mt = nullptr;
        EXPECT_EQ(S_OK, config_->GetFormat(&mt));
        CMediaType copy;
        if (mt) {
            copy.Set(*mt);
            DeleteMediaType(mt);
        }
        return copy;
    }

    // RenderStream with a SampleGrabber and a NullRenderer, as hosts build it.
    void RenderToGrabber(GrabberCounter* counter, const GUID* category = &PIN_CATEGORY_CAPTURE) {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, grabber_.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, renderer_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(grabber_.Get(), L"grabber"));
        ASSERT_EQ(S_OK, graph_->AddFilter(renderer_.Get(), L"renderer"));
        auto sg = QueryAs<ISampleGrabber>(grabber_.Get(), IID_ISampleGrabber);
        AM_MEDIA_TYPE want = {};
        want.majortype = MEDIATYPE_Video;
        want.subtype = MEDIASUBTYPE_RGB24;
        ASSERT_EQ(S_OK, sg->SetMediaType(&want));
        ASSERT_EQ(S_OK, sg->SetCallback(counter, 0));
        Com<ICaptureGraphBuilder2> builder;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_ICaptureGraphBuilder2, builder.OutVoid()));
        ASSERT_EQ(S_OK, builder->SetFiltergraph(graph_.Get()));
        HRESULT hr = builder->RenderStream(category, &MEDIATYPE_Video, filter_.Get(),
                                           grabber_.Get(), renderer_.Get());
        ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    }

    // The pin straight into a SampleGrabber and on into a NullRenderer (no
    // Smart Tee: Wine's stops passing samples on once its input has been
    // reconnected).
    void ConnectToGrabber(GrabberCounter* counter) {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, grabber_.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, renderer_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(grabber_.Get(), L"grabber"));
        ASSERT_EQ(S_OK, graph_->AddFilter(renderer_.Get(), L"renderer"));
        auto sg = QueryAs<ISampleGrabber>(grabber_.Get(), IID_ISampleGrabber);
        ASSERT_EQ(S_OK, sg->SetCallback(counter, 0));
        auto grabberIn = FindPinByDirection(grabber_.Get(), PINDIR_INPUT);
        auto grabberOut = FindPinByDirection(grabber_.Get(), PINDIR_OUTPUT);
        auto rendererIn = FindPinByDirection(renderer_.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, graph_->ConnectDirect(pin_.Get(), grabberIn.Get(), nullptr));
        ASSERT_EQ(S_OK, graph_->ConnectDirect(grabberOut.Get(), rendererIn.Get(), nullptr));
    }

    void RemoveAllButFilter() {
        if (control_) control_->Stop();
        for (const auto& each : qztest::FiltersOf(graph_.Get()))
            if (each.Get() != filter_.Get()) graph_->RemoveFilter(each.Get());
    }

    Com<IBaseFilter> filter_;
    Com<IPin> pin_;
    Com<IGraphBuilder> graph_;
    Com<IMediaControl> control_;
    Com<IAMStreamConfig> config_;
    // Declared before the grabber: the grabber holds it until it goes.
    GrabberCounter counter_;
    Com<IBaseFilter> grabber_, renderer_;
    qztest::TestSink* sink_ = nullptr;
    Com<IBaseFilter> sinkFilter_;
};

// ---- with no camera -------------------------------------------------------------

using NoCamera = FilterTest;

TEST_F(NoCamera, PinLookupAndPages) {
    Com<IEnumPins> pins;
    ASSERT_EQ(S_OK, filter_->EnumPins(pins.Out()));
    IPin* all[2] = {};
    ULONG n = 0;
    EXPECT_EQ(S_FALSE, pins->Next(2, all, &n));
    ASSERT_EQ(1u, n);
    all[0]->Release();

    struct {
        const wchar_t* id;
        HRESULT expected;
    } ids[] = {{L"1", S_OK},
               {L"Capture", S_OK},
               {L" 1", S_OK},
               {L"0", VFW_E_NOT_FOUND},
               {L"2", VFW_E_NOT_FOUND},
               {L"", VFW_E_NOT_FOUND},
               {L"Output", VFW_E_NOT_FOUND}};
    for (const auto& c : ids) {
        Com<IPin> found;
        EXPECT_EQ(c.expected, filter_->FindPin(c.id, found.Out())) << c.id;
        EXPECT_EQ(c.expected == S_OK ? pin_.Get() : nullptr, found.Get()) << c.id;
    }
    EXPECT_EQ(E_POINTER, filter_->FindPin(L"1", nullptr));
    // What QueryId hands out finds the pin again.
    LPWSTR id = nullptr;
    ASSERT_EQ(S_OK, pin_->QueryId(&id));
    EXPECT_STREQ(L"Capture", id);
    Com<IPin> again;
    EXPECT_EQ(S_OK, filter_->FindPin(id, again.Out()));
    EXPECT_EQ(pin_.Get(), again.Get());
    CoTaskMemFree(id);

    auto pages = QueryAs<ISpecifyPropertyPages>(filter_.Get(), IID_ISpecifyPropertyPages);
    ASSERT_TRUE(pages);
    CAUUID list = {};
    ASSERT_EQ(S_OK, pages->GetPages(&list));
    ASSERT_EQ(3u, list.cElems);
    const GUID imagePage = {
        0xc3dccbe7, 0x85ae, 0x47e5, {0xb0, 0xc8, 0x82, 0x92, 0x2b, 0x15, 0x78, 0x41}};
    const GUID exposurePage = {
        0x9e23c4da, 0xc740, 0x4ae3, {0xa4, 0x0e, 0xae, 0x56, 0x9e, 0x7c, 0x34, 0x92}};
    const GUID outputPage = {
        0x483786e4, 0xd492, 0x4bb1, {0x9f, 0xdd, 0xe3, 0x19, 0x41, 0xa9, 0xd9, 0xb1}};
    EXPECT_TRUE(IsEqualGUID(imagePage, list.pElems[0]));
    EXPECT_TRUE(IsEqualGUID(exposurePage, list.pElems[1]));
    EXPECT_TRUE(IsEqualGUID(outputPage, list.pElems[2]));
    CoTaskMemFree(list.pElems);
    EXPECT_EQ(E_POINTER, pages->GetPages(nullptr));

    auto pinPages = QueryAs<ISpecifyPropertyPages>(pin_.Get(), IID_ISpecifyPropertyPages);
    ASSERT_TRUE(pinPages);
    ASSERT_EQ(S_OK, pinPages->GetPages(&list));
    ASSERT_EQ(2u, list.cElems);
    const GUID devicePage = {
        0xf1a855b4, 0x26c0, 0x4797, {0xbf, 0x2b, 0xd0, 0xe5, 0x40, 0x44, 0x35, 0x41}};
    const GUID roiPage = {
        0x202b9c7a, 0xe77a, 0x401b, {0xb7, 0x2f, 0xe3, 0x22, 0x47, 0x94, 0x4c, 0x36}};
    EXPECT_TRUE(IsEqualGUID(devicePage, list.pElems[0]));
    EXPECT_TRUE(IsEqualGUID(roiPage, list.pElems[1]));
    CoTaskMemFree(list.pElems);

    // The filter's capability interface reaches the pin's camera and is
    // counted on the filter.
    auto fromFilter = QueryAs<ICapabilityFunction>(filter_.Get(), IID_ICapabilityFunction);
    auto fromPin = QueryAs<ICapabilityFunction>(pin_.Get(), IID_ICapabilityFunction);
    ASSERT_TRUE(fromFilter && fromPin);
    BOOL viaFilter = 7, viaPin = 7;
    EXPECT_EQ(fromPin->IsMonochrome(&viaPin), fromFilter->IsMonochrome(&viaFilter));
    EXPECT_EQ(viaPin, viaFilter);
    ULONG before = filter_->AddRef();
    filter_->Release();
    fromFilter.Reset();
    ULONG after = filter_->AddRef();
    filter_->Release();
    EXPECT_EQ(before - 1, after);

    EXPECT_EQ(E_NOTIMPL, filter_->QueryVendorInfo(nullptr));
    auto quality = QueryAs<IQualityControl>(pin_.Get(), IID_IQualityControl);
    ASSERT_TRUE(quality);
    Quality q = {};
    EXPECT_EQ(E_NOTIMPL, quality->Notify(filter_.Get(), q));
    FILTER_STATE state;
    EXPECT_EQ(S_OK, filter_->GetState(0, &state));
    EXPECT_EQ(State_Stopped, state);
}

// Every interface of an object leads to every other one of that object and
// to the same IUnknown, and to no interface of the other object.
TEST_F(NoCamera, ComIdentityOfTheFilterAndThePin) {
    struct Iid {
        const IID* iid;
        const char* name;
    };
    const Iid filterIids[] = {
        {&IID_IUnknown, "IUnknown"},
        {&IID_IBaseFilter, "IBaseFilter"},
        {&IID_IMediaFilter, "IMediaFilter"},
        {&IID_IPersist, "IPersist"},
        {&IID_IAMovieSetup, "IAMovieSetup"},
        {&IID_ISpecifyPropertyPages, "ISpecifyPropertyPages"},
        {&IID_ICapabilityFunction, "ICapabilityFunction"},
        {&IID_IImageProcessFunction, "IImageProcessFunction"},
        {&IID_IExposureFunction, "IExposureFunction"},
        {&IID_IOutputModeFunction, "IOutputModeFunction"},
        {&IID_IAMVideoProcAmp, "IAMVideoProcAmp"},
        {&IID_IAMCameraControl, "IAMCameraControl"},
        {&IID_IAMVideoControl, "IAMVideoControl"},
        {&IID_IAMFilterMiscFlags, "IAMFilterMiscFlags"},
    };
    const Iid pinIids[] = {
        {&IID_IUnknown, "IUnknown"},
        {&IID_IPin, "IPin"},
        {&IID_IQualityControl, "IQualityControl"},
        {&IID_IAMStreamConfig, "IAMStreamConfig"},
        {&IID_IKsPropertySet, "IKsPropertySet"},
        {&IID_IAMDroppedFrames, "IAMDroppedFrames"},
        {&IID_ISpecifyPropertyPages, "ISpecifyPropertyPages"},
        {&IID_ICapabilityFunction, "ICapabilityFunction"},
        {&IID_ICameraDeviceFunction, "ICameraDeviceFunction"},
        {&IID_ICameraResolutionFunction, "ICameraResolutionFunction"},
    };
    // IIDs only the other object answers.
    const Iid notOnFilter[] = {{&IID_IPin, "IPin"},
                               {&IID_IAMStreamConfig, "IAMStreamConfig"},
                               {&IID_ICameraDeviceFunction, "ICameraDeviceFunction"}};
    const Iid notOnPin[] = {{&IID_IBaseFilter, "IBaseFilter"},
                            {&IID_IImageProcessFunction, "IImageProcessFunction"},
                            {&IID_IOutputModeFunction, "IOutputModeFunction"}};

    auto identityOf = [](IUnknown* object) {
        Com<IUnknown> unknown;
        EXPECT_EQ(S_OK, object->QueryInterface(IID_IUnknown, unknown.OutVoid()));
        return unknown;
    };
    auto check = [&](IUnknown* object, const Iid* iids, size_t count, const Iid* foreign,
                     size_t foreignCount, const char* what) {
        Com<IUnknown> identity = identityOf(object);
        ASSERT_TRUE(identity) << what;
        for (size_t a = 0; a < count; ++a) {
            Com<IUnknown> from;
            ASSERT_EQ(S_OK, object->QueryInterface(*iids[a].iid, from.OutVoid()))
                << what << " " << iids[a].name;
            EXPECT_EQ(identity.Get(), identityOf(from.Get()).Get()) << what << " " << iids[a].name;
            for (size_t b = 0; b < count; ++b) {
                Com<IUnknown> to;
                EXPECT_EQ(S_OK, from->QueryInterface(*iids[b].iid, to.OutVoid()))
                    << what << " " << iids[a].name << " -> " << iids[b].name;
                if (!to) continue;
                // And back again.
                Com<IUnknown> back;
                EXPECT_EQ(S_OK, to->QueryInterface(*iids[a].iid, back.OutVoid()))
                    << what << " " << iids[b].name << " -> " << iids[a].name;
                EXPECT_EQ(identity.Get(), identityOf(to.Get()).Get())
                    << what << " " << iids[a].name << " -> " << iids[b].name;
            }
            for (size_t f = 0; f < foreignCount; ++f) {
                Com<IUnknown> none;
                EXPECT_EQ(E_NOINTERFACE, from->QueryInterface(*foreign[f].iid, none.OutVoid()))
                    << what << " " << iids[a].name << " -> " << foreign[f].name;
                EXPECT_FALSE(none);
            }
        }
    };
    check(filter_.Get(), filterIids, std::size(filterIids), notOnFilter, std::size(notOnFilter),
          "filter");
    check(pin_.Get(), pinIids, std::size(pinIids), notOnPin, std::size(notOnPin), "pin");
    EXPECT_NE(identityOf(filter_.Get()).Get(), identityOf(pin_.Get()).Get());

    // Each reference taken through the filter's capability interface is one
    // of the filter's.
    auto capability = QueryAs<ICapabilityFunction>(filter_.Get(), IID_ICapabilityFunction);
    ASSERT_TRUE(capability);
    // The filter's count with the capability reference in it.
    ULONG held = filter_->AddRef() - 1;
    filter_->Release();
    EXPECT_EQ(held + 1, capability->AddRef());
    EXPECT_EQ(held, capability->Release());
    Com<IBaseFilter> back;
    ASSERT_EQ(S_OK, capability->QueryInterface(IID_IBaseFilter, back.OutVoid()));
    EXPECT_EQ(filter_.Get(), back.Get());
    back.Reset();
    EXPECT_EQ(held - 1, capability.Detach()->Release());
}

TEST_F(NoCamera, OffersOneBlackFormatAndItsRgb32Twin) {
    Com<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, pin_->EnumMediaTypes(types.Out()));
    AM_MEDIA_TYPE* got[3] = {};
    ULONG n = 0;
    EXPECT_EQ(S_FALSE, types->Next(3, got, &n));
    ASSERT_EQ(2u, n);
    // The twin: the same type in 32 bits.
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB32, got[1]->subtype));
    EXPECT_EQ(800u * 600u * 4u, got[1]->lSampleSize);
    EXPECT_EQ(32, Vih(got[1])->bmiHeader.biBitCount);
    EXPECT_EQ(800u * 600u * 4u, Vih(got[1])->bmiHeader.biSizeImage);
    EXPECT_EQ(S_OK, pin_->QueryAccept(got[1]));
    DeleteMediaType(got[1]);
    const AM_MEDIA_TYPE* mt = got[0];
    EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, mt->majortype));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB24, mt->subtype));
    EXPECT_TRUE(IsEqualGUID(FORMAT_VideoInfo, mt->formattype));
    EXPECT_TRUE(mt->bFixedSizeSamples);
    EXPECT_FALSE(mt->bTemporalCompression);
    EXPECT_EQ(800u * 600u * 3u, mt->lSampleSize);
    ASSERT_EQ(88u, mt->cbFormat);
    const BITMAPINFOHEADER& bmi = Vih(mt)->bmiHeader;
    EXPECT_EQ(40u, bmi.biSize);
    EXPECT_EQ(800, bmi.biWidth);
    EXPECT_EQ(600, bmi.biHeight);
    EXPECT_EQ(1, bmi.biPlanes);
    EXPECT_EQ(24, bmi.biBitCount);
    EXPECT_EQ(static_cast<DWORD>(BI_RGB), bmi.biCompression);
    EXPECT_EQ(800u * 600u * 3u, bmi.biSizeImage);
    EXPECT_EQ(kNominal, Vih(mt)->AvgTimePerFrame);
    DeleteMediaType(got[0]);

    int count = -1, size = 0;
    EXPECT_EQ(S_OK, config_->GetNumberOfCapabilities(&count, &size));
    EXPECT_EQ(0, count);
    EXPECT_EQ(128, size);
    EXPECT_EQ(E_POINTER, config_->GetNumberOfCapabilities(nullptr, &size));
    AM_MEDIA_TYPE* caps = nullptr;
    BYTE scc[128];
    EXPECT_EQ(S_FALSE, config_->GetStreamCaps(0, &caps, scc));
    EXPECT_EQ(nullptr, caps);
    EXPECT_EQ(S_FALSE, config_->GetStreamCaps(0, nullptr, scc));

    CMediaType current = Current();
    EXPECT_EQ(800, Vih(&current)->bmiHeader.biWidth);
    EXPECT_EQ(E_POINTER, config_->GetFormat(nullptr));
    EXPECT_EQ(E_POINTER, config_->SetFormat(nullptr));
    EXPECT_EQ(S_OK, config_->SetFormat(&current));
    CMediaType other(current);
    reinterpret_cast<VIDEOINFOHEADER*>(other.Format())->bmiHeader.biWidth = 640;
    EXPECT_EQ(E_INVALIDARG, config_->SetFormat(&other));
    CMediaType sixteen(current);
    reinterpret_cast<VIDEOINFOHEADER*>(sixteen.Format())->bmiHeader.biBitCount = 16;
    EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, config_->SetFormat(&sixteen));
    CMediaType bare(&MEDIATYPE_Video);
    EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, config_->SetFormat(&bare));
    CMediaType tooFast(current);
    reinterpret_cast<VIDEOINFOHEADER*>(tooFast.Format())->AvgTimePerFrame = kNominal / 2;
    EXPECT_EQ(E_INVALIDARG, config_->SetFormat(&tooFast));
    EXPECT_TRUE(Current() == current);

    // Without a camera any complete RGB24 or RGB32 video type is accepted,
    // nothing less.
    EXPECT_EQ(S_OK, pin_->QueryAccept(&other));
    CMediaType wide(other);
    wide.SetSubtype(&MEDIASUBTYPE_RGB32);
    EXPECT_EQ(S_FALSE, pin_->QueryAccept(&wide));  // 24 bits are no RGB32
    reinterpret_cast<VIDEOINFOHEADER*>(wide.Format())->bmiHeader.biBitCount = 32;
    EXPECT_EQ(S_OK, pin_->QueryAccept(&wide));
    EXPECT_EQ(S_FALSE, pin_->QueryAccept(&sixteen));
    EXPECT_EQ(S_FALSE, pin_->QueryAccept(&bare));
    CMediaType shortBlock(current);
    shortBlock.ReallocFormatBuffer(40);
    EXPECT_EQ(S_FALSE, pin_->QueryAccept(&shortBlock));
}

TEST_F(NoCamera, PinCategoryAndFrameCounts) {
    auto ks = QueryAs<IKsPropertySet>(pin_.Get(), IID_IKsPropertySet);
    ASSERT_TRUE(ks);
    struct Case {
        const GUID* set;
        DWORD id;
        DWORD size;
        bool withData, withReturned;
        HRESULT expected;
    } cases[] = {
        {&AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 16, true, true, S_OK},
        {&AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 15, true, true, E_UNEXPECTED},
        {&AMPROPSETID_Pin, 1, 16, true, true, E_PROP_ID_UNSUPPORTED},
        {&MEDIATYPE_Video, AMPROPERTY_PIN_CATEGORY, 16, true, true, E_PROP_SET_UNSUPPORTED},
        {&AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 0, false, true, S_OK},
        {&AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 16, false, false, E_POINTER},
    };
    for (const auto& c : cases) {
        BYTE data[32] = {};
        DWORD returned = 0;
        HRESULT hr = ks->Get(*c.set, c.id, nullptr, 0, c.withData ? data : nullptr, c.size,
                             c.withReturned ? &returned : nullptr);
        EXPECT_EQ(c.expected, hr) << c.size;
        if (hr == S_OK && c.withReturned) {
            EXPECT_EQ(16u, returned);
        }
        if (hr == S_OK && c.withData) {
            EXPECT_EQ(0, std::memcmp(data, &PIN_CATEGORY_CAPTURE, 16));
        }
    }
    DWORD support = 0;
    EXPECT_EQ(S_OK, ks->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support));
    EXPECT_EQ(static_cast<DWORD>(KSPROPERTY_SUPPORT_GET), support);
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED, ks->QuerySupported(AMPROPSETID_Pin, 1, &support));
    EXPECT_EQ(E_NOTIMPL, ks->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0));

    auto dropped = QueryAs<IAMDroppedFrames>(pin_.Get(), IID_IAMDroppedFrames);
    ASSERT_TRUE(dropped);
    long value = -1;
    EXPECT_EQ(S_OK, dropped->GetNumDropped(&value));
    EXPECT_EQ(0, value);
    EXPECT_EQ(S_OK, dropped->GetNumNotDropped(&value));
    EXPECT_EQ(0, value);
    EXPECT_EQ(S_OK, dropped->GetAverageFrameSize(&value));
    EXPECT_EQ(800 * 600 * 3, value);
    EXPECT_EQ(E_NOTIMPL, dropped->GetDroppedInfo(1, &value, &value));
    EXPECT_EQ(E_POINTER, dropped->GetNumDropped(nullptr));
    EXPECT_EQ(E_POINTER, dropped->GetNumNotDropped(nullptr));
    EXPECT_EQ(E_POINTER, dropped->GetAverageFrameSize(nullptr));
}

TEST_F(NoCamera, ControlInterfacesReportNoCamera) {
    auto image = QueryAs<IImageProcessFunction>(filter_.Get(), IID_IImageProcessFunction);
    auto exposure = QueryAs<IExposureFunction>(filter_.Get(), IID_IExposureFunction);
    auto output = QueryAs<IOutputModeFunction>(filter_.Get(), IID_IOutputModeFunction);
    auto capability = QueryAs<ICapabilityFunction>(pin_.Get(), IID_ICapabilityFunction);
    auto device = QueryAs<ICameraDeviceFunction>(pin_.Get(), IID_ICameraDeviceFunction);
    auto resolution = QueryAs<ICameraResolutionFunction>(pin_.Get(), IID_ICameraResolutionFunction);
    ASSERT_TRUE(image && exposure && output && capability && device && resolution);

    float gamma = 12.5f;
    EXPECT_EQ(E_ACCESSDENIED, image->GetGamma(&gamma));
    EXPECT_EQ(12.5f, gamma);
    BOOL mono = 7;
    EXPECT_EQ(E_ACCESSDENIED, capability->IsMonochrome(&mono));
    EXPECT_EQ(7, mono);
    EXPECT_EQ(E_ACCESSDENIED, output->SetAcquisitionMode(0));
    EXPECT_EQ(0, qztest::ThreadsStartedIn(GetModuleHandleW(L"QZVideoSource.dll")));

    BYTE b = 0;
    SHORT s = 0;
    USHORT u = 0;
    int i = 0;
    BOOL on = 0;
    ResolutionState state = {};
    CameraCapability cap = {};
    const HRESULT results[] = {
        image->SetColorGains(1, 2, 3),
        image->GetColorGains(&b, &b, &b),
        image->EnableGamma(TRUE),
        image->IsGammaEnabled(&on),
        image->SetGamma(1.0f),
        image->EnableContrast(TRUE),
        image->IsContrastEnabled(&on),
        image->SetContrast(3),
        image->GetContrast(&s),
        image->EnableSaturation(TRUE),
        image->IsSaturationEnabled(&on),
        image->SetSaturation(9),
        image->GetSaturation(&b),
        image->SetFlip(0, TRUE),
        image->GetFlip(0, &on),
        image->SetGreyOutput(TRUE),
        image->GetGreyOutput(&on),
        image->SetNegative(TRUE),
        image->GetNegative(&on),
        image->SetSpeedLevel(1),
        image->GetSpeedLevel(&i),
        image->SetFrameRate(0.5f),
        image->StartWhiteBalance(),
        exposure->SetExposureTime(100),
        exposure->GetExposureTime(&u),
        exposure->SetAutoExposureTarget(80),
        exposure->GetAutoExposureTarget(&b),
        exposure->SetMonoGain(10),
        exposure->GetMonoGain(&b),
        exposure->EnableAutoExposure(TRUE),
        exposure->IsAutoExposureEnabled(&on),
        output->GetAcquisitionMode(&i),
        output->SetFramesPerTrigger(1),
        output->GetFramesPerTrigger(&i),
        output->SoftwareTrigger(),
        capability->GetCapability(&cap),
        capability->LoadDefaultParameters(),
        capability->GetParameterSetIndex(&i),
        capability->LoadParameterSet(0),
        capability->SaveParameterSet(0),
        device->GetModelIndex(&i),
        device->GetUsbAddress(&b),
        resolution->GetResolutionPresets(&i, nullptr),
        resolution->SetResolution(&state),
        resolution->GetResolution(&state),
    };
    for (size_t k = 0; k < sizeof(results) / sizeof(results[0]); ++k)
        EXPECT_EQ(E_ACCESSDENIED, results[k]) << k;
}

TEST_F(NoCamera, BlackFramesToASink) {
    ConnectSink();
    HMODULE module = GetModuleHandleW(L"QZVideoSource.dll");
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module));
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    ASSERT_TRUE(WaitForSamples(3));
    // Exactly one thread delivers: no acquisition thread without a camera.
    EXPECT_EQ(1, qztest::ThreadsStartedIn(module));
    auto paused = Records();
    for (size_t k = 0; k < paused.size(); ++k) {
        const auto& r = paused[k];
        EXPECT_EQ(800 * 600 * 3, r.size);
        EXPECT_EQ(800 * 600 * 3, r.actual);
        EXPECT_TRUE(r.allZero);
        EXPECT_EQ(S_OK, r.timeResult);
        // Paused there is no stream time: the samples step by the interval.
        EXPECT_EQ(static_cast<REFERENCE_TIME>(k) * kNominal, r.start) << k;
        EXPECT_EQ(static_cast<REFERENCE_TIME>(k + 1) * kNominal, r.stop) << k;
        EXPECT_TRUE(r.syncPoint);
    }
    // Running: stamped with stream times from the graph's clock.
    RunSettled();
    ASSERT_TRUE(WaitForSamples(7));
    ExpectRunningStamps(Records(), 1, kNominal);
    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module));
    auto dropped = QueryAs<IAMDroppedFrames>(pin_.Get(), IID_IAMDroppedFrames);
    long delivered = 0;
    EXPECT_EQ(S_OK, dropped->GetNumNotDropped(&delivered));
    EXPECT_GE(delivered, 6);
}

// Connected in the RGB32 twin, the black frames are opaque: 0, 0, 0, 0xFF.
TEST_F(NoCamera, BlackFramesInTheRgb32Twin) {
    Com<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, pin_->EnumMediaTypes(types.Out()));
    AM_MEDIA_TYPE* got[2] = {};
    ULONG n = 0;
    types->Next(2, got, &n);
    ASSERT_EQ(2u, n);
    sink_ = new qztest::TestSink();
    sink_->Pin()->mode = qztest::TestSinkPin::Mode::OnlySubtype;
    sink_->Pin()->subtype = MEDIASUBTYPE_RGB32;
    ASSERT_EQ(S_OK, sink_->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter_.OutVoid()));
    ASSERT_EQ(S_OK, graph_->AddFilter(sinkFilter_.Get(), L"sink"));
    auto in = FindPinByDirection(sinkFilter_.Get(), PINDIR_INPUT);
    ASSERT_EQ(S_OK, graph_->ConnectDirect(pin_.Get(), in.Get(), nullptr));
    CMediaType connected = Current();
    EXPECT_TRUE(connected == CMediaType(*got[1]));
    DeleteMediaType(got[0]);
    DeleteMediaType(got[1]);
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    ASSERT_TRUE(WaitForSamples(3));
    ASSERT_EQ(S_OK, control_->Stop());
    std::vector<BYTE> frame;
    {
        CAutoLock lock(&sink_->Pin()->recordLock);
        frame = sink_->Pin()->lastFrame;
        for (const auto& r : sink_->Pin()->records) EXPECT_EQ(800 * 600 * 4, r.actual);
    }
    ASSERT_EQ(800u * 600u * 4u, frame.size());
    for (size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(i % 4 == 3 ? 0xFF : 0, frame[i]) << i;
}

TEST_F(NoCamera, PausedSamplesStepByTheConnectionFrameInterval) {
    // A host connects with a frame interval of its own: while paused the
    // samples follow one another by that interval, from 0.
    constexpr REFERENCE_TIME kInterval = 400000;
    CMediaType mt = Current();
    reinterpret_cast<VIDEOINFOHEADER*>(mt.Format())->AvgTimePerFrame = kInterval;
    sink_ = new qztest::TestSink();
    ASSERT_EQ(S_OK, sink_->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter_.OutVoid()));
    ASSERT_EQ(S_OK, graph_->AddFilter(sinkFilter_.Get(), L"sink"));
    auto in = FindPinByDirection(sinkFilter_.Get(), PINDIR_INPUT);
    ASSERT_EQ(S_OK, graph_->ConnectDirect(pin_.Get(), in.Get(), &mt));
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    ASSERT_TRUE(WaitForSamples(3));
    ASSERT_EQ(S_OK, control_->Stop());
    auto records = Records();
    for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(S_OK, records[k].timeResult) << k;
        EXPECT_EQ(static_cast<REFERENCE_TIME>(k) * kInterval, records[k].start) << k;
        EXPECT_EQ(static_cast<REFERENCE_TIME>(k + 1) * kInterval, records[k].stop) << k;
    }
    // Unconnected, the pin's own type has the nominal interval again.
    ASSERT_EQ(S_OK, graph_->Disconnect(pin_.Get()));
    ASSERT_EQ(S_OK, graph_->Disconnect(in.Get()));
    CMediaType own = Current();
    EXPECT_EQ(kNominal, Vih(&own)->AvgTimePerFrame);
}

TEST_F(NoCamera, BlackFramesPacedAtTheConnectionInterval) {
    // The pin's own type, a rate asked for through SetFormat, and a host's
    // own type with an interval of its own.
    const struct {
        const char* how;
        REFERENCE_TIME interval;
    } cases[] = {{"own type", kNominal}, {"SetFormat", kSecond / 10}, {"host type", 400000}};
    for (const auto& c : cases) {
        const std::string how = c.how;
        CMediaType mt = Current();
        reinterpret_cast<VIDEOINFOHEADER*>(mt.Format())->AvgTimePerFrame = c.interval;
        if (how == "SetFormat") {
            ASSERT_EQ(S_OK, config_->SetFormat(&mt));
            CMediaType now = Current();
            EXPECT_EQ(c.interval, Vih(&now)->AvgTimePerFrame);
        }
        ConnectSink(qztest::TestSinkPin::Mode::AnyRgb24, how == "host type" ? &mt : nullptr);
        EXPECT_EQ(c.interval, ConnectionInterval()) << how;
        RunSettled();
        ASSERT_TRUE(WaitForSamples(c.interval < kSecond / 10 ? 17 : 9)) << how;
        auto records = Records();
        const double fps = static_cast<double>(kSecond) / static_cast<double>(c.interval);
        EXPECT_NEAR(fps, qztest::ArrivalRate(records, 1), fps * 0.1) << how;
        ExpectRunningStamps(records, 1, c.interval);
        DropSink();
    }
}

TEST_F(NoCamera, RenderStreamDeliversToTheGrabber) {
    GrabberCounter& counter = counter_;
    RenderToGrabber(&counter);
    HRESULT hr = control_->Run();
    ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
    auto dropped = QueryAs<IAMDroppedFrames>(pin_.Get(), IID_IAMDroppedFrames);
    long delivered = 0;
    ASSERT_TRUE(qztest::WaitSignalled(counter.reached, kWaitMs))
        << counter.count.load() << " " << dropped->GetNumNotDropped(&delivered) << " " << delivered;
    EXPECT_EQ(800 * 600 * 3, counter.lastSize.load());
    EXPECT_TRUE(counter.lastAllZero.load());
    ASSERT_EQ(S_OK, control_->Stop());
    RemoveAllButFilter();
}

TEST_F(NoCamera, StopWhileTheSinkHoldsEveryBuffer) {
    ConnectSink();
    sink_->Pin()->holdSamples = true;
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    ASSERT_TRUE(WaitForSamples(1));
    // The only buffer is held downstream; Stop must still return.
    ASSERT_EQ(S_OK, control_->Stop());
    sink_->Pin()->ReleaseHeld();
    // And the graph runs again afterwards.
    ClearRecords();
    sink_->Pin()->holdSamples = false;
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    ASSERT_TRUE(WaitForSamples(2));
    ASSERT_EQ(S_OK, control_->Stop());
}

TEST_F(NoCamera, RefusedConnections) {
    using Mode = qztest::TestSinkPin::Mode;
    const struct {
        Mode mode;
        HRESULT expected;
    } cases[] = {
        {Mode::StingyAllocator, E_FAIL},                   // grants less than a frame
        {Mode::MajorTypeOnly, VFW_E_NO_ACCEPTABLE_TYPES},  // offers a type with no format
    };
    for (const auto& c : cases) {
        auto* sink = new qztest::TestSink();
        sink->Pin()->mode = c.mode;
        Com<IBaseFilter> sinkFilter;
        ASSERT_EQ(S_OK, sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(sinkFilter.Get(), L"refusing sink"));
        auto in = FindPinByDirection(sinkFilter.Get(), PINDIR_INPUT);
        EXPECT_EQ(c.expected, pin_->Connect(in.Get(), nullptr));
        Com<IPin> peer;
        EXPECT_EQ(VFW_E_NOT_CONNECTED, pin_->ConnectedTo(peer.Out()));
        EXPECT_EQ(VFW_E_NOT_CONNECTED, in->ConnectedTo(peer.Out()));
        EXPECT_EQ(S_OK, graph_->RemoveFilter(sinkFilter.Get()));
        in.Reset();
        EXPECT_EQ(0u, sinkFilter.Detach()->Release());
    }
    // The pin is unharmed: a good sink connects afterwards.
    ConnectSink();
}

TEST_F(NoCamera, ReleasingARunningGraphReleasesEverything) {
    HMODULE module = GetModuleHandleW(L"QZVideoSource.dll");
    ConnectSink();
    HRESULT hr = control_->Run();
    ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
    ASSERT_TRUE(WaitForSamples(2));
    // No Stop: the host just lets go.
    control_.Reset();
    config_.Reset();
    pin_.Reset();
    sinkFilter_.Reset();
    sink_ = nullptr;
    graph_.Reset();
    EXPECT_EQ(0u, filter_.Detach()->Release());
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module));
}

// ---- with an emulated camera -------------------------------------------------------

class CameraTest : public FilterTest {
  protected:
    void SetUp() override {
        FilterTest::SetUp();
        if (HasFatalFailure()) return;
        image_ = QueryAs<IImageProcessFunction>(filter_.Get(), IID_IImageProcessFunction);
        exposure_ = QueryAs<IExposureFunction>(filter_.Get(), IID_IExposureFunction);
        output_ = QueryAs<IOutputModeFunction>(filter_.Get(), IID_IOutputModeFunction);
        capability_ = QueryAs<ICapabilityFunction>(pin_.Get(), IID_ICapabilityFunction);
        device_ = QueryAs<ICameraDeviceFunction>(pin_.Get(), IID_ICameraDeviceFunction);
        resolution_ = QueryAs<ICameraResolutionFunction>(pin_.Get(), IID_ICameraResolutionFunction);
        ASSERT_TRUE(image_ && exposure_ && output_ && capability_ && device_ && resolution_);
        BOOL mono = 0;
        ASSERT_EQ(S_OK, capability_->IsMonochrome(&mono)) << "no camera attached";
        module_ = GetModuleHandleW(L"QZVideoSource.dll");
        int count = 0;
        ASSERT_EQ(S_OK, resolution_->GetResolutionPresets(&count, nullptr));
        presets_.resize(static_cast<size_t>(count));
        ASSERT_EQ(S_OK, resolution_->GetResolutionPresets(&count, presets_.data()));
        ASSERT_EQ(S_OK, resolution_->GetResolution(&initialResolution_));
    }
    void TearDown() override {
        // The settings outlive the filter in the registry: leave them as found.
        if (resolution_ && control_) {
            control_->Stop();
            resolution_->SetResolution(&initialResolution_);
        }
        if (output_) output_->SetAcquisitionMode(0);
        image_.Reset();
        exposure_.Reset();
        output_.Reset();
        capability_.Reset();
        device_.Reset();
        resolution_.Reset();
        FilterTest::TearDown();
    }

    std::vector<ResolutionPreset> PlainPresets() const {
        std::vector<ResolutionPreset> plain;
        for (const auto& p : presets_)
            if (p.binMode == 0) plain.push_back(p);
        return plain;
    }

    void Run() {
        HRESULT hr = control_->Run();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
    }

    // The acquisition loop clears pending triggers when it starts: the first
    // trigger is repeated (up to ten times) until the sink has a frame.
    void TriggerUntilAFrame(int* triggers) {
        while (sink_->Pin()->RecordCount() == 0 && *triggers < 10) {
            ASSERT_EQ(S_OK, output_->SoftwareTrigger());
            ++*triggers;
            qztest::WaitSignalled(sink_->Pin()->sampleEvent, 3000);
        }
    }

    // Back to the resolution the camera had (the camera refuses the one it has).
    void RestoreResolution() {
        ResolutionState now = {};
        ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
        if (std::memcmp(&now, &initialResolution_, sizeof(now)) != 0) {
            ASSERT_EQ(S_OK, resolution_->SetResolution(&initialResolution_));
        }
    }

    // A change that restarts the capture threads.
    struct Change {
        const char* name;
        std::function<HRESULT()> run;
    };
    std::vector<Change> RestartingChanges() {
        BYTE address = 0;
        EXPECT_EQ(S_OK, device_->GetUsbAddress(&address));
        ResolutionState window = {};
        window.width = 320;
        window.height = 240;
        window.isRoi = 1;
        return {
            {"SetAcquisitionMode", [this] { return output_->SetAcquisitionMode(0); }},
            {"SetResolution", [this, window] { return resolution_->SetResolution(&window); }},
            {"SelectCamera", [this, address] { return device_->SelectCamera(address); }},
        };
    }

    // Makes the change on a thread of its own. False when it has not
    // returned in time; flushing every input pin downstream then lets it
    // finish (stopping the graph would wait for this filter's lock).
    bool ReturnsInTime(const Change& change, HRESULT* result) {
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread worker([&] {
            *result = change.run();
            SetEvent(done);
        });
        bool returned = qztest::WaitSignalled(done, kWaitMs);
        std::vector<Com<IPin>> inputs;
        if (!returned) {
            for (const auto& each : qztest::FiltersOf(graph_.Get())) {
                auto in = each.Get() == filter_.Get()
                              ? Com<IPin>()
                              : FindPinByDirection(each.Get(), PINDIR_INPUT);
                if (!in) continue;
                in->BeginFlush();
                inputs.push_back(in);
            }
        }
        worker.join();
        for (const auto& in : inputs) in->EndFlush();
        CloseHandle(done);
        return returned;
    }

    Com<IImageProcessFunction> image_;
    Com<IExposureFunction> exposure_;
    Com<IOutputModeFunction> output_;
    Com<ICapabilityFunction> capability_;
    Com<ICameraDeviceFunction> device_;
    Com<ICameraResolutionFunction> resolution_;
    HMODULE module_ = nullptr;
    std::vector<ResolutionPreset> presets_;
    ResolutionState initialResolution_ = {};
};

using Camera = CameraTest;
using Camera5MP = CameraTest;
using Camera036 = CameraTest;
using Colour = CameraTest;
using Mono = CameraTest;
using TwoCameras = CameraTest;
using Triggered = CameraTest;
using DeviceLoss = CameraTest;

TEST_F(Camera, FormatsFollowTheCamera) {
    CMediaType current = Current();
    const BITMAPINFOHEADER& bmi = Vih(&current)->bmiHeader;
    LONG stride = ((bmi.biWidth * 24 + 31) / 8) & ~3;
    EXPECT_EQ(static_cast<DWORD>(stride * bmi.biHeight), bmi.biSizeImage);
    EXPECT_EQ(bmi.biSizeImage, current.lSampleSize);

    Com<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, pin_->EnumMediaTypes(types.Out()));
    // The current type first, then its twins (Twins.* in the frame tests).
    AM_MEDIA_TYPE* got[4] = {};
    ULONG n = 0;
    EXPECT_EQ(S_FALSE, types->Next(4, got, &n));
    ASSERT_GE(n, 2u);
    CMediaType enumerated(*got[0]);
    for (ULONG k = 0; k < n; ++k) DeleteMediaType(got[k]);
    EXPECT_TRUE(enumerated == current);
    EXPECT_EQ(S_OK, pin_->QueryAccept(&current));
    CMediaType other(current);
    reinterpret_cast<VIDEOINFOHEADER*>(other.Format())->bmiHeader.biWidth += 4;
    EXPECT_EQ(S_FALSE, pin_->QueryAccept(&other));  // with a camera only its own type

    auto plain = PlainPresets();
    int count = -1, size = 0;
    ASSERT_EQ(S_OK, config_->GetNumberOfCapabilities(&count, &size));
    EXPECT_EQ(static_cast<int>(plain.size()), count);
    EXPECT_EQ(128, size);
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        ASSERT_EQ(S_OK, config_->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)));
        const BITMAPINFOHEADER& b = Vih(mt)->bmiHeader;
        EXPECT_EQ(plain[i].width, b.biWidth);
        EXPECT_EQ(plain[i].height, b.biHeight);
        EXPECT_EQ(24, b.biBitCount);
        EXPECT_EQ(static_cast<DWORD>((((b.biWidth * 24 + 31) / 8) & ~3) * b.biHeight),
                  b.biSizeImage);
        EXPECT_EQ(88u, mt->cbFormat);
        // Offered at the fastest rate the caps give.
        EXPECT_EQ(kNominal, Vih(mt)->AvgTimePerFrame);
        EXPECT_EQ(caps.MinFrameInterval, Vih(mt)->AvgTimePerFrame);
        EXPECT_EQ(kSecond, caps.MaxFrameInterval);
        DeleteMediaType(mt);
        EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, caps.guid));
        // One size per entry, with a step a size search can use.
        EXPECT_EQ(caps.MinOutputSize.cx, caps.MaxOutputSize.cx);
        EXPECT_EQ(caps.MinOutputSize.cy, caps.MaxOutputSize.cy);
        EXPECT_GT(caps.OutputGranularityX, 0);
        EXPECT_GT(caps.OutputGranularityY, 0);
        EXPECT_EQ(plain[i].width, caps.MaxOutputSize.cx);
        EXPECT_EQ(plain[i].height, caps.MinOutputSize.cy);
        EXPECT_EQ(plain[i].width, caps.InputSize.cx);
        // Frame intervals in 100 ns, bit rates that agree with them.
        EXPECT_GT(caps.MinFrameInterval, 0);
        EXPECT_LE(caps.MinFrameInterval, caps.MaxFrameInterval);
        LONGLONG bits = 24LL * plain[i].width * plain[i].height;
        EXPECT_EQ(bits * 10000000 / caps.MaxFrameInterval, caps.MinBitsPerSecond);
        LONGLONG fastest = bits * 10000000 / caps.MinFrameInterval;
        EXPECT_EQ(fastest > LONG_MAX ? LONG_MAX : fastest, caps.MaxBitsPerSecond);
        EXPECT_LE(caps.MinBitsPerSecond, caps.MaxBitsPerSecond);
    }
    AM_MEDIA_TYPE* none = nullptr;
    EXPECT_EQ(S_FALSE, config_->GetStreamCaps(count, &none, nullptr));
    EXPECT_EQ(S_FALSE, config_->GetStreamCaps(static_cast<int>(presets_.size()), &none, nullptr));
    EXPECT_EQ(S_FALSE, config_->GetStreamCaps(-1, &none, nullptr));
    EXPECT_EQ(nullptr, none);
}

TEST_F(Camera, FramesThroughRenderStream) {
    CMediaType current = Current();
    RenderToGrabber(&counter_);
    Run();
    ASSERT_TRUE(qztest::WaitSignalled(counter_.reached, kWaitMs)) << counter_.count.load();
    EXPECT_EQ(static_cast<long>(current.lSampleSize), counter_.lastSize.load());
    EXPECT_FALSE(counter_.lastAllZero.load());
    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
    RemoveAllButFilter();
}

TEST_F(Camera, PreviewPathThroughASmartTee) {
    // The preview graph of OpenCV: the builder puts a Smart Tee after our
    // capture pin and renders its preview output.
    CMediaType current = Current();
    RenderToGrabber(&counter_, &PIN_CATEGORY_PREVIEW);
    Com<IPin> peer;
    ASSERT_EQ(S_OK, pin_->ConnectedTo(peer.Out()));
    PIN_INFO info = {};
    ASSERT_EQ(S_OK, peer->QueryPinInfo(&info));
    CLSID clsid = {};
    info.pFilter->GetClassID(&clsid);
    info.pFilter->Release();
    EXPECT_TRUE(IsEqualCLSID(CLSID_SmartTee, clsid));
    Run();
    ASSERT_TRUE(qztest::WaitSignalled(counter_.reached, kWaitMs)) << counter_.count.load();
    EXPECT_EQ(static_cast<long>(current.lSampleSize), counter_.lastSize.load());
    ASSERT_EQ(S_OK, control_->Stop());
    RemoveAllButFilter();
}

// A renderer keeps the first sample while paused and returns from Receive
// only when the graph runs, stops or flushes: changes that restart the
// capture threads must not wait for it.
TEST_F(Camera, ChangesWhileARendererHoldsThePausedSample) {
    ConnectSink();
    sink_->Pin()->holdWhilePaused = true;
    for (const Change& change : RestartingChanges()) {
        SCOPED_TRACE(change.name);
        ResetEvent(sink_->Pin()->holdingEvent);
        ASSERT_TRUE(SUCCEEDED(control_->Pause()));
        ASSERT_TRUE(qztest::WaitSignalled(sink_->Pin()->holdingEvent, kWaitMs));
        HRESULT hr = E_FAIL;
        ASSERT_TRUE(ReturnsInTime(change, &hr));
        EXPECT_EQ(S_OK, hr);
        // Still paused, the restarted stream brings the renderer a new sample.
        EXPECT_TRUE(qztest::WaitSignalled(sink_->Pin()->holdingEvent, kWaitMs));
        size_t before = sink_->Pin()->RecordCount();
        Run();
        EXPECT_TRUE(WaitForSamples(before + 3));
        ASSERT_EQ(S_OK, control_->Stop());
        EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
        RestoreResolution();
    }
    // A host that stops this filter alone, its renderer still paused.
    ResetEvent(sink_->Pin()->holdingEvent);
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    ASSERT_TRUE(qztest::WaitSignalled(sink_->Pin()->holdingEvent, kWaitMs));
    HRESULT hr = E_FAIL;
    EXPECT_TRUE(ReturnsInTime({"IBaseFilter::Stop", [this] { return filter_->Stop(); }}, &hr));
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
}

// The same with Wine's own renderer behind a SampleGrabber.
TEST_F(Camera, ChangesWhileThePausedNullRendererHoldsASample) {
    ConnectToGrabber(&counter_);
    for (const Change& change : RestartingChanges()) {
        SCOPED_TRACE(change.name);
        int before = counter_.count.load();
        counter_.target = before + 1;
        ResetEvent(counter_.reached);
        ASSERT_TRUE(SUCCEEDED(control_->Pause()));
        // Paused once the renderer has its sample (the graph may add that it
        // cannot cue a live source).
        ASSERT_TRUE(qztest::WaitSignalled(counter_.reached, kWaitMs));
        OAFilterState state = State_Stopped;
        HRESULT paused = control_->GetState(kWaitMs, &state);
        ASSERT_TRUE(paused == S_OK || paused == VFW_S_CANT_CUE) << std::hex << paused;
        ASSERT_EQ(State_Paused, state);
        before = counter_.count.load();
        HRESULT hr = E_FAIL;
        ASSERT_TRUE(ReturnsInTime(change, &hr));
        EXPECT_EQ(S_OK, hr);
        counter_.target = before + 5;
        ResetEvent(counter_.reached);
        Run();
        EXPECT_TRUE(qztest::WaitSignalled(counter_.reached, kWaitMs)) << counter_.count.load();
        ASSERT_EQ(S_OK, control_->Stop());
        EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
        RestoreResolution();
    }
    RemoveAllButFilter();
}

// A camera opens for one filter at a time, as the driver opens a device
// exclusively: a second filter finds it in use and works without a camera,
// and nothing the first does reaches it.
// A second filter instance of the camera, bound from the same entry as hosts
// bind it again to list its formats or set a control, in a graph of its own.
class SecondInstance {
  public:
    void Bind() {
        ASSERT_NO_FATAL_FAILURE(qztest::BindCameraFilter(&filter, &pin));
        config = QueryAs<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
        device = QueryAs<ICameraDeviceFunction>(pin.Get(), IID_ICameraDeviceFunction);
        resolution = QueryAs<ICameraResolutionFunction>(pin.Get(), IID_ICameraResolutionFunction);
        capability = QueryAs<ICapabilityFunction>(filter.Get(), IID_ICapabilityFunction);
        exposure = QueryAs<IExposureFunction>(filter.Get(), IID_IExposureFunction);
        ASSERT_TRUE(config && device && resolution && capability && exposure);
    }
    // Into a recording sink of a graph of its own.
    void Connect() {
        ASSERT_NO_FATAL_FAILURE(qztest::GraphWith(filter.Get(), L"second camera", &graph));
        qztest::SinkConnection how;
        how.name = L"second sink";
        ASSERT_NO_FATAL_FAILURE(
            qztest::ConnectTestSink(graph.Get(), pin.Get(), how, &sink, &sinkFilter));
        control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
        ASSERT_TRUE(control);
    }
    bool AwaitSamples(size_t n) { return SinkHasSamples(sink, n); }
    // Runs its graph until n samples of the camera's frames have arrived.
    void Stream(size_t n) {
        const HRESULT hr = control->Run();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        ASSERT_TRUE(AwaitSamples(n));
        CAutoLock lock(&sink->Pin()->recordLock);
        for (const auto& r : sink->Pin()->records) EXPECT_FALSE(r.allZero);
    }
    // Lets go of everything; the filter's last reference is ours.
    ULONG Release() {
        if (control) control->Stop();
        control.Reset();
        graph.Reset();
        sinkFilter.Reset();
        config.Reset();
        device.Reset();
        resolution.Reset();
        capability.Reset();
        exposure.Reset();
        pin.Reset();
        return filter ? filter.Detach()->Release() : 0;
    }

    Com<IBaseFilter> filter;
    Com<IPin> pin;
    Com<IAMStreamConfig> config;
    Com<ICameraDeviceFunction> device;
    Com<ICameraResolutionFunction> resolution;
    Com<ICapabilityFunction> capability;
    Com<IExposureFunction> exposure;
    Com<IGraphBuilder> graph;
    Com<IMediaControl> control;
    qztest::TestSink* sink = nullptr;
    Com<IBaseFilter> sinkFilter;
};

TEST_F(Camera, ASecondFilterSharesTheCameraAndCannotStreamIt) {
    BYTE address = 0;
    ASSERT_EQ(S_OK, device_->GetUsbAddress(&address));
    SecondInstance second;
    ASSERT_NO_FATAL_FAILURE(second.Bind());
    ASSERT_NE(filter_.Get(), second.filter.Get());
    BOOL mono = 7, firstMono = 8;
    EXPECT_EQ(S_OK, second.capability->IsMonochrome(&mono));
    EXPECT_EQ(S_OK, capability_->IsMonochrome(&firstMono));
    EXPECT_EQ(firstMono, mono);
    // It lists the camera and the same formats.
    std::vector<int> addresses;
    auto collect = [](int, int usbAddress, void* context) CALLBACK -> int {
        static_cast<std::vector<int>*>(context)->push_back(usbAddress);
        return 1;
    };
    ASSERT_EQ(S_OK, second.device->EnumerateCameras(collect, &addresses));
    EXPECT_EQ(std::vector<int>{address}, addresses);
    int firstCount = 0, secondCount = 0, size = 0;
    ASSERT_EQ(S_OK, config_->GetNumberOfCapabilities(&firstCount, &size));
    ASSERT_EQ(S_OK, second.config->GetNumberOfCapabilities(&secondCount, &size));
    EXPECT_GT(firstCount, 0);
    EXPECT_EQ(firstCount, secondCount);

    ConnectSink();
    ASSERT_NO_FATAL_FAILURE(second.Connect());
    Run();
    ASSERT_TRUE(WaitForSamples(2));
    // While the first streams, the second sets controls that the first
    // reads back, and answers Pause and Run as a camera in use.
    USHORT exposure = 0;
    ASSERT_EQ(S_OK, exposure_->GetExposureTime(&exposure));
    const USHORT changed = static_cast<USHORT>(exposure > 100 ? exposure - 10 : exposure + 10);
    ASSERT_EQ(S_OK, second.exposure->SetExposureTime(changed));
    USHORT seen = 0;
    EXPECT_EQ(S_OK, exposure_->GetExposureTime(&seen));
    EXPECT_EQ(changed, seen);
    EXPECT_EQ(S_OK, exposure_->SetExposureTime(exposure));
    EXPECT_EQ(S_OK, second.exposure->GetExposureTime(&seen));
    EXPECT_EQ(exposure, seen);
    const HRESULT inUse = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    EXPECT_EQ(inUse, second.control->Run());
    EXPECT_EQ(inUse, second.control->Pause());
    EXPECT_EQ(inUse, second.filter->Run(0));
    // The frame size is the stream's: the second cannot change it.
    ResolutionState window = {};
    window.width = 320;
    window.height = 240;
    window.isRoi = 1;
    EXPECT_EQ(E_ACCESSDENIED, second.resolution->SetResolution(&window));
    auto secondOutput = QueryAs<IOutputModeFunction>(second.filter.Get(), IID_IOutputModeFunction);
    ASSERT_TRUE(secondOutput);
    EXPECT_EQ(E_ACCESSDENIED, secondOutput->SetAcquisitionMode(0));
    secondOutput.Reset();
    EXPECT_EQ(0u, second.sink->Pin()->RecordCount());
    // The first streams on, and changes its own frame size.
    ASSERT_EQ(S_OK, resolution_->SetResolution(&window));
    ClearRecords();
    ASSERT_TRUE(WaitForSamples(3));
    for (const auto& r : Records()) {
        EXPECT_EQ(320 * 240 * 3, r.actual);
        EXPECT_FALSE(r.allZero);
    }
    second.control->Stop();
    ASSERT_EQ(S_OK, control_->Stop());
    RestoreResolution();

    // Once the first stops, the second streams the camera's frames; the
    // first is then the one refused.
    ASSERT_NO_FATAL_FAILURE(second.Stream(3));
    EXPECT_EQ(inUse, control_->Run());
    ASSERT_EQ(S_OK, second.control->Stop());
    // The second lets go; the first keeps the camera and streams it.
    EXPECT_EQ(0u, second.Release());
    ClearRecords();
    Run();
    ASSERT_TRUE(WaitForSamples(2));
    for (const auto& r : Records()) EXPECT_FALSE(r.allZero);
}

// A host letting go of a graph on a thread of its own; the test thread waits
// a bounded time, so that a graph whose release never returns fails the test
// instead of hanging the run.
struct GraphLetGo {
    Com<IGraphBuilder> graph;
    Com<IMediaControl> control;
    Com<IBaseFilter> camera, sink;
    bool stop = false;
    bool remove = false;
    HRESULT stopped = S_OK, removedSink = S_OK, removedCamera = S_OK;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~GraphLetGo() { CloseHandle(done); }
};

bool LetGoInTime(const std::shared_ptr<GraphLetGo>& job, DWORD timeoutMs) {
    // Left running when it hangs: it keeps the job alive.
    std::thread([job] {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (job->stop) job->stopped = job->control->Stop();
        if (job->remove) {
            job->removedSink = job->graph->RemoveFilter(job->sink.Get());
            job->removedCamera = job->graph->RemoveFilter(job->camera.Get());
        }
        job->control.Reset();
        job->sink.Reset();
        job->camera.Reset();
        job->graph.Reset();
        if (SUCCEEDED(com)) CoUninitialize();
        SetEvent(job->done);
    }).detach();
    return qztest::WaitSignalled(job->done, timeoutMs);
}

TEST_F(Camera, AGraphThatFindsTheCameraInUseCanBeLetGo) {
    ConnectSink();
    Run();
    ASSERT_TRUE(WaitForSamples(2));
    const HRESULT inUse = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    // OBS releases the graph as its Run left it; other hosts stop it first,
    // ffmpeg also removes the filters.
    struct Case {
        const char* name;
        bool stop;
        bool remove;
    };
    const Case cases[] = {
        {"released", false, false},
        {"stopped, released", true, false},
        {"stopped, filters removed, released", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecondInstance second;
        ASSERT_NO_FATAL_FAILURE(second.Bind());
        ASSERT_NO_FATAL_FAILURE(second.Connect());
        EXPECT_EQ(inUse, second.control->Run());
        // The graph paused its sink before the camera refused: the sink is
        // stopped again, as the graph says it is, and received nothing.
        FILTER_STATE sinkState = State_Running;
        EXPECT_EQ(S_OK, second.sinkFilter->GetState(0, &sinkState));
        EXPECT_EQ(State_Stopped, sinkState);
        OAFilterState graphState = State_Running;
        EXPECT_TRUE(SUCCEEDED(second.control->GetState(0, &graphState)));
        EXPECT_EQ(State_Stopped, graphState);
        EXPECT_EQ(0u, second.sink->Pin()->RecordCount());

        auto job = std::make_shared<GraphLetGo>();
        job->graph = second.graph;
        job->control = second.control;
        job->camera = second.filter;
        job->sink = second.sinkFilter;
        job->stop = c.stop;
        job->remove = c.remove;
        second.control.Reset();
        second.graph.Reset();
        ASSERT_TRUE(LetGoInTime(job, 20000)) << "the graph's release does not return";
        EXPECT_EQ(S_OK, job->stopped);
        EXPECT_EQ(S_OK, job->removedSink);
        EXPECT_EQ(S_OK, job->removedCamera);
        // The graph let go of the camera: its last reference is ours.
        EXPECT_EQ(0u, second.Release());
    }
    // The first streamed on throughout.
    const size_t seen = sink_->Pin()->RecordCount();
    ASSERT_TRUE(WaitForSamples(seen + 2));
    ASSERT_EQ(S_OK, control_->Stop());

    // Once it stops, another instance's new graph streams the camera.
    SecondInstance next;
    ASSERT_NO_FATAL_FAILURE(next.Bind());
    ASSERT_NO_FATAL_FAILURE(next.Connect());
    ASSERT_NO_FATAL_FAILURE(next.Stream(3));
    ASSERT_EQ(S_OK, next.control->Stop());
    EXPECT_EQ(0u, next.Release());
}

TEST_F(Camera, SelectCameraSharesTheCameraOfAnotherInstance) {
    BYTE address = 0;
    ASSERT_EQ(S_OK, device_->GetUsbAddress(&address));
    SecondInstance second;
    ASSERT_NO_FATAL_FAILURE(second.Bind());
    ASSERT_NO_FATAL_FAILURE(second.Connect());
    ASSERT_NO_FATAL_FAILURE(second.Stream(2));
    // Selecting the camera another instance streams shares it; no address
    // of a camera there is refused.
    EXPECT_EQ(S_OK, device_->SelectCamera(address));
    BOOL mono = 0;
    EXPECT_EQ(S_OK, capability_->IsMonochrome(&mono));
    EXPECT_EQ(E_ACCESSDENIED, device_->SelectCamera(250));
    ASSERT_EQ(S_OK, second.control->Stop());
    EXPECT_EQ(0u, second.Release());
}

TEST_F(Camera, AnotherProcessFindsTheCameraInUse) {
    // This process streams the camera; the program started again as a
    // second process runs SecondProcess.CameraInUse against it.
    int count = 0, size = 0;
    ASSERT_EQ(S_OK, config_->GetNumberOfCapabilities(&count, &size));
    ConnectSink();
    Run();
    ASSERT_TRUE(WaitForSamples(2));
    wchar_t program[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
    std::wstring command =
        L"\"" + std::wstring(program) +
        L"\" --gtest_filter=SecondProcess.DISABLED_CameraInUse --gtest_also_run_disabled_tests";
    ASSERT_TRUE(SetEnvironmentVariableW(kSecondProcess, std::to_wstring(count).c_str()));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableW(kSecondProcess, nullptr);
    ASSERT_TRUE(started) << GetLastError();
    // No hang: it answers at once, whatever it finds.
    const DWORD waited = WaitForSingleObject(child.hProcess, kWaitMs);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 99);
        WaitForSingleObject(child.hProcess, kWaitMs);
    }
    DWORD code = 99;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(WAIT_OBJECT_0, waited);
    EXPECT_EQ(0u, code) << "the second process's checks failed (its output is above)";
    // This process streamed on meanwhile.
    const size_t seen = sink_->Pin()->RecordCount();
    EXPECT_TRUE(WaitForSamples(seen + 2));
}

// Run only as the second process of AnotherProcessFindsTheCameraInUse.
TEST(SecondProcess, DISABLED_CameraInUse) {
    wchar_t text[16] = {};
    ASSERT_GT(GetEnvironmentVariableW(kSecondProcess, text, 16), 0u) << "not a second process";
    const int expectedCount = _wtoi(text);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        Com<IBaseFilter> filter;
        Com<IPin> pin;
        ASSERT_NO_FATAL_FAILURE(qztest::BindCameraFilter(&filter, &pin));
        // The camera's formats, from its model.
        auto config = QueryAs<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
        ASSERT_TRUE(config);
        int count = 0, size = 0;
        EXPECT_EQ(S_OK, config->GetNumberOfCapabilities(&count, &size));
        EXPECT_EQ(expectedCount, count);
        AM_MEDIA_TYPE* first = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        ASSERT_EQ(S_OK, config->GetStreamCaps(0, &first, reinterpret_cast<BYTE*>(&caps)));
        AM_MEDIA_TYPE* current = nullptr;
        ASSERT_EQ(S_OK, config->GetFormat(&current));
        EXPECT_EQ(Vih(first)->bmiHeader.biWidth, Vih(current)->bmiHeader.biWidth);
        EXPECT_EQ(Vih(first)->bmiHeader.biHeight, Vih(current)->bmiHeader.biHeight);
        DeleteMediaType(first);
        DeleteMediaType(current);
        // The standard controls: busy; the custom interfaces: no camera.
        auto camera = QueryAs<IAMCameraControl>(filter.Get(), IID_IAMCameraControl);
        auto amp = QueryAs<IAMVideoProcAmp>(filter.Get(), IID_IAMVideoProcAmp);
        auto exposure = QueryAs<IExposureFunction>(filter.Get(), IID_IExposureFunction);
        ASSERT_TRUE(camera && amp && exposure);
        LONG value = 0, flags = 0;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY),
                  camera->Get(CameraControl_Exposure, &value, &flags));
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), amp->Get(VideoProcAmp_Gamma, &value, &flags));
        USHORT time = 0;
        EXPECT_EQ(E_ACCESSDENIED, exposure->GetExposureTime(&time));
        // Connected, it cannot run.
        Com<IGraphBuilder> graph;
        ASSERT_NO_FATAL_FAILURE(qztest::GraphWith(filter.Get(), L"camera", &graph));
        qztest::TestSink* sink = nullptr;
        Com<IBaseFilter> sinkFilter;
        ASSERT_NO_FATAL_FAILURE(
            qztest::ConnectTestSink(graph.Get(), pin.Get(), {}, &sink, &sinkFilter));
        auto control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE), control->Run());
        EXPECT_EQ(0u, sink->Pin()->RecordCount());
        // The sink the graph paused first is stopped again: the graph removes
        // its filters (Wine's refuses while one is paused) and can be
        // released.
        FILTER_STATE sinkState = State_Running;
        EXPECT_EQ(S_OK, sinkFilter->GetState(0, &sinkState));
        EXPECT_EQ(State_Stopped, sinkState);
        control->Stop();
        EXPECT_EQ(S_OK, graph->RemoveFilter(sinkFilter.Get()));
        EXPECT_EQ(S_OK, graph->RemoveFilter(filter.Get()));
    }
    CoUninitialize();
}

TEST_F(Camera, NoSampleBeforeTheGraphStartTime) {
    // Run straight from stopped (Wine's graph starts 200 ms after Run), and
    // Run after Pause with a sink that holds the paused sample, as
    // renderers do: every sample from the first on starts at 0 or later,
    // each after the one before.
    for (bool pauseFirst : {false, true}) {
        SCOPED_TRACE(pauseFirst ? "Run after Pause" : "Run");
        ConnectSink();
        sink_->Pin()->holdWhilePaused = pauseFirst;
        if (pauseFirst) {
            HRESULT hr = control_->Pause();
            ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
            ASSERT_TRUE(qztest::WaitSignalled(sink_->Pin()->holdingEvent, kWaitMs));
        }
        Run();
        ASSERT_TRUE(WaitForSamples(10));
        auto records = Records();
        for (size_t k = 0; k < records.size(); ++k) {
            ASSERT_EQ(S_OK, records[k].timeResult) << k;
            EXPECT_GE(records[k].start, 0) << k;
            if (k > 0) {
                EXPECT_GT(records[k].start, records[k - 1].start) << k;
            }
        }
        ASSERT_EQ(S_OK, control_->Stop());
        DropSink();
    }
}

TEST_F(Camera, SizeChangesRacingPauseAndRunKeepTypesAndFramesTogether) {
    ConnectSink();
    auto sinkIn = FindPinByDirection(sinkFilter_.Get(), PINDIR_INPUT);
    ResolutionState windows[2] = {};
    windows[0].isRoi = windows[1].isRoi = 1;
    windows[0].width = 320;
    windows[0].height = 240;
    windows[1].width = 640;
    windows[1].height = 480;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ClearRecords();
        HRESULT changed = E_FAIL;
        std::thread change([&] { changed = resolution_->SetResolution(&windows[round % 2]); });
        const HRESULT started = round % 2 ? control_->Pause() : control_->Run();
        change.join();
        EXPECT_TRUE(changed == S_OK || changed == VFW_E_NOT_STOPPED) << std::hex << changed;
        // Wine's graph reconnects the pin without holding back a Run that
        // begins meanwhile: when the Run paused the sink before the
        // reconnection and this filter after it, the pin is left apart from
        // a sink that still takes itself as connected, and nothing flows.
        // Connected again, stopped, for the next round.
        Com<IPin> peer;
        if (pin_->ConnectedTo(peer.Out()) != S_OK) {
            ASSERT_EQ(S_OK, control_->Stop());
            sinkIn->Disconnect();
            ASSERT_EQ(S_OK, graph_->ConnectDirect(pin_.Get(), sinkIn.Get(), nullptr));
            continue;
        }
        // The type the sink is connected with (made anew when the change
        // came first): the frames go under it until a sample carries another.
        AM_MEDIA_TYPE connected = {};
        ASSERT_EQ(S_OK, sinkIn->ConnectionMediaType(&connected));
        const LONG width = Vih(&connected)->bmiHeader.biWidth;
        const LONG height = Vih(&connected)->bmiHeader.biHeight;
        FreeMediaType(connected);
        if (SUCCEEDED(started)) {
            ASSERT_TRUE(WaitForSamples(3));
            int typed = 0;
            SIZE last = {};
            EXPECT_EQ(-1, qztest::FirstMislabelled(Records(), width, height, &typed, &last));
            // The samples end under the camera's size, which is the pin's
            // connection type.
            int w = 0, h = 0;
            CMediaType pinType = Current();
            ASSERT_TRUE(pinType.pbFormat);
            EXPECT_EQ(last.cx, Vih(&pinType)->bmiHeader.biWidth);
            EXPECT_EQ(last.cy, Vih(&pinType)->bmiHeader.biHeight);
            ResolutionState now = {};
            ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
            if (now.isRoi) {
                w = now.width;
                h = now.height;
                EXPECT_EQ(w, last.cx);
                EXPECT_EQ(h, last.cy);
            }
            for (const auto& r : Records()) EXPECT_FALSE(r.allZero);
        }
        ASSERT_EQ(S_OK, control_->Stop());
        if (sink_) sink_->Pin()->ReleaseHeld();
    }
}

TEST_F(Camera, FrameRateRegisterAndSpeedLevelSetTheMeasuredRate) {
    // The emulated camera as README tells: 30 frames per second up to the
    // model's power-on register, ten times the period at register 1000, the
    // "Low" speed level doubles the period.
    int model = 0;
    ASSERT_EQ(S_OK, device_->GetModelIndex(&model));
    const bool fiveMp = model == 9 || model == 10;  // colour and mono 5 MP
    float rate = 0;
    int speed = 0;
    ASSERT_EQ(S_OK, image_->GetFrameRate(&rate));
    ASSERT_EQ(S_OK, image_->GetSpeedLevel(&speed));
    // Relative rate 0.6 on the 5 MP camera: register 600, full rate up to
    // 500; 0.25 on the 0.36 MP one: register 94 + 226 = 320, full rate up
    // to 190. The period in tenths of the full rate's.
    const float value = fiveMp ? 0.6f : 0.25f;
    const double slowed = fiveMp ? 10 + (600 - 500) * 90 / 500 : 10 + (320 - 190) * 90 / 810;
    const struct {
        const char* what;
        float value;
        int level;
        double fps;
    } cases[] = {
        {"defaults", rate, speed, 30.0},
        {"Low", rate, 2, 15.0},
        {"slower relative rate", value, speed, 300.0 / slowed},
    };
    auto video = QueryAs<IAMVideoControl>(filter_.Get(), IID_IAMVideoControl);
    ASSERT_TRUE(video);
    ConnectSink();
    RunSettled();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, image_->SetFrameRate(c.value));
        ASSERT_EQ(S_OK, image_->SetSpeedLevel(c.level));
        // Two frames to settle on the new period, then as many as the
        // pin's rate measurement averages.
        ClearRecords();
        ASSERT_TRUE(WaitForSamples(19));
        EXPECT_NEAR(c.fps, qztest::ArrivalRate(Records(), 2), c.fps * 0.15);
        LONGLONG interval = 0;
        ASSERT_EQ(S_OK, video->GetCurrentActualFrameRate(pin_.Get(), &interval));
        EXPECT_NEAR(static_cast<double>(kSecond) / c.fps, static_cast<double>(interval),
                    static_cast<double>(kSecond) / c.fps * 0.2);
    }
    EXPECT_EQ(S_OK, image_->SetFrameRate(rate));
    EXPECT_EQ(S_OK, image_->SetSpeedLevel(speed));
}

TEST_F(Camera, StopWhileTheSinkHoldsEveryBuffer) {
    ConnectSink();
    sink_->Pin()->holdSamples = true;
    Run();
    ASSERT_TRUE(WaitForSamples(3));
    // Every buffer is held downstream; the delivery side waits for one and
    // must still see the stop.
    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
    sink_->Pin()->ReleaseHeld();
}

TEST_F(Camera, SamplesToASinkWithStreamTimes) {
    CMediaType current = Current();
    ConnectSink();
    // The connection carries the nominal interval; the emulated camera runs
    // at that rate.
    EXPECT_EQ(kNominal, ConnectionInterval());
    RunSettled();
    ASSERT_TRUE(WaitForSamples(14));
    // The acquisition thread and the processing thread.
    EXPECT_EQ(2, qztest::ThreadsStartedIn(module_));
    auto records = Records();
    for (const auto& r : records) {
        EXPECT_GE(r.size, static_cast<long>(current.lSampleSize));
        EXPECT_EQ(static_cast<long>(current.lSampleSize), r.actual);
    }
    // Stamped when the camera's frame was complete: one camera interval
    // apart, within the capture's jitter.
    ExpectRunningStamps(records, 1, kNominal);
    EXPECT_NEAR(30.0, qztest::ArrivalRate(records, 1), 3.0);
    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
    auto dropped = QueryAs<IAMDroppedFrames>(pin_.Get(), IID_IAMDroppedFrames);
    long delivered = 0, average = 0;
    EXPECT_EQ(S_OK, dropped->GetNumNotDropped(&delivered));
    EXPECT_GE(delivered, 6);
    EXPECT_EQ(S_OK, dropped->GetAverageFrameSize(&average));
    EXPECT_EQ(static_cast<long>(current.lSampleSize), average);
}

TEST_F(Camera, SetFormatPacesToTheHostInterval) {
    // A host's frame rate through SetFormat: the connection carries it and
    // the frames come at that rate, the emulated camera running at 30. At 30
    // the pacing must not beat against the camera's own rate.
    for (double fps : {15.0, 5.0, 30.0}) {
        const auto interval = static_cast<REFERENCE_TIME>(static_cast<double>(kSecond) / fps);
        CMediaType wanted = Current();
        reinterpret_cast<VIDEOINFOHEADER*>(wanted.Format())->AvgTimePerFrame = interval;
        ASSERT_EQ(S_OK, config_->SetFormat(&wanted)) << fps;
        CMediaType now = Current();
        EXPECT_EQ(interval, Vih(&now)->AvgTimePerFrame) << fps;
        ConnectSink();
        EXPECT_EQ(interval, ConnectionInterval()) << fps;
        RunSettled();
        ASSERT_TRUE(WaitForSamples(fps >= 15 ? 17 : 9)) << fps;
        auto records = Records();
        EXPECT_NEAR(fps, qztest::ArrivalRate(records, 1), fps * 0.1);
        ExpectRunningStamps(records, 1, interval);
        // While running another interval is refused; the same type is not.
        CMediaType other(now);
        reinterpret_cast<VIDEOINFOHEADER*>(other.Format())->AvgTimePerFrame = kSecond / 2;
        EXPECT_EQ(VFW_E_NOT_STOPPED, config_->SetFormat(&other));
        EXPECT_EQ(S_OK, config_->SetFormat(&now));
        EXPECT_EQ(interval, ConnectionInterval());
        DropSink();
    }
    // No interval: the nominal one again.
    CMediaType any = Current();
    reinterpret_cast<VIDEOINFOHEADER*>(any.Format())->AvgTimePerFrame = 0;
    ASSERT_EQ(S_OK, config_->SetFormat(&any));
    CMediaType now = Current();
    EXPECT_EQ(kNominal, Vih(&now)->AvgTimePerFrame);
}

TEST_F(Camera, SetFormatTakesOnlyWhatThePinOffers) {
    // Types the way hosts send them: foreign subtypes at the current and at
    // another size, the same type again, copies with stale sample sizes.
    const CMediaType before = Current();
    ResolutionState state = {};
    ASSERT_EQ(S_OK, resolution_->GetResolution(&state));
    const BITMAPINFOHEADER current = Vih(&before)->bmiHeader;
    SIZE other = {};
    for (const auto& p : PlainPresets()) {
        if (p.width != current.biWidth || p.height != current.biHeight) {
            other = {p.width, p.height};
            break;
        }
    }
    ASSERT_GT(other.cx, 0);
    auto header = [](CMediaType& mt) { return reinterpret_cast<VIDEOINFOHEADER*>(mt.Format()); };
    auto otherSize = [&](CMediaType& mt) {
        header(mt)->bmiHeader.biWidth = other.cx;
        header(mt)->bmiHeader.biHeight = other.cy;
    };
    auto mjpg = [&](CMediaType& mt) {
        mt.SetSubtype(&MEDIASUBTYPE_MJPG);
        header(mt)->bmiHeader.biCompression = MAKEFOURCC('M', 'J', 'P', 'G');
    };
    auto stale = [&](CMediaType& mt) {
        header(mt)->bmiHeader.biSizeImage = 12345;
        mt.lSampleSize = 0;
    };
    const struct {
        const char* what;
        std::function<void(CMediaType&)> change;
        HRESULT expected;
        bool newSize;
    } cases[] = {
        {"MJPG at the current size", mjpg, VFW_E_INVALIDMEDIATYPE, false},
        {"MJPG at another size", [&](CMediaType& mt) { mjpg(mt), otherSize(mt); },
         VFW_E_INVALIDMEDIATYPE, false},
        {"another major type", [](CMediaType& mt) { mt.SetType(&MEDIATYPE_Audio); },
         VFW_E_INVALIDMEDIATYPE, false},
        {"another format type", [](CMediaType& mt) { mt.SetFormatType(&FORMAT_VideoInfo2); },
         VFW_E_INVALIDMEDIATYPE, false},
        {"an interval too short",
         [&](CMediaType& mt) { header(mt)->AvgTimePerFrame = kNominal - 1; }, E_INVALIDARG, false},
        {"an interval too long", [&](CMediaType& mt) { header(mt)->AvgTimePerFrame = kSecond + 1; },
         E_INVALIDARG, false},
        {"a negative interval", [&](CMediaType& mt) { header(mt)->AvgTimePerFrame = -kNominal; },
         E_INVALIDARG, false},
        {"the same type again", [](CMediaType&) {}, S_OK, false},
        {"stale sample sizes", stale, S_OK, false},
        {"stale sample sizes at another size", [&](CMediaType& mt) { stale(mt), otherSize(mt); },
         S_OK, true},
    };
    for (const auto& c : cases) {
        CMediaType mt(before);
        c.change(mt);
        EXPECT_EQ(c.expected, config_->SetFormat(&mt)) << c.what;
        CMediaType after = Current();
        ResolutionState now = {};
        ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
        if (!c.newSize) {
            EXPECT_TRUE(after == before) << c.what;
            EXPECT_EQ(0, std::memcmp(&state, &now, sizeof(state))) << c.what;
            continue;
        }
        // The sizes come from the pin, not from the host's copy.
        const BITMAPINFOHEADER& bmi = Vih(&after)->bmiHeader;
        EXPECT_EQ(other.cx, bmi.biWidth) << c.what;
        EXPECT_EQ(other.cy, bmi.biHeight) << c.what;
        const LONG stride = ((other.cx * 24 + 31) / 8) & ~3;
        EXPECT_EQ(static_cast<DWORD>(stride * other.cy), bmi.biSizeImage) << c.what;
        EXPECT_EQ(bmi.biSizeImage, after.lSampleSize) << c.what;
        EXPECT_EQ(kNominal, Vih(&after)->AvgTimePerFrame) << c.what;
        CMediaType back(before);
        ASSERT_EQ(S_OK, config_->SetFormat(&back));
        EXPECT_TRUE(Current() == before);
    }
}

TEST_F(Camera, ControlInterfacesReachTheCamera) {
    float gamma = 0;
    ASSERT_EQ(S_OK, image_->GetGamma(&gamma));
    EXPECT_EQ(S_OK, image_->SetGamma(2.0f));
    float now = 0;
    EXPECT_EQ(S_OK, image_->GetGamma(&now));
    EXPECT_FLOAT_EQ(2.0f, now);
    EXPECT_EQ(S_OK, image_->SetGamma(gamma));
    EXPECT_EQ(E_ACCESSDENIED, image_->IsGammaEnabled(nullptr));
    EXPECT_EQ(E_ACCESSDENIED, image_->GetGamma(nullptr));

    // Any non-zero axis is the top-bottom flip.
    BOOL flip = 0, mirror = 0;
    ASSERT_EQ(S_OK, image_->GetFlip(1, &flip));
    ASSERT_EQ(S_OK, image_->GetFlip(0, &mirror));
    EXPECT_EQ(S_OK, image_->SetFlip(5, TRUE));
    BOOL on = 0;
    EXPECT_EQ(S_OK, image_->GetFlip(1, &on));
    EXPECT_EQ(TRUE, on);
    EXPECT_EQ(S_OK, image_->GetFlip(0, &on));
    EXPECT_EQ(mirror, on);
    EXPECT_EQ(S_OK, image_->SetFlip(1, flip));

    USHORT exposureTime = 0;
    EXPECT_EQ(S_OK, exposure_->GetExposureTime(&exposureTime));
    BYTE target = 0;
    EXPECT_EQ(S_OK, exposure_->GetAutoExposureTarget(&target));
    float rate = -1;
    EXPECT_EQ(S_OK, image_->GetFrameRate(&rate));
    EXPECT_GE(rate, 0.0f);
    EXPECT_LE(rate, 1.0f);

    CameraCapability cap = {};
    EXPECT_EQ(S_OK, capability_->GetCapability(&cap));
    EXPECT_GT(cap.maxWidth, 0u);
    EXPECT_EQ(E_ACCESSDENIED, capability_->GetCapability(nullptr));
    EXPECT_EQ(E_ACCESSDENIED, capability_->IsMonochrome(nullptr));
    int index = -1;
    EXPECT_EQ(S_OK, device_->GetModelIndex(&index));
    EXPECT_GT(index, 0);
    BYTE address = 0;
    EXPECT_EQ(S_OK, device_->GetUsbAddress(&address));
    EXPECT_EQ(E_ACCESSDENIED, device_->GetUsbAddress(nullptr));
    EXPECT_EQ(E_ACCESSDENIED, resolution_->GetResolutionPresets(nullptr, nullptr));
    EXPECT_EQ(E_ACCESSDENIED, resolution_->SetResolution(nullptr));

    // The attached camera is listed with its address; a callback may stop early.
    struct Seen {
        int calls = 0;
        int address = -1;
        int stopAfter = 100;
    } seen;
    auto callback = [](int, int usbAddress, void* context) CALLBACK -> int {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        s->address = usbAddress;
        return s->calls < s->stopAfter ? 1 : 0;
    };
    EXPECT_EQ(S_OK, device_->EnumerateCameras(callback, &seen));
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(address, seen.address);
    EXPECT_EQ(E_ACCESSDENIED, device_->EnumerateCameras(nullptr, nullptr));

    // Mode 2 does not exist; the trigger needs triggered acquisition.
    EXPECT_EQ(E_ACCESSDENIED, output_->SetAcquisitionMode(2));
    EXPECT_EQ(E_ACCESSDENIED, output_->SoftwareTrigger());
    int mode = -1;
    EXPECT_EQ(S_OK, output_->GetAcquisitionMode(&mode));
    EXPECT_EQ(0, mode);
    // Stopped, a mode change starts no thread.
    EXPECT_EQ(S_OK, output_->SetAcquisitionMode(0));
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
}

TEST_F(Triggered, SoftwareTriggerGivesOneFrameEach) {
    ConnectSink();
    Run();
    ASSERT_TRUE(WaitForSamples(2));
    ASSERT_EQ(S_OK, output_->SetFramesPerTrigger(1));
    ASSERT_EQ(S_OK, output_->SetAcquisitionMode(1));
    int mode = -1;
    EXPECT_EQ(S_OK, output_->GetAcquisitionMode(&mode));
    EXPECT_EQ(1, mode);
    // The threads were restarted around the change.
    EXPECT_EQ(2, qztest::ThreadsStartedIn(module_));
    ClearRecords();
    // The acquisition loop clears pending triggers when it starts, so the
    // first trigger is repeated until a frame comes (once, normally).
    int firstTriggers = 0;
    ASSERT_NO_FATAL_FAILURE(TriggerUntilAFrame(&firstTriggers));
    ASSERT_EQ(1u, sink_->Pin()->RecordCount()) << firstTriggers << " triggers";
    for (size_t i = 2; i <= 4; ++i) {
        ASSERT_EQ(S_OK, output_->SoftwareTrigger());
        ASSERT_TRUE(WaitForSamples(i)) << i;
        EXPECT_EQ(i, sink_->Pin()->RecordCount());
    }
    ASSERT_EQ(S_OK, output_->SetAcquisitionMode(0));
    size_t before = sink_->Pin()->RecordCount();
    EXPECT_TRUE(WaitForSamples(before + 3));
    ASSERT_EQ(S_OK, control_->Stop());
}

TEST_F(Triggered, EveryTriggeredFrameGoesOutAtAnyAskedRate) {
    // A host asked for 1 frame per second; triggers come faster than that,
    // and each is a frame someone wanted.
    CMediaType slow = Current();
    reinterpret_cast<VIDEOINFOHEADER*>(slow.Format())->AvgTimePerFrame = kSecond;
    ASSERT_EQ(S_OK, config_->SetFormat(&slow));
    ConnectSink();
    ASSERT_EQ(S_OK, output_->SetFramesPerTrigger(1));
    ASSERT_EQ(S_OK, output_->SetAcquisitionMode(1));
    Run();
    // The acquisition loop clears pending triggers when it starts: trigger
    // until the first frame comes.
    int firstTriggers = 0;
    ASSERT_NO_FATAL_FAILURE(TriggerUntilAFrame(&firstTriggers));
    ASSERT_EQ(1u, sink_->Pin()->RecordCount()) << firstTriggers << " triggers";
    // Paced, a frame less than a second after the last would be left out.
    for (size_t i = 2; i <= 4; ++i) {
        ASSERT_EQ(S_OK, output_->SoftwareTrigger());
        ASSERT_TRUE(WaitForSamples(i)) << i;
    }
    EXPECT_EQ(4u, sink_->Pin()->RecordCount());
    ASSERT_EQ(S_OK, control_->Stop());
}

// Triggered frames of a connection in the RGB32 twin come in it, opaque.
TEST_F(Triggered, TriggeredFramesInTheRgb32Twin) {
    ConnectSink(qztest::TestSinkPin::Mode::OnlySubtype, nullptr, MEDIASUBTYPE_RGB32);
    CMediaType connected = Current();
    ASSERT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB32, connected.subtype));
    const BITMAPINFOHEADER& bmi = Vih(&connected)->bmiHeader;
    const long frameBytes = bmi.biWidth * bmi.biHeight * 4;
    ASSERT_EQ(S_OK, output_->SetFramesPerTrigger(1));
    ASSERT_EQ(S_OK, output_->SetAcquisitionMode(1));
    Run();
    int firstTriggers = 0;
    ASSERT_NO_FATAL_FAILURE(TriggerUntilAFrame(&firstTriggers));
    ASSERT_EQ(S_OK, output_->SoftwareTrigger());
    ASSERT_TRUE(WaitForSamples(2));
    ASSERT_EQ(S_OK, control_->Stop());
    ASSERT_EQ(S_OK, output_->SetAcquisitionMode(0));
    for (const auto& r : Records()) EXPECT_EQ(frameBytes, r.actual);
    std::vector<BYTE> frame;
    {
        CAutoLock lock(&sink_->Pin()->recordLock);
        frame = sink_->Pin()->lastFrame;
    }
    ASSERT_EQ(static_cast<size_t>(frameBytes), frame.size());
    bool varied = false;
    for (size_t i = 0; i < frame.size(); i += 4) {
        ASSERT_EQ(0xFF, frame[i + 3]) << i;
        varied = varied || frame[i] != frame[0];
    }
    EXPECT_TRUE(varied);
}

TEST_F(Colour, ColourRules) {
    BOOL mono = 7;
    ASSERT_EQ(S_OK, capability_->IsMonochrome(&mono));
    EXPECT_EQ(FALSE, mono);
    BYTE r = 0, g = 0, b = 0;
    EXPECT_EQ(S_OK, image_->GetColorGains(&r, &g, &b));
    EXPECT_EQ(S_OK, image_->SetColorGains(r, g, b));
    BYTE gain = 99;
    EXPECT_EQ(E_ACCESSDENIED, exposure_->SetMonoGain(10));
    EXPECT_EQ(E_ACCESSDENIED, exposure_->GetMonoGain(&gain));
    EXPECT_EQ(99, gain);
}

TEST_F(Mono, MonochromeRules) {
    BOOL mono = 7;
    ASSERT_EQ(S_OK, capability_->IsMonochrome(&mono));
    EXPECT_EQ(TRUE, mono);
    BYTE gain = 0;
    EXPECT_EQ(S_OK, exposure_->GetMonoGain(&gain));
    EXPECT_EQ(S_OK, exposure_->SetMonoGain(gain));
    BYTE r = 99, g = 99, b = 99;
    EXPECT_EQ(E_ACCESSDENIED, image_->SetColorGains(20, 20, 20));
    EXPECT_EQ(E_ACCESSDENIED, image_->GetColorGains(&r, &g, &b));
    EXPECT_EQ(99, r);
    EXPECT_EQ(E_ACCESSDENIED, image_->EnableSaturation(TRUE));
}

TEST_F(Camera5MP, OffersFiveSizesAndSetFormatPicksThePlainWindow) {
    EXPECT_EQ(8u, presets_.size());
    const SIZE expected[] = {{2592, 1944}, {2048, 1536}, {1600, 1200}, {1280, 1024}, {640, 480}};
    int count = 0;
    ASSERT_EQ(S_OK, config_->GetNumberOfCapabilities(&count, nullptr));
    ASSERT_EQ(5, count);
    for (int i = 0; i < 5; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        ASSERT_EQ(S_OK, config_->GetStreamCaps(i, &mt, nullptr));
        EXPECT_EQ(expected[i].cx, Vih(mt)->bmiHeader.biWidth);
        EXPECT_EQ(expected[i].cy, Vih(mt)->bmiHeader.biHeight);
        DeleteMediaType(mt);
    }
    for (int index : {5, 8}) {
        AM_MEDIA_TYPE* mt = nullptr;
        EXPECT_EQ(S_FALSE, config_->GetStreamCaps(index, &mt, nullptr));
        EXPECT_EQ(nullptr, mt);
    }

    // Connected and stopped: SetFormat changes the camera and the graph
    // reconnects the pin with the new size.
    ConnectSink();
    AM_MEDIA_TYPE* small = nullptr;
    ASSERT_EQ(S_OK, config_->GetStreamCaps(4, &small, nullptr));
    ASSERT_EQ(S_OK, config_->SetFormat(small));
    DeleteMediaType(small);
    ResolutionState state = {};
    ASSERT_EQ(S_OK, resolution_->GetResolution(&state));
    EXPECT_EQ(0, state.isRoi);
    EXPECT_EQ(7, state.x & 0xFF);  // the plain 640 x 480 window, not the binned one
    AM_MEDIA_TYPE connected = {};
    ASSERT_EQ(S_OK, pin_->ConnectionMediaType(&connected));
    EXPECT_EQ(640, Vih(&connected)->bmiHeader.biWidth);
    EXPECT_EQ(480, Vih(&connected)->bmiHeader.biHeight);
    FreeMediaType(connected);
    Run();
    ASSERT_TRUE(WaitForSamples(3));
    for (const auto& r : Records()) EXPECT_EQ(640 * 480 * 3, r.actual);

    // While running a different size is refused; a size no plain preset has too.
    CMediaType full = Current();
    reinterpret_cast<VIDEOINFOHEADER*>(full.Format())->bmiHeader.biWidth = 2592;
    reinterpret_cast<VIDEOINFOHEADER*>(full.Format())->bmiHeader.biHeight = 1944;
    EXPECT_EQ(VFW_E_NOT_STOPPED, config_->SetFormat(&full));
    ASSERT_EQ(S_OK, control_->Stop());
    CMediaType binned(full);
    reinterpret_cast<VIDEOINFOHEADER*>(binned.Format())->bmiHeader.biWidth = 1024;
    reinterpret_cast<VIDEOINFOHEADER*>(binned.Format())->bmiHeader.biHeight = 768;
    EXPECT_EQ(E_INVALIDARG, config_->SetFormat(&binned));
}

TEST_F(Camera5MP, RegionOfInterestWhileRunning) {
    CMediaType current = Current();
    ConnectSink();
    Run();
    ASSERT_TRUE(WaitForSamples(2));
    ResolutionState roi = {};
    roi.x = 0;
    roi.y = 0;
    roi.width = 320;
    roi.height = 240;
    roi.isRoi = 1;
    ASSERT_EQ(S_OK, resolution_->SetResolution(&roi));
    CMediaType now = Current();
    EXPECT_EQ(320, Vih(&now)->bmiHeader.biWidth);
    EXPECT_EQ(240, Vih(&now)->bmiHeader.biHeight);
    ClearRecords();
    ASSERT_TRUE(WaitForSamples(3));
    // The buffers keep their size; the frames are the new, smaller ones.
    for (const auto& r : Records()) {
        EXPECT_EQ(320 * 240 * 3, r.actual);
        EXPECT_GE(r.size, static_cast<long>(current.lSampleSize));
    }
    EXPECT_EQ(2, qztest::ThreadsStartedIn(module_));
    ASSERT_EQ(S_OK, control_->Stop());
}

TEST_F(Camera036, OffersTwoSizes) {
    EXPECT_EQ(3u, presets_.size());
    const SIZE expected[] = {{752, 480}, {640, 480}};
    int count = 0;
    ASSERT_EQ(S_OK, config_->GetNumberOfCapabilities(&count, nullptr));
    ASSERT_EQ(2, count);
    for (int i = 0; i < 2; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        ASSERT_EQ(S_OK, config_->GetStreamCaps(i, &mt, nullptr));
        EXPECT_EQ(expected[i].cx, Vih(mt)->bmiHeader.biWidth);
        EXPECT_EQ(expected[i].cy, Vih(mt)->bmiHeader.biHeight);
        DeleteMediaType(mt);
    }
    AM_MEDIA_TYPE* mt = nullptr;
    EXPECT_EQ(S_FALSE, config_->GetStreamCaps(2, &mt, nullptr));
}

TEST_F(TwoCameras, EnumerateAndSelectWhileRunning) {
    struct Seen {
        int calls = 0;
        int addresses[4] = {};
        int stopAfter = 100;
    } seen;
    auto callback = [](int index, int usbAddress, void* context) CALLBACK -> int {
        auto* s = static_cast<Seen*>(context);
        if (index >= 0 && index < 4) s->addresses[index] = usbAddress;
        ++s->calls;
        return s->calls < s->stopAfter ? 1 : 0;
    };
    ASSERT_EQ(S_OK, device_->EnumerateCameras(callback, &seen));
    ASSERT_EQ(2, seen.calls);
    EXPECT_NE(seen.addresses[0], seen.addresses[1]);
    Seen once;
    once.stopAfter = 1;
    EXPECT_EQ(S_OK, device_->EnumerateCameras(callback, &once));
    EXPECT_EQ(1, once.calls);

    BYTE first = 0;
    ASSERT_EQ(S_OK, device_->GetUsbAddress(&first));
    EXPECT_EQ(seen.addresses[0], first);
    BOOL mono = 7;
    ASSERT_EQ(S_OK, capability_->IsMonochrome(&mono));
    EXPECT_EQ(FALSE, mono);

    ConnectSink();
    Run();
    ASSERT_TRUE(WaitForSamples(2));
    // The 0.36-megapixel monochrome camera, while the graph runs.
    ASSERT_EQ(S_OK, device_->SelectCamera(static_cast<BYTE>(seen.addresses[1])));
    ASSERT_EQ(S_OK, capability_->IsMonochrome(&mono));
    EXPECT_EQ(TRUE, mono);
    // The pin's type follows the new camera: one of its plain sizes.
    CMediaType now = Current();
    const BITMAPINFOHEADER& bmi = Vih(&now)->bmiHeader;
    EXPECT_EQ(480, bmi.biHeight);
    EXPECT_TRUE(bmi.biWidth == 752 || bmi.biWidth == 640) << bmi.biWidth;
    ClearRecords();
    ASSERT_TRUE(WaitForSamples(3));
    for (const auto& r : Records()) EXPECT_EQ(static_cast<long>(bmi.biSizeImage), r.actual);

    // An address with no camera leaves the pin without one: black frames.
    EXPECT_EQ(E_ACCESSDENIED, device_->SelectCamera(250));
    mono = 7;
    EXPECT_EQ(E_ACCESSDENIED, capability_->IsMonochrome(&mono));
    EXPECT_EQ(7, mono);
    ClearRecords();
    ASSERT_TRUE(WaitForSamples(3));
    for (const auto& r : Records()) EXPECT_TRUE(r.allZero);
    EXPECT_EQ(1, qztest::ThreadsStartedIn(module_));

    // And back to the first camera.
    ASSERT_EQ(S_OK, device_->SelectCamera(first));
    ASSERT_EQ(S_OK, capability_->IsMonochrome(&mono));
    EXPECT_EQ(FALSE, mono);
    ClearRecords();
    ASSERT_TRUE(WaitForSamples(2));
    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
}

// Another camera under a live connection: its frames go under a type the
// downstream pin agreed to, or the switch is refused and nothing changes.
TEST_F(TwoCameras, SelectCameraUnderALiveConnection) {
    std::vector<int> addresses;
    auto collect = [](int, int usbAddress, void* context) CALLBACK -> int {
        static_cast<std::vector<int>*>(context)->push_back(usbAddress);
        return 1;
    };
    ASSERT_EQ(S_OK, device_->EnumerateCameras(collect, &addresses));
    ASSERT_EQ(2u, addresses.size());
    const BYTE colour5MP = static_cast<BYTE>(addresses[0]);  // 500D-C
    const BYTE mono036 = static_cast<BYTE>(addresses[1]);    // 36D-M
    constexpr BYTE kNone = 250;
    const struct {
        const char* name;
        BYTE from, to;
        bool running;
        bool sinkRefuses;
        HRESULT expected;
        BOOL monoAfter;  // -1: no camera
    } cases[] = {
        {"to a smaller camera", colour5MP, mono036, true, false, S_OK, TRUE},
        {"buffers too small", mono036, colour5MP, true, false, VFW_E_NOT_STOPPED, TRUE},
        {"type refused", colour5MP, mono036, true, true, VFW_E_NOT_STOPPED, FALSE},
        {"no camera, buffers too small", mono036, kNone, true, false, VFW_E_NOT_STOPPED, TRUE},
        {"no camera, black frames", colour5MP, kNone, true, false, E_ACCESSDENIED, -1},
        {"stopped: reconnected", colour5MP, mono036, false, false, S_OK, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE address = 0;
        if (device_->GetUsbAddress(&address) != S_OK || address != c.from) {
            ASSERT_EQ(S_OK, device_->SelectCamera(c.from));
        }
        ConnectSink();
        sink_->Pin()->refuseTypeChanges = c.sinkRefuses;
        CMediaType old = Current();
        const BITMAPINFOHEADER oldBmi = Vih(&old)->bmiHeader;
        if (c.running) {
            Run();
            ASSERT_TRUE(WaitForSamples(2));
        }
        EXPECT_EQ(c.expected, device_->SelectCamera(c.to));
        // Samples from here on are of the stream after the switch.
        size_t changedAt = sink_->Pin()->RecordCount();
        BOOL mono = -1;
        capability_->IsMonochrome(&mono);
        EXPECT_EQ(c.monoAfter, mono);
        CMediaType now = Current();
        const BITMAPINFOHEADER& bmi = Vih(&now)->bmiHeader;
        if (c.expected == VFW_E_NOT_STOPPED) {
            EXPECT_EQ(oldBmi.biWidth, bmi.biWidth);
            EXPECT_EQ(oldBmi.biHeight, bmi.biHeight);
        }
        if (!c.running) Run();
        ASSERT_TRUE(WaitForSamples(changedAt + 3));
        // The sink's connection follows ours, and every sample fits its type.
        AM_MEDIA_TYPE theirs = {};
        auto in = FindPinByDirection(sinkFilter_.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, in->ConnectionMediaType(&theirs));
        EXPECT_EQ(bmi.biWidth, Vih(&theirs)->bmiHeader.biWidth);
        EXPECT_EQ(bmi.biHeight, Vih(&theirs)->bmiHeader.biHeight);
        FreeMediaType(theirs);
        int typed = 0;
        SIZE last = {};
        LONG startWidth = c.running ? oldBmi.biWidth : bmi.biWidth;
        LONG startHeight = c.running ? oldBmi.biHeight : bmi.biHeight;
        EXPECT_EQ(-1, qztest::FirstMislabelled(Records(), startWidth, startHeight, &typed, &last));
        EXPECT_EQ(bmi.biWidth, last.cx);
        EXPECT_EQ(bmi.biHeight, last.cy);
        ASSERT_EQ(S_OK, control_->Stop());
        EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
        RemoveAllButFilter();
        sinkFilter_.Reset();
        sink_ = nullptr;
    }
    ASSERT_EQ(S_OK, device_->SelectCamera(colour5MP));
}

// The run's camera is unplugged after a number of frames and comes back a
// while later (QZ_EMULATED_UNPLUG "frames:ms"): the host hears of both
// through the graph's events, and the stream goes on.
TEST_F(DeviceLoss, UnplugAndReplugWhileRunning) {
    const char* plan = getenv("QZ_EMULATED_UNPLUG");
    ASSERT_TRUE(plan != nullptr);
    unsigned afterFrames = 0, awayMs = 0;
    ASSERT_EQ(2, sscanf(plan, "%u:%u", &afterFrames, &awayMs));
    const char* rate = getenv("QZ_EMULATED_FPS");
    const double fps = rate ? atof(rate) : 30.0;
    ASSERT_GT(fps, 0.0);
    // A still scene: frames after the return equal those before.
    BOOL autoExposure = FALSE;
    ASSERT_EQ(S_OK, exposure_->IsAutoExposureEnabled(&autoExposure));
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));

    auto events = QueryAs<IMediaEventEx>(graph_.Get(), IID_IMediaEventEx);
    ASSERT_TRUE(events);
    OAEVENT handle = 0;
    ASSERT_EQ(S_OK, events->GetEventHandle(&handle));
    Com<IUnknown> identity;
    ASSERT_EQ(S_OK, filter_->QueryInterface(IID_IUnknown, identity.OutVoid()));
    DWORD handlesBefore = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);

    ConnectSink();
    Run();
    // Waits for the next EC_DEVICE_LOST; the sink's count when it came.
    auto nextLoss = [&](LONG_PTR* param1, LONG_PTR* param2, size_t* samples) {
        DWORD start = GetTickCount();
        while (GetTickCount() - start < kWaitMs) {
            qztest::WaitSignalled(reinterpret_cast<HANDLE>(handle), 1000);
            long code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
                events->FreeEventParams(code, p1, p2);
                if (code != EC_DEVICE_LOST) continue;
                *param1 = p1;
                *param2 = p2;
                *samples = sink_->Pin()->RecordCount();
                return true;
            }
        }
        return false;
    };
    LONG_PTR p1 = 0, p2 = -1;
    size_t atLoss = 0, atReturn = 0;
    ASSERT_TRUE(nextLoss(&p1, &p2, &atLoss)) << "no word of the camera going";
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(identity.Get()), p1);
    EXPECT_EQ(0, p2);
    ASSERT_TRUE(nextLoss(&p1, &p2, &atReturn)) << "no word of the camera coming back";
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(identity.Get()), p1);
    EXPECT_EQ(1, p2);
    // Streaming resumed with the camera's frames, the same as before.
    ASSERT_TRUE(WaitForSamples(atReturn + 3));
    auto records = Records();
    ASSERT_GE(atLoss, 2u);
    const qztest::SampleRecord& before = records[atLoss - 2];
    for (size_t k = atReturn; k < records.size(); ++k) {
        EXPECT_EQ(before.actual, records[k].actual) << k;
        EXPECT_EQ(before.checksum, records[k].checksum) << k;
        EXPECT_FALSE(records[k].allZero) << k;
    }
    // The frames of the time away, give or take the recovery's pauses.
    auto dropped = QueryAs<IAMDroppedFrames>(pin_.Get(), IID_IAMDroppedFrames);
    long lost = 0;
    ASSERT_EQ(S_OK, dropped->GetNumDropped(&lost));
    RecordProperty("framesLost", static_cast<int>(lost));
    const double expected = awayMs * fps / 1000.0;
    EXPECT_GE(lost, expected * 0.8) << lost;
    EXPECT_LE(lost, expected * 1.3) << lost;
    // No word more.
    long code = 0;
    LONG_PTR q1 = 0, q2 = 0;
    while (events->GetEvent(&code, &q1, &q2, 0) == S_OK) {
        EXPECT_NE(EC_DEVICE_LOST, code);
        events->FreeEventParams(code, q1, q2);
    }
    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_EQ(0, qztest::ThreadsStartedIn(module_));
    DWORD handlesAfter = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
    // The sink's events and the graph's own come and go; the pin's threads
    // and the camera's reads leave none behind.
    EXPECT_LE(handlesAfter, handlesBefore + 8) << handlesBefore;
    EXPECT_EQ(S_OK, exposure_->EnableAutoExposure(autoExposure));
}

}  // namespace

// Our base classes inside Wine's DirectShow runtime: a source on
// CBaseOutputPin connected to the stock SampleGrabber and NullRenderer.
#include <atomic>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <uuids.h>

#include "dshow/unknown.h"
#include "win_test_support.h"

EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

using qztest::Com;
using qztest::FindPinByDirection;
using qztest::GrabberCounter;

namespace {

class BaseGraphTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        baseline_ = CUnknown::ObjectsActive();
        source_ = new qztest::TestSource(&sourceGone_);
        ASSERT_EQ(S_OK,
                  source_->NonDelegatingQueryInterface(IID_IBaseFilter, sourceFilter_.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IGraphBuilder, graph_.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, grabber_.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, renderer_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(sourceFilter_.Get(), L"source"));
        ASSERT_EQ(S_OK, graph_->AddFilter(grabber_.Get(), L"grabber"));
        ASSERT_EQ(S_OK, graph_->AddFilter(renderer_.Get(), L"renderer"));
        auto sg = qztest::QueryAs<ISampleGrabber>(grabber_.Get(), IID_ISampleGrabber);
        ASSERT_TRUE(sg);
        AM_MEDIA_TYPE want = {};
        want.majortype = MEDIATYPE_Video;
        want.subtype = MEDIASUBTYPE_RGB24;
        ASSERT_EQ(S_OK, sg->SetMediaType(&want));
        ASSERT_EQ(S_OK, sg->SetCallback(&counter_, 0));
        control_ = qztest::QueryAs<IMediaControl>(graph_.Get(), IID_IMediaControl);
        ASSERT_TRUE(control_);
    }

    void TearDown() override {
        if (control_) control_->Stop();
        control_.Reset();
        grabber_.Reset();
        renderer_.Reset();
        graph_.Reset();
        // Only our reference is left on the source once the graph is gone.
        if (sourceFilter_) {
            EXPECT_EQ(0u, sourceFilter_.Detach()->Release());
        }
        EXPECT_TRUE(sourceGone_.load());
        EXPECT_EQ(baseline_, CUnknown::ObjectsActive());
        CoUninitialize();
    }

    void RunUntilFiveSamples() {
        HRESULT hr = control_->Run();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        ASSERT_TRUE(qztest::WaitSignalled(counter_.reached, 20000));
    }

    LONG baseline_ = 0;
    std::atomic<bool> sourceGone_{false};
    qztest::TestSource* source_ = nullptr;
    Com<IBaseFilter> sourceFilter_;
    Com<IGraphBuilder> graph_;
    Com<IBaseFilter> grabber_;
    Com<IBaseFilter> renderer_;
    Com<IMediaControl> control_;
    GrabberCounter counter_;
};

TEST_F(BaseGraphTest, ConnectRunPauseStopDisconnect) {
    auto out = FindPinByDirection(sourceFilter_.Get(), PINDIR_OUTPUT);
    auto grabIn = FindPinByDirection(grabber_.Get(), PINDIR_INPUT);
    auto grabOut = FindPinByDirection(grabber_.Get(), PINDIR_OUTPUT);
    auto nullIn = FindPinByDirection(renderer_.Get(), PINDIR_INPUT);
    ASSERT_TRUE(out && grabIn && grabOut && nullIn);

    // Unconnected answers.
    Com<IPin> peer;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, out->ConnectedTo(peer.Out()));
    EXPECT_FALSE(peer);
    AM_MEDIA_TYPE mt = {};
    EXPECT_EQ(VFW_E_NOT_CONNECTED, out->ConnectionMediaType(&mt));

    ASSERT_EQ(S_OK, graph_->Connect(out.Get(), grabIn.Get()));
    ASSERT_EQ(S_OK, graph_->Connect(grabOut.Get(), nullIn.Get()));

    // The first of the source's own types was agreed.
    ASSERT_EQ(S_OK, out->ConnectedTo(peer.Out()));
    EXPECT_EQ(grabIn.Get(), peer.Get());
    ASSERT_EQ(S_OK, out->ConnectionMediaType(&mt));
    ASSERT_EQ(sizeof(VIDEOINFOHEADER), mt.cbFormat);
    EXPECT_EQ(64, reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biWidth);
    CoTaskMemFree(mt.pbFormat);
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, out->Connect(grabIn.Get(), nullptr));

    RunUntilFiveSamples();
    EXPECT_EQ(64 * 48 * 3, counter_.lastSize.load());
    EXPECT_TRUE(source_->Pin()->threadRunning.load());

    ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    OAFilterState state = 0;
    EXPECT_TRUE(SUCCEEDED(control_->GetState(5000, &state)));
    EXPECT_EQ(State_Paused, state);
    FILTER_STATE own;
    EXPECT_EQ(S_OK, sourceFilter_->GetState(0, &own));
    EXPECT_EQ(State_Paused, own);

    // Connection changes are refused while not stopped.
    EXPECT_EQ(VFW_E_NOT_STOPPED, out->Disconnect());

    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_FALSE(source_->Pin()->threadRunning.load());
    EXPECT_EQ(S_OK, sourceFilter_->GetState(0, &own));
    EXPECT_EQ(State_Stopped, own);

    EXPECT_EQ(S_OK, graph_->Disconnect(out.Get()));
    EXPECT_EQ(S_OK, graph_->Disconnect(grabIn.Get()));
    EXPECT_EQ(S_FALSE, out->Disconnect());
    EXPECT_EQ(VFW_E_NOT_CONNECTED, out->ConnectedTo(peer.Out()));
    EXPECT_EQ(S_OK, graph_->RemoveFilter(sourceFilter_.Get()));
}

TEST_F(BaseGraphTest, RenderStreamThroughCaptureGraphBuilder) {
    Com<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_ICaptureGraphBuilder2, builder.OutVoid()));
    ASSERT_EQ(S_OK, builder->SetFiltergraph(graph_.Get()));
    HRESULT hr = builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, sourceFilter_.Get(),
                                       grabber_.Get(), renderer_.Get());
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    // The capture pin was found by its category, and the pin is connected.
    Com<IPin> pin;
    ASSERT_EQ(S_OK, builder->FindPin(sourceFilter_.Get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE,
                                     &MEDIATYPE_Video, FALSE, 0, pin.Out()));
    Com<IPin> peer;
    EXPECT_EQ(S_OK, pin->ConnectedTo(peer.Out()));

    RunUntilFiveSamples();
    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_FALSE(source_->Pin()->threadRunning.load());
    builder.Reset();
    // Tear the graph down with its filters; the fixture checks the counts.
    auto all = qztest::FiltersOf(graph_.Get());
    ASSERT_FALSE(all.empty());
    for (const auto& each : all) EXPECT_EQ(S_OK, graph_->RemoveFilter(each.Get()));
    EXPECT_FALSE(pin->ConnectedTo(peer.Out()) == S_OK);
}

TEST_F(BaseGraphTest, ConnectWhilePausedIsRefused) {
    // A second source and a second grabber, unconnected, in the paused graph.
    std::atomic<bool> secondGone{false};
    auto* second = new qztest::TestSource(&secondGone);
    Com<IBaseFilter> secondFilter;
    ASSERT_EQ(S_OK, second->NonDelegatingQueryInterface(IID_IBaseFilter, secondFilter.OutVoid()));
    Com<IBaseFilter> grabber2;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IBaseFilter, grabber2.OutVoid()));
    ASSERT_EQ(S_OK, graph_->AddFilter(secondFilter.Get(), L"second"));
    ASSERT_EQ(S_OK, graph_->AddFilter(grabber2.Get(), L"grabber2"));

    auto out = FindPinByDirection(sourceFilter_.Get(), PINDIR_OUTPUT);
    auto grabIn = FindPinByDirection(grabber_.Get(), PINDIR_INPUT);
    ASSERT_EQ(S_OK, graph_->Connect(out.Get(), grabIn.Get()));
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));

    auto out2 = FindPinByDirection(secondFilter.Get(), PINDIR_OUTPUT);
    auto grab2In = FindPinByDirection(grabber2.Get(), PINDIR_INPUT);
    EXPECT_EQ(VFW_E_NOT_STOPPED, graph_->ConnectDirect(out2.Get(), grab2In.Get(), nullptr));
    EXPECT_EQ(VFW_E_NOT_STOPPED, out2->Connect(grab2In.Get(), nullptr));
    Com<IPin> peer;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, out2->ConnectedTo(peer.Out()));

    ASSERT_EQ(S_OK, control_->Stop());
    // Stopped, the same connection works.
    EXPECT_EQ(S_OK, graph_->ConnectDirect(out2.Get(), grab2In.Get(), nullptr));
    EXPECT_EQ(S_OK, graph_->RemoveFilter(secondFilter.Get()));
    EXPECT_EQ(S_OK, graph_->RemoveFilter(grabber2.Get()));
    out2.Reset();
    grab2In.Reset();
    EXPECT_EQ(0u, secondFilter.Detach()->Release());
    EXPECT_TRUE(secondGone.load());
}

TEST_F(BaseGraphTest, SinkOfferingOnlyAMajorTypeIsRefused) {
    auto* sink = new qztest::TestSink();
    sink->Pin()->mode = qztest::TestSinkPin::Mode::MajorTypeOnly;
    Com<IBaseFilter> sinkFilter;
    ASSERT_EQ(S_OK, sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter.OutVoid()));
    ASSERT_EQ(S_OK, graph_->AddFilter(sinkFilter.Get(), L"sink"));
    auto out = FindPinByDirection(sourceFilter_.Get(), PINDIR_OUTPUT);
    auto in = FindPinByDirection(sinkFilter.Get(), PINDIR_INPUT);

    EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, out->Connect(in.Get(), nullptr));
    EXPECT_TRUE(FAILED(graph_->ConnectDirect(out.Get(), in.Get(), nullptr)));
    // A partial type naming only the major type finds nothing either.
    AM_MEDIA_TYPE partial = {};
    partial.majortype = MEDIATYPE_Video;
    EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, out->Connect(in.Get(), &partial));
    Com<IPin> peer;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, out->ConnectedTo(peer.Out()));
    EXPECT_EQ(VFW_E_NOT_CONNECTED, in->ConnectedTo(peer.Out()));
    EXPECT_EQ(S_OK, graph_->RemoveFilter(sinkFilter.Get()));
    in.Reset();
    EXPECT_EQ(0u, sinkFilter.Detach()->Release());
}

TEST_F(BaseGraphTest, PartialTypeSelectsAmongOwnTypesAndFullTypeIsExact) {
    auto* sink = new qztest::TestSink();
    Com<IBaseFilter> sinkFilter;
    ASSERT_EQ(S_OK, sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter.OutVoid()));
    ASSERT_EQ(S_OK, graph_->AddFilter(sinkFilter.Get(), L"sink"));
    auto out = FindPinByDirection(sourceFilter_.Get(), PINDIR_OUTPUT);
    auto in = FindPinByDirection(sinkFilter.Get(), PINDIR_INPUT);

    // Enumeration lists exactly the two own types.
    Com<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, out->EnumMediaTypes(types.Out()));
    AM_MEDIA_TYPE* got[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(S_FALSE, types->Next(3, got, &fetched));
    EXPECT_EQ(2u, fetched);
    for (ULONG i = 0; i < fetched; ++i) DeleteMediaType(got[i]);

    // A full type that is the second own type connects with exactly it.
    CMediaType second;
    ASSERT_EQ(S_OK, source_->Pin()->GetMediaType(1, &second));
    ASSERT_EQ(S_OK, out->Connect(in.Get(), &second));
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(S_OK, out->ConnectionMediaType(&mt));
    EXPECT_EQ(32, reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biWidth);
    FreeMediaType(mt);
    EXPECT_EQ(S_OK, out->QueryAccept(&second));
    EXPECT_EQ(S_OK, out->Disconnect());
    EXPECT_EQ(S_OK, in->Disconnect());

    // A full type the source does not have is refused.
    CMediaType odd(second);
    reinterpret_cast<VIDEOINFOHEADER*>(odd.Format())->bmiHeader.biWidth = 33;
    EXPECT_EQ(S_FALSE, out->QueryAccept(&odd));
    EXPECT_TRUE(FAILED(out->Connect(in.Get(), &odd)));

    // Pin information.
    PIN_INFO info = {};
    ASSERT_EQ(S_OK, out->QueryPinInfo(&info));
    EXPECT_STREQ(L"Out", info.achName);
    EXPECT_EQ(PINDIR_OUTPUT, info.dir);
    EXPECT_EQ(sourceFilter_.Get(), info.pFilter);
    info.pFilter->Release();
    LPWSTR id = nullptr;
    ASSERT_EQ(S_OK, out->QueryId(&id));
    EXPECT_STREQ(L"Out", id);
    Com<IPin> byId;
    EXPECT_EQ(S_OK, sourceFilter_->FindPin(id, byId.Out()));
    EXPECT_EQ(out.Get(), byId.Get());
    CoTaskMemFree(id);
    // An output pin never receives a connection.
    EXPECT_TRUE(FAILED(out->ReceiveConnection(in.Get(), &second)));

    EXPECT_EQ(S_OK, graph_->RemoveFilter(sinkFilter.Get()));
    in.Reset();
    EXPECT_EQ(0u, sinkFilter.Detach()->Release());
}

TEST_F(BaseGraphTest, FilterInfoClockAndClassId) {
    FILTER_INFO info = {};
    ASSERT_EQ(S_OK, sourceFilter_->QueryFilterInfo(&info));
    EXPECT_STREQ(L"source", info.achName);
    EXPECT_TRUE(info.pGraph != nullptr);
    if (info.pGraph) info.pGraph->Release();
    CLSID clsid;
    EXPECT_EQ(S_OK, sourceFilter_->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(qztest::TestSource::kClsid, clsid));
    EXPECT_EQ(E_NOTIMPL, sourceFilter_->QueryVendorInfo(nullptr));

    // Running sets the graph's clock on the filter.
    auto out = FindPinByDirection(sourceFilter_.Get(), PINDIR_OUTPUT);
    auto grabIn = FindPinByDirection(grabber_.Get(), PINDIR_INPUT);
    auto grabOut = FindPinByDirection(grabber_.Get(), PINDIR_OUTPUT);
    auto nullIn = FindPinByDirection(renderer_.Get(), PINDIR_INPUT);
    ASSERT_EQ(S_OK, graph_->Connect(out.Get(), grabIn.Get()));
    ASSERT_EQ(S_OK, graph_->Connect(grabOut.Get(), nullIn.Get()));
    RunUntilFiveSamples();
    Com<IReferenceClock> clock;
    EXPECT_EQ(S_OK, sourceFilter_->GetSyncSource(clock.Out()));
    EXPECT_TRUE(clock);
    REFERENCE_TIME now = 0;
    EXPECT_EQ(S_OK, source_->StreamTime(&now));
    ASSERT_EQ(S_OK, control_->Stop());
    clock.Reset();

    Com<IEnumPins> pins;
    ASSERT_EQ(S_OK, sourceFilter_->EnumPins(pins.Out()));
    IPin* p[2] = {};
    ULONG n = 0;
    EXPECT_EQ(S_FALSE, pins->Next(2, p, &n));
    EXPECT_EQ(1u, n);
    if (n) p[0]->Release();
    EXPECT_EQ(S_OK, pins->Reset());
    EXPECT_EQ(S_FALSE, pins->Skip(2));
}

}  // namespace

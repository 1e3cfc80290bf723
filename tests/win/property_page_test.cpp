// CBasePropertyPage inside the OLE property frame, driven by window messages.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <windows.h>
#include <olectl.h>
#include <prsht.h>

#include "dshow/property_page.h"
#include "dshow/unknown.h"
#include "property_frame.h"
#include "win_test_support.h"

namespace {

constexpr int kDialogId = 201;
constexpr int kTitleId = 202;
constexpr int kCheckId = 1001;

// {5D1C6A2E-2B1F-4E70-9C55-3E8A0B7C1D10}
const CLSID kPageClsid = {
    0x5d1c6a2e, 0x2b1f, 0x4e70, {0x9c, 0x55, 0x3e, 0x8a, 0x0b, 0x7c, 0x1d, 0x10}};

struct PageLog {
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> activated{0};
    std::atomic<int> deactivated{0};
    std::atomic<int> applied{0};
    std::atomic<int> destroyed{0};
    std::atomic<HWND> window{nullptr};
    std::atomic<class TestPage*> page{nullptr};
    HANDLE activatedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};
PageLog g_log;

class TestPage : public CBasePropertyPage {
  public:
    TestPage()
        : CBasePropertyPage(L"Test page", nullptr, kDialogId, kTitleId, GetModuleHandleW(nullptr)) {
    }
    ~TestPage() override { ++g_log.destroyed; }
    HRESULT OnConnect(IUnknown* object) override {
        if (!object) return E_POINTER;
        ++g_log.connected;
        return S_OK;
    }
    HRESULT OnDisconnect() override {
        ++g_log.disconnected;
        return S_OK;
    }
    HRESULT OnActivate() override {
        ++g_log.activated;
        g_log.window = hwnd_;
        SetEvent(g_log.activatedEvent);
        return S_OK;
    }
    HRESULT OnDeactivate() override {
        ++g_log.deactivated;
        return S_OK;
    }
    HRESULT OnApplyChanges() override {
        ++g_log.applied;
        return S_OK;
    }
    INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_COMMAND && LOWORD(wParam) == kCheckId && HIWORD(wParam) == BN_CLICKED) {
            SetDirty();
            return TRUE;
        }
        return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
    }
};

class PageFactory : public IClassFactory {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* page = new TestPage();
        g_log.page = page;
        page->NonDelegatingAddRef();
        HRESULT hr = page->NonDelegatingQueryInterface(riid, ppv);
        page->NonDelegatingRelease();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// The object whose properties the frame shows.
class Subject : public CUnknown {
  public:
    Subject() : CUnknown(L"Subject", nullptr) {}
};

TEST(PropertyPage, ActivateDirtyApplyAndClose) {
    ASSERT_TRUE(qztest::JoinPageDesktop());
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    LONG baseline = CUnknown::ObjectsActive();
    PageFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(kPageClsid, &factory, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie));

    auto* subject = new Subject();
    subject->NonDelegatingAddRef();
    IUnknown* objects[] = {
        reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(subject))};
    CLSID pages[] = {kPageClsid};

    struct Seen {
        bool activated = false;
        HRESULT dirtyBefore = E_FAIL, dirtyAfterClick = E_FAIL, dirtyAfterApply = E_FAIL;
        int appliedOnce = -1, appliedTwice = -1;
        bool checked = false;
        bool sized = false;
        SIZE info = {}, expected = {};
        bool closed = false;
    } seen;

    // The frame is modal on this thread; a second thread drives it.
    std::thread driver([&] {
        qztest::JoinPageDesktop();
        seen.activated = qztest::WaitSignalled(g_log.activatedEvent, 30000);
        HWND page = g_log.window.load();
        TestPage* object = g_log.page.load();
        if (seen.activated && page && object) {
            seen.dirtyBefore = object->IsPageDirty();
            SendMessageW(GetDlgItem(page, kCheckId), BM_CLICK, 0, 0);
            seen.checked =
                SendMessageW(GetDlgItem(page, kCheckId), BM_GETCHECK, 0, 0) == BST_CHECKED;
            seen.dirtyAfterClick = object->IsPageDirty();
            object->Apply();
            seen.appliedOnce = g_log.applied.load();
            seen.dirtyAfterApply = object->IsPageDirty();
            object->Apply();
            seen.appliedTwice = g_log.applied.load();

            // The page size the frame was told: the dialog template's size.
            PROPPAGEINFO info = {};
            if (SUCCEEDED(object->GetPageInfo(&info))) {
                seen.info = info.size;
                RECT r = {0, 0, 180, 90};
                MapDialogRect(page, &r);
                seen.expected = {r.right, r.bottom};
                seen.sized = info.pszTitle && wcscmp(info.pszTitle, L"Test Page") == 0;
                CoTaskMemFree(info.pszTitle);
            }
        }
        // Close the frame as a user would: its Cancel button.
        HWND frame = page ? GetAncestor(page, GA_ROOT) : nullptr;
        if (frame) seen.closed = PostMessageW(frame, PSM_PRESSBUTTON, PSBTN_CANCEL, 0) != 0;
    });
    HRESULT hr =
        OleCreatePropertyFrame(nullptr, 10, 10, L"Test", 1, objects, 1, pages, 0, 0, nullptr);
    driver.join();
    EXPECT_EQ(S_OK, hr);

    EXPECT_TRUE(seen.activated);
    EXPECT_EQ(S_FALSE, seen.dirtyBefore);
    EXPECT_TRUE(seen.checked);
    EXPECT_EQ(S_OK, seen.dirtyAfterClick);
    EXPECT_EQ(1, seen.appliedOnce);
    EXPECT_EQ(S_FALSE, seen.dirtyAfterApply);
    EXPECT_EQ(1, seen.appliedTwice);  // nothing to apply the second time
    EXPECT_TRUE(seen.sized);
    EXPECT_EQ(seen.expected.cx, seen.info.cx);
    EXPECT_EQ(seen.expected.cy, seen.info.cy);
    EXPECT_TRUE(seen.closed);

    // The frame let go of the page: deactivated, disconnected, destroyed.
    EXPECT_EQ(1, g_log.connected.load());
    EXPECT_EQ(1, g_log.activated.load());
    EXPECT_EQ(1, g_log.deactivated.load());
    EXPECT_EQ(1, g_log.destroyed.load());

    CoRevokeClassObject(cookie);
    EXPECT_EQ(0u, subject->NonDelegatingRelease());
    EXPECT_EQ(baseline, CUnknown::ObjectsActive());
    CoUninitialize();
}

TEST(PropertyPage, ObjectsAndStateOutsideAFrame) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    LONG baseline = CUnknown::ObjectsActive();
    int connected = g_log.connected, disconnected = g_log.disconnected;
    auto* page = new TestPage();
    qztest::Com<IPropertyPage> pp;
    ASSERT_EQ(S_OK, page->NonDelegatingQueryInterface(IID_IPropertyPage, pp.OutVoid()));
    RECT rc = {0, 0, 100, 100};
    // Nothing to show before an object is set, nothing to apply without a site.
    EXPECT_EQ(E_UNEXPECTED, pp->Activate(GetDesktopWindow(), &rc, FALSE));
    EXPECT_EQ(E_UNEXPECTED, pp->Apply());
    auto* subject = new Subject();
    subject->NonDelegatingAddRef();
    IUnknown* objects[] = {
        reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(subject))};
    EXPECT_EQ(S_OK, pp->SetObjects(1, objects));
    EXPECT_EQ(connected + 1, g_log.connected.load());
    EXPECT_EQ(E_POINTER, pp->SetObjects(1, nullptr));
    EXPECT_EQ(S_FALSE, pp->IsPageDirty());
    EXPECT_EQ(E_UNEXPECTED, pp->Deactivate());
    EXPECT_EQ(S_OK, pp->SetObjects(0, nullptr));
    EXPECT_EQ(disconnected + 1, g_log.disconnected.load());
    EXPECT_EQ(E_POINTER, pp->GetPageInfo(nullptr));
    pp.Reset();
    EXPECT_EQ(0u, subject->NonDelegatingRelease());
    EXPECT_EQ(baseline, CUnknown::ObjectsActive());
    CoUninitialize();
}

}  // namespace

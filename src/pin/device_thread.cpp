#include "pin/device_thread.h"

#include <objbase.h>

namespace {
typedef HRESULT(WINAPI* CoInitializeExFn)(LPVOID, DWORD);
typedef void(WINAPI* CoUninitializeFn)();
typedef HRESULT(WINAPI* SetThreadDescriptionFn)(HANDLE, PCWSTR);

// Names the calling thread for debuggers and profilers (Windows 10 1607 and
// later; older systems have no thread names and the thread stays unnamed).
void NameThisThread(const wchar_t* name) {
    HMODULE kernel = GetModuleHandleW(L"kernelbase.dll");
    if (!kernel) kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto set = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set) set(GetCurrentThread(), name);
}
}  // namespace

CDeviceThread::~CDeviceThread() { JoinThreads(); }

LONG CDeviceThread::IsStopRequested() { return InterlockedCompareExchange(&stopFlag, 0, 0); }

LONG CDeviceThread::ClearStop() { return InterlockedExchange(&stopFlag, 0); }

LONG CDeviceThread::RequestStop() { return InterlockedExchange(&stopFlag, 1); }

DWORD CDeviceThread::RunInApartment(CDeviceThread* self, bool acquisition) {
    NameThisThread(acquisition ? kAcquisitionThreadName : kProcessingThreadName);
    // ole32 is loaded by every DirectShow host; look COM up there rather than
    // tie the module's load to it.
    HRESULT init = E_FAIL;
    HMODULE ole = GetModuleHandleW(L"ole32.dll");
    CoUninitializeFn uninit = nullptr;
    if (ole) {
        auto initEx = reinterpret_cast<CoInitializeExFn>(
            reinterpret_cast<void*>(GetProcAddress(ole, "CoInitializeEx")));
        uninit = reinterpret_cast<CoUninitializeFn>(
            reinterpret_cast<void*>(GetProcAddress(ole, "CoUninitialize")));
        if (initEx) init = initEx(nullptr, COINIT_DISABLE_OLE1DDE);
    }
    DWORD result = acquisition ? self->AcquisitionThreadProc() : self->ProcessingThreadProc();
    if (SUCCEEDED(init) && uninit) uninit();
    return result;
}

DWORD WINAPI CDeviceThread::AcquisitionStart(LPVOID self) {
    return RunInApartment(static_cast<CDeviceThread*>(self), true);
}

DWORD WINAPI CDeviceThread::ProcessingStart(LPVOID self) {
    return RunInApartment(static_cast<CDeviceThread*>(self), false);
}

BOOL CDeviceThread::StartThreads(BOOL withAcquisition) {
    CAutoLock lock(&threadLock);
    if (threadCount != 0) return FALSE;
    threadCount = 1;
    ClearStop();
    if (withAcquisition) {
        acquisitionThread = CreateThread(nullptr, 0, AcquisitionStart, this, 0, nullptr);
        if (!acquisitionThread) {
            threadCount = 0;
            return FALSE;
        }
        SetThreadPriority(acquisitionThread, THREAD_PRIORITY_HIGHEST);
    }
    processingThreads[0] = CreateThread(nullptr, 0, ProcessingStart, this, 0, nullptr);
    if (!processingThreads[0]) {
        RequestStop();
        JoinThreads();
        threadCount = 0;
        return FALSE;
    }
    return TRUE;
}

void CDeviceThread::StopThreads() {
    // Host threads stop the capture threads from the graph (Inactive) and
    // from the control interfaces; the lock keeps them from closing the same
    // handles twice. The capture threads never take it.
    CAutoLock lock(&threadLock);
    if (threadCount != 0) RequestStop();
    JoinThreads();
}

BOOL CDeviceThread::ThreadsRunning() {
    CAutoLock lock(&threadLock);
    return threadCount != 0;
}

void CDeviceThread::JoinThreads() {
    if (acquisitionThread) {
        WaitForSingleObject(acquisitionThread, INFINITE);
        CloseHandle(acquisitionThread);
        acquisitionThread = nullptr;
    }
    if (threadCount != 0) {
        int n = 0;
        HANDLE handles[1];
        for (int i = 0; i < threadCount; ++i) {
            if (processingThreads[i]) handles[n++] = processingThreads[i];
        }
        if (n > 0) WaitForMultipleObjects(static_cast<DWORD>(n), handles, TRUE, INFINITE);
        for (int i = 0; i < threadCount; ++i) {
            if (processingThreads[i]) CloseHandle(processingThreads[i]);
            processingThreads[i] = nullptr;
        }
        threadCount = 0;
    }
}

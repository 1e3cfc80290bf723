// Owner of the pin's capture threads: one optional acquisition thread and one
// processing thread, started and stopped together.
#pragma once

#include <windows.h>

#include "dshow/lock.h"

class CDeviceThread {
  public:
    // The names the capture threads carry (SetThreadDescription), so that a
    // profiler or a benchmark tells them apart from the host's threads.
    static constexpr const wchar_t* kAcquisitionThreadName = L"QZ acquisition";
    static constexpr const wchar_t* kProcessingThreadName = L"QZ processing";

    CDeviceThread() = default;
    // Waits for threads that still exist; normally none are left by then.
    virtual ~CDeviceThread();
    CDeviceThread(const CDeviceThread&) = delete;
    CDeviceThread& operator=(const CDeviceThread&) = delete;

    virtual LONG IsStopRequested();
    // Returns the old stop flag.
    virtual LONG ClearStop();
    virtual LONG RequestStop();
    virtual DWORD AcquisitionThreadProc() = 0;
    virtual DWORD ProcessingThreadProc() = 0;

    // Starts the processing thread, and the acquisition thread when asked.
    // FALSE when threads already run or one cannot be created (none is then
    // left running).
    BOOL StartThreads(BOOL withAcquisition);
    // Asks the threads to stop and joins them.
    void StopThreads();
    BOOL ThreadsRunning();

  protected:
    // Joins the threads without asking them to stop.
    void JoinThreads();

    HANDLE acquisitionThread = nullptr;
    HANDLE processingThreads[1] = {};
    int threadCount = 0;
    CCritSec threadLock;
    volatile LONG stopFlag = 0;

  private:
    static DWORD WINAPI AcquisitionStart(LPVOID self);
    static DWORD WINAPI ProcessingStart(LPVOID self);
    static DWORD RunInApartment(CDeviceThread* self, bool acquisition);
};

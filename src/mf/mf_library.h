// Media Foundation's platform (mfplat.dll), loaded at run time: Windows N and
// KN editions without the Media Feature Pack and Windows Server without the
// Media Foundation feature have none, and the DirectShow side of the module
// and qzcapture must load and work there. Nothing outside the media source,
// its activation and the virtual-camera command calls Media Foundation, and
// they call it only through a CMfLibrary.
#pragma once

#include <memory>

#include <windows.h>
#include <mfidl.h>
#include <mfobjects.h>

// What a caller gets when Media Foundation is not installed.
inline HRESULT MediaFoundationMissing() { return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND); }

// The functions of mfplat.dll the module uses. An object holds its own
// reference to the library, so the functions stay valid while it lives.
class CMfLibrary {
  public:
    // The library with every function found, or null when mfplat.dll (or one
    // of its functions) is missing.
    static std::shared_ptr<const CMfLibrary> Load();
    ~CMfLibrary();
    CMfLibrary(const CMfLibrary&) = delete;
    CMfLibrary& operator=(const CMfLibrary&) = delete;

    HRESULT(STDAPICALLTYPE* Startup)(ULONG version, DWORD flags) = nullptr;
    HRESULT(STDAPICALLTYPE* Shutdown)() = nullptr;
    HRESULT(STDAPICALLTYPE* CreateEventQueue)(IMFMediaEventQueue** queue) = nullptr;
    HRESULT(STDAPICALLTYPE* CreateAttributes)(IMFAttributes** attributes, UINT32 size) = nullptr;
    HRESULT(STDAPICALLTYPE* CreateMediaType)(IMFMediaType** type) = nullptr;
    HRESULT(STDAPICALLTYPE* CreateStreamDescriptor)
    (DWORD id, DWORD count, IMFMediaType** types, IMFStreamDescriptor** descriptor) = nullptr;
    HRESULT(STDAPICALLTYPE* CreatePresentationDescriptor)
    (DWORD count, IMFStreamDescriptor** streams, IMFPresentationDescriptor** descriptor) = nullptr;
    HRESULT(STDAPICALLTYPE* CreateMemoryBuffer)(DWORD length, IMFMediaBuffer** buffer) = nullptr;
    HRESULT(STDAPICALLTYPE* CreateSample)(IMFSample** sample) = nullptr;

  private:
    CMfLibrary() = default;
    HMODULE module_ = nullptr;
};

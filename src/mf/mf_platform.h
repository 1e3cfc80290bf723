// What the media source and the virtual camera need of Windows that the
// MinGW-w64 headers do not declare, written from Microsoft's documentation of
// mfvirtualcamera.h, and the attributes of our own.
#pragma once

#include <windows.h>
#include <mfidl.h>
#include <mfobjects.h>

// ---- mfvirtualcamera.h (Windows 11, mfsensorgroup.dll) -----------------------------

enum QZ_MFVirtualCameraType { QZ_MFVirtualCameraType_SoftwareCameraSource = 0 };
enum QZ_MFVirtualCameraLifetime {
    QZ_MFVirtualCameraLifetime_Session = 0,  // removed when the creating process lets go of it
    QZ_MFVirtualCameraLifetime_System = 1    // stays across sessions and restarts until removed
};
enum QZ_MFVirtualCameraAccess {
    QZ_MFVirtualCameraAccess_CurrentUser = 0,
    QZ_MFVirtualCameraAccess_AllUsers = 1  // needs an administrator
};

// IMFVirtualCamera: an IMFAttributes store with the camera's own methods
// after it, in the order the SDK declares them.
struct QZIMFVirtualCamera : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE AddDeviceSourceInfo(LPCWSTR deviceSourceInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddProperty(const void* key, ULONG type, const BYTE* data,
                                                  ULONG size) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddRegistryEntry(LPCWSTR entryName, LPCWSTR subkeyPath,
                                                       DWORD regType, const BYTE* data,
                                                       ULONG size) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start(IMFAsyncCallback* callback) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** source) = 0;
    virtual HRESULT STDMETHODCALLTYPE SendCameraProperty(REFGUID propertySet, ULONG propertyId,
                                                         ULONG propertyFlags, void* propertyPayload,
                                                         ULONG propertyPayloadLength, void* data,
                                                         ULONG dataLength, ULONG* dataWritten) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSyncEvent(REFGUID kseventSet, ULONG kseventId,
                                                      ULONG kseventFlags, HANDLE eventHandle,
                                                      IUnknown** cameraSyncObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSyncSemaphore(REFGUID kseventSet, ULONG kseventId,
                                                          ULONG kseventFlags,
                                                          HANDLE semaphoreHandle,
                                                          LONG semaphoreAdjustment,
                                                          IUnknown** cameraSyncObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};

// MFCreateVirtualCamera, looked up in mfsensorgroup.dll at run time.
using QZMFCreateVirtualCamera = HRESULT(STDAPICALLTYPE*)(
    QZ_MFVirtualCameraType type, QZ_MFVirtualCameraLifetime lifetime,
    QZ_MFVirtualCameraAccess access, LPCWSTR friendlyName, LPCWSTR sourceId, const GUID* categories,
    ULONG categoryCount, QZIMFVirtualCamera** virtualCamera);

// KSCATEGORY_VIDEO_CAMERA {E5323777-F976-4F5B-9B55-B94699C46E44}: the category
// apps enumerate cameras in.
inline constexpr GUID kQzCategoryVideoCamera = {
    0xe5323777, 0xf976, 0x4f5b, {0x9b, 0x55, 0xb9, 0x46, 0x99, 0xc4, 0x6e, 0x44}};

// ---- ours ---------------------------------------------------------------------------

// The class whose objects are the media source's activation objects
// (IMFActivate): {5B1F6A3E-92D4-4C7B-8E0A-3D6C1F2B7A45}.
extern const CLSID CLSID_QZMediaSourceActivate;

// String attribute of the activation object: the serial text of the camera the
// media source opens. Without it the machine-wide choice (below) is taken,
// and without that the first attached camera.
// {0C3E8B72-5A1D-4F69-B7E4-92A6D0F1C358}
inline constexpr GUID QZ_MF_CAMERA_SERIAL = {
    0x0c3e8b72, 0x5a1d, 0x4f69, {0xb7, 0xe4, 0x92, 0xa6, 0xd0, 0xf1, 0xc3, 0x58}};

// The machine-wide choice of camera for the virtual camera, readable by the
// Frame Server's service account: HKLM\<path>, string value <name>.
inline constexpr wchar_t kVirtualCameraKey[] = L"Software\\QZ\\VirtualCamera";
inline constexpr wchar_t kVirtualCameraSerialValue[] = L"Serial";
// The virtual camera's friendly name.
inline constexpr wchar_t kVirtualCameraName[] = L"QZ USB Camera (Media Foundation)";

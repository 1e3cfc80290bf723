// Media Foundation's interfaces of Windows 8 and later (IMFMediaSourceEx) are
// declared for that version; the module still loads on Windows 7.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#include "mf/source_activate.h"

#include <new>
#include <string>
#include <vector>

#include <mfapi.h>
#include <mferror.h>

#include "device/discovery/camera_identity.h"
#include "mf/camera_media_source.h"
#include "module/camera_entries.h"
#include "mf/mf_platform.h"

namespace {

// The machine-wide choice of camera (HKLM, its 64-bit view, which the Frame
// Server's account can read); empty when there is none.
std::wstring MachineSerial() {
    wchar_t text[64] = {};
    DWORD size = sizeof(text) - sizeof(wchar_t);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVirtualCameraKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS)
        return std::wstring();
    LONG status = RegQueryValueExW(key, kVirtualCameraSerialValue, nullptr, &type,
                                   reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::wstring();
    text[size / sizeof(wchar_t)] = 0;
    return std::wstring(text);
}

}  // namespace

CUnknown* WINAPI CSourceActivate::CreateInstance(LPUNKNOWN outer, HRESULT* hr) {
    return new (std::nothrow) CSourceActivate(outer, hr);
}

CSourceActivate::CSourceActivate(LPUNKNOWN outer, HRESULT* hr)
    : CUnknown(L"QZ media source activation", outer), mf_(CMfLibrary::Load()) {
    HRESULT made = outer  ? CLASS_E_NOAGGREGATION
                   : !mf_ ? MediaFoundationMissing()
                          : mf_->CreateAttributes(&store_, 2);
    if (hr && FAILED(made)) *hr = made;
    if (SUCCEEDED(made)) DescribeCamera(MachineSerial());
}

void CSourceActivate::DescribeCamera(const std::wstring& serial) {
    store_->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                    MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    std::vector<CameraIdentity> cameras;
    ListCameraIdentities(&cameras, nullptr);
    const CameraIdentity* match = nullptr;
    for (const CameraIdentity& c : cameras) {
        if (serial.empty() ||
            std::u16string(c.serial) == std::u16string(serial.begin(), serial.end())) {
            match = &c;
            break;
        }
    }
    // The name of the camera's device entry; the generic one while the
    // camera is not to be found (in use, or not attached).
    WCHAR name[128] = L"QZ USB Camera";
    if (match) CameraEntryName(*match, name, 128);
    store_->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, name);
    // The "DevicePath" of the camera's entry, which tells cameras of one name
    // apart.
    if (match) {
        const std::u16string path = CameraDevicePath(*match);
        store_->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                          reinterpret_cast<const wchar_t*>(path.c_str()));
    } else {
        store_->DeleteItem(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
    }
}

CSourceActivate::~CSourceActivate() {
    // Hosts let go of the activation and go on with the source it made.
    if (source_) source_->Release();
    if (store_) store_->Release();
}

HRESULT STDMETHODCALLTYPE CSourceActivate::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMFActivate || riid == IID_IMFAttributes)
        return GetInterface(static_cast<IMFActivate*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSourceActivate::ActivateObject(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    if (!source_) {
        std::wstring serial;
        UINT32 length = 0;
        if (SUCCEEDED(store_->GetStringLength(QZ_MF_CAMERA_SERIAL, &length))) {
            serial.resize(length + 1);
            if (FAILED(store_->GetString(QZ_MF_CAMERA_SERIAL, serial.data(), length + 1, &length)))
                length = 0;
            serial.resize(length);
        } else {
            serial = MachineSerial();
        }
        HRESULT hr = CCameraMediaSource::Create(mf_, serial.c_str(), &source_);
        if (FAILED(hr)) return hr;
    }
    return source_->QueryInterface(riid, ppv);
}

STDMETHODIMP CSourceActivate::ShutdownObject() {
    IMFMediaSource* source;
    {
        std::lock_guard<std::mutex> guard(lock_);
        source = source_;
        source_ = nullptr;
    }
    if (source) {
        source->Shutdown();
        source->Release();
    }
    return S_OK;
}

STDMETHODIMP CSourceActivate::DetachObject() {
    IMFMediaSource* source;
    {
        std::lock_guard<std::mutex> guard(lock_);
        source = source_;
        source_ = nullptr;
    }
    // The caller owns the source's shutdown now.
    if (source) source->Release();
    return S_OK;
}

// ---- IMFAttributes -----------------------------------------------------------------

#define QZ_FORWARD(call) return store_->call
STDMETHODIMP CSourceActivate::GetItem(REFGUID key, PROPVARIANT* value) {
    QZ_FORWARD(GetItem(key, value));
}
STDMETHODIMP CSourceActivate::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) {
    QZ_FORWARD(GetItemType(key, type));
}
STDMETHODIMP CSourceActivate::CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) {
    QZ_FORWARD(CompareItem(key, value, result));
}
STDMETHODIMP CSourceActivate::Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type,
                                      BOOL* result) {
    QZ_FORWARD(Compare(theirs, type, result));
}
STDMETHODIMP CSourceActivate::GetUINT32(REFGUID key, UINT32* value) {
    QZ_FORWARD(GetUINT32(key, value));
}
STDMETHODIMP CSourceActivate::GetUINT64(REFGUID key, UINT64* value) {
    QZ_FORWARD(GetUINT64(key, value));
}
STDMETHODIMP CSourceActivate::GetDouble(REFGUID key, double* value) {
    QZ_FORWARD(GetDouble(key, value));
}
STDMETHODIMP CSourceActivate::GetGUID(REFGUID key, GUID* value) { QZ_FORWARD(GetGUID(key, value)); }
STDMETHODIMP CSourceActivate::GetStringLength(REFGUID key, UINT32* length) {
    QZ_FORWARD(GetStringLength(key, length));
}
STDMETHODIMP CSourceActivate::GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) {
    QZ_FORWARD(GetString(key, value, size, length));
}
STDMETHODIMP CSourceActivate::GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) {
    QZ_FORWARD(GetAllocatedString(key, value, length));
}
STDMETHODIMP CSourceActivate::GetBlobSize(REFGUID key, UINT32* size) {
    QZ_FORWARD(GetBlobSize(key, size));
}
STDMETHODIMP CSourceActivate::GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* written) {
    QZ_FORWARD(GetBlob(key, buffer, size, written));
}
STDMETHODIMP CSourceActivate::GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) {
    QZ_FORWARD(GetAllocatedBlob(key, buffer, size));
}
STDMETHODIMP CSourceActivate::GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) {
    QZ_FORWARD(GetUnknown(key, riid, ppv));
}
STDMETHODIMP CSourceActivate::SetItem(REFGUID key, REFPROPVARIANT value) {
    QZ_FORWARD(SetItem(key, value));
}
STDMETHODIMP CSourceActivate::DeleteItem(REFGUID key) { QZ_FORWARD(DeleteItem(key)); }
STDMETHODIMP CSourceActivate::DeleteAllItems() { QZ_FORWARD(DeleteAllItems()); }
STDMETHODIMP CSourceActivate::SetUINT32(REFGUID key, UINT32 value) {
    QZ_FORWARD(SetUINT32(key, value));
}
STDMETHODIMP CSourceActivate::SetUINT64(REFGUID key, UINT64 value) {
    QZ_FORWARD(SetUINT64(key, value));
}
STDMETHODIMP CSourceActivate::SetDouble(REFGUID key, double value) {
    QZ_FORWARD(SetDouble(key, value));
}
STDMETHODIMP CSourceActivate::SetGUID(REFGUID key, REFGUID value) {
    QZ_FORWARD(SetGUID(key, value));
}
STDMETHODIMP CSourceActivate::SetString(REFGUID key, LPCWSTR value) {
    HRESULT hr = store_->SetString(key, value);
    // Another camera chosen: the attributes name it.
    if (SUCCEEDED(hr) && key == QZ_MF_CAMERA_SERIAL && value) DescribeCamera(value);
    return hr;
}
STDMETHODIMP CSourceActivate::SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) {
    QZ_FORWARD(SetBlob(key, buffer, size));
}
STDMETHODIMP CSourceActivate::SetUnknown(REFGUID key, IUnknown* value) {
    QZ_FORWARD(SetUnknown(key, value));
}
STDMETHODIMP CSourceActivate::LockStore() { QZ_FORWARD(LockStore()); }
STDMETHODIMP CSourceActivate::UnlockStore() { QZ_FORWARD(UnlockStore()); }
STDMETHODIMP CSourceActivate::GetCount(UINT32* count) { QZ_FORWARD(GetCount(count)); }
STDMETHODIMP CSourceActivate::GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) {
    QZ_FORWARD(GetItemByIndex(index, key, value));
}
STDMETHODIMP CSourceActivate::CopyAllItems(IMFAttributes* destination) {
    QZ_FORWARD(CopyAllItems(destination));
}
#undef QZ_FORWARD

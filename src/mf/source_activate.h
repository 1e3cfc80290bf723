// The activation object of the media source (IMFActivate): what the Frame
// Server makes of the class a virtual camera names, and what hosts make
// through CoCreateInstance. Its attributes choose the camera
// (QZ_MF_CAMERA_SERIAL); ActivateObject opens the camera and makes the source
// once, later calls hand out the same source until ShutdownObject or
// DetachObject. It carries the attributes of a camera's activation object
// (friendly name, source type, symbolic link) for the camera it chooses. Without Media Foundation the class makes
// no object: CreateInstance answers HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <windows.h>
#include <mfidl.h>
#include <mfobjects.h>

#include "dshow/unknown.h"
#include "mf/mf_library.h"

class CSourceActivate : public CUnknown, public IMFActivate {
  public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* hr);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMFAttributes, kept in a store of Media Foundation's own.
    STDMETHODIMP GetItem(REFGUID key, PROPVARIANT* value) override;
    STDMETHODIMP GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override;
    STDMETHODIMP CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) override;
    STDMETHODIMP Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type,
                         BOOL* result) override;
    STDMETHODIMP GetUINT32(REFGUID key, UINT32* value) override;
    STDMETHODIMP GetUINT64(REFGUID key, UINT64* value) override;
    STDMETHODIMP GetDouble(REFGUID key, double* value) override;
    STDMETHODIMP GetGUID(REFGUID key, GUID* value) override;
    STDMETHODIMP GetStringLength(REFGUID key, UINT32* length) override;
    STDMETHODIMP GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) override;
    STDMETHODIMP GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override;
    STDMETHODIMP GetBlobSize(REFGUID key, UINT32* size) override;
    STDMETHODIMP GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* written) override;
    STDMETHODIMP GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) override;
    STDMETHODIMP GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) override;
    STDMETHODIMP SetItem(REFGUID key, REFPROPVARIANT value) override;
    STDMETHODIMP DeleteItem(REFGUID key) override;
    STDMETHODIMP DeleteAllItems() override;
    STDMETHODIMP SetUINT32(REFGUID key, UINT32 value) override;
    STDMETHODIMP SetUINT64(REFGUID key, UINT64 value) override;
    STDMETHODIMP SetDouble(REFGUID key, double value) override;
    STDMETHODIMP SetGUID(REFGUID key, REFGUID value) override;
    STDMETHODIMP SetString(REFGUID key, LPCWSTR value) override;
    STDMETHODIMP SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override;
    STDMETHODIMP SetUnknown(REFGUID key, IUnknown* value) override;
    STDMETHODIMP LockStore() override;
    STDMETHODIMP UnlockStore() override;
    STDMETHODIMP GetCount(UINT32* count) override;
    STDMETHODIMP GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override;
    STDMETHODIMP CopyAllItems(IMFAttributes* destination) override;

    // IMFActivate
    STDMETHODIMP ActivateObject(REFIID riid, void** ppv) override;
    STDMETHODIMP ShutdownObject() override;
    STDMETHODIMP DetachObject() override;

  private:
    CSourceActivate(LPUNKNOWN outer, HRESULT* hr);
    ~CSourceActivate() override;
    // The attributes apps read to show and tell apart cameras, for the camera
    // of that serial text (empty: the first attached camera).
    void DescribeCamera(const std::wstring& serial);

    const std::shared_ptr<const CMfLibrary> mf_;
    std::mutex lock_;
    IMFAttributes* store_ = nullptr;
    IMFMediaSource* source_ = nullptr;
};

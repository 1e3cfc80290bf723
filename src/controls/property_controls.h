// IAMVideoProcAmp and IAMCameraControl of either front end: the two have the
// same three methods, and one class serves both, with the property numbers
// of each. The front end (Owner) gives them its object and its camera:
//   IUnknown* ControlsUnknown()  the object whose identity and references
//                                they share;
//   HRESULT RunControl(const std::function<int(IDevice*)>& op, int* result)
//                                runs op on the camera under the front end's
//                                control lock and puts its result code in
//                                *result (S_OK), or answers the failure that
//                                leaves no camera to run it on.
#pragma once

#include <functional>

#include <windows.h>
#include <strmif.h>

#include "controls/standard_control_map.h"
#include "device/video_controls.h"
#include "settings/qz_types.h"

class IDevice;

template <class Interface, class Owner>
class CPropertyControls final : public Interface {
  public:
    // The control behind a property number of the interface, or false.
    using Lookup = bool (*)(LONG property, qz::VideoControl* control);
    CPropertyControls(Owner* owner, Lookup lookup) : owner_(owner), lookup_(lookup) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return owner_->ControlsUnknown()->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->ControlsUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->ControlsUnknown()->Release(); }

    STDMETHODIMP GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* step,
                          LONG* defaultValue, LONG* flags) override {
        if (!minimum || !maximum || !step || !defaultValue || !flags) return E_POINTER;
        qz::VideoControl control;
        if (!lookup_(property, &control)) return E_PROP_ID_UNSUPPORTED;
        qz::ControlRange range;
        int result = 0;
        const HRESULT hr = owner_->RunControl(
            [&](IDevice* camera) { return qz::GetControlRange(camera, control, &range); }, &result);
        if (FAILED(hr)) return hr;
        if (result < 0) return ControlResult(result);
        *minimum = range.minimum;
        *maximum = range.maximum;
        *step = range.step;
        *defaultValue = range.defaultValue;
        *flags = static_cast<LONG>(range.flags);
        return S_OK;
    }

    STDMETHODIMP Set(LONG property, LONG value, LONG flags) override {
        qz::VideoControl control;
        if (!lookup_(property, &control)) return E_PROP_ID_UNSUPPORTED;
        int result = 0;
        const HRESULT hr = owner_->RunControl(
            [&](IDevice* camera) {
                return qz::SetControl(camera, control, value, static_cast<u32>(flags), &gainRatio_);
            },
            &result);
        return FAILED(hr) ? hr : ControlResult(result);
    }

    STDMETHODIMP Get(LONG property, LONG* value, LONG* flags) override {
        if (!value || !flags) return E_POINTER;
        qz::VideoControl control;
        if (!lookup_(property, &control)) return E_PROP_ID_UNSUPPORTED;
        i32 v = 0;
        u32 f = 0;
        int result = 0;
        const HRESULT hr = owner_->RunControl(
            [&](IDevice* camera) { return qz::GetControl(camera, control, &v, &f); }, &result);
        if (FAILED(hr)) return hr;
        if (result < 0) return ControlResult(result);
        *value = v;
        *flags = static_cast<LONG>(f);
        return S_OK;
    }

  private:
    Owner* owner_;
    Lookup lookup_;
    // Used under the owner's control lock.
    qz::GainRatio gainRatio_;
};

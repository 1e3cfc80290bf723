#include "filter/standard_controls.h"

#include "filter/usb_camera.h"

// ---- the set of four ------------------------------------------------------------------

CStandardControls::CStandardControls(CUSBCamera* filter)
    : procAmp_(filter, ProcAmpControl),
      cameraControl_(filter, CameraControlOf),
      videoControl_(filter),
      miscFlags_(filter) {}

namespace {
template <class I>
bool HandOut(I* object, void** ppv) {
    object->AddRef();
    *ppv = object;
    return true;
}
}  // namespace

bool CStandardControls::Find(REFIID riid, void** ppv) {
    if (riid == IID_IAMVideoProcAmp) return HandOut<IAMVideoProcAmp>(&procAmp_, ppv);
    if (riid == IID_IAMCameraControl) return HandOut<IAMCameraControl>(&cameraControl_, ppv);
    if (riid == IID_IAMVideoControl) return HandOut<IAMVideoControl>(&videoControl_, ppv);
    if (riid == IID_IAMFilterMiscFlags) return HandOut<IAMFilterMiscFlags>(&miscFlags_, ppv);
    return false;
}

// QZ USB Camera: the custom COM interfaces of the capture filter and of its
// output pin, with their identifiers and the records they exchange.
//
// A client includes this header on its own (after <windows.h>). The filter
// answers IImageProcessFunction, IExposureFunction and IOutputModeFunction,
// and ICapabilityFunction on behalf of its pin; the pin "Capture" answers
// ICapabilityFunction, ICameraDeviceFunction and ICameraResolutionFunction.
// Every method returns S_OK, or E_ACCESSDENIED when the camera refused the
// call, a pointer was null, or no camera is attached. Output arguments are
// written only on success.
#pragma once

#include <windows.h>
#include <unknwn.h>

#ifdef QZ_USE_CORE_RECORDS
// Inside the module the records come from the camera core, with the same
// layout as below.
#include "device/camera_records.h"
#else

// One entry of a selectable list (pixel formats, speed levels).
struct FormatEntry {
    UINT32 index;    // position in the list, from 0
    WCHAR name[32];  // text shown to the user, zero-terminated
    INT32 value;     // what the matching setter takes
};

template <typename T>
struct CapabilityRange {
    T minimum;
    T maximum;
    T defaultValue;
};

// Sensor geometry and parameter ranges of the attached camera model.
struct CameraCapability {
    UINT32 maxHeight;
    UINT32 minHeight;
    UINT32 sensorHeight;
    UINT32 maxWidth;
    UINT32 minWidth;
    UINT32 sensorWidth;
    UINT32 geometryReserved;
    CapabilityRange<UINT32> framesPerTrigger;
    CapabilityRange<BYTE> redGain;
    CapabilityRange<BYTE> greenGain;
    CapabilityRange<BYTE> blueGain;
    CapabilityRange<BYTE> monoGain;
    CapabilityRange<BYTE> saturation;
    CapabilityRange<float> gamma;
    CapabilityRange<SHORT> contrast;
    CapabilityRange<BYTE> aeTarget;
    CapabilityRange<USHORT> exposureTime;
    UINT32 formatReserved;
    const FormatEntry* pixelFormats;
    UINT32 pixelFormatCount;
    const FormatEntry* speedLevels;
    UINT32 speedLevelCount;
};

// One resolution preset: a sensor window and its binning mode (0 plain
// window, 1 binning, 2 skipping, 3 summing).
struct ResolutionPreset {
    INT32 x;
    INT32 y;
    INT32 width;
    INT32 height;
    INT32 binMode;
};

// A resolution request or report. isRoi 0: the low byte of x is the preset
// index; isRoi 1: x, y, width, height are a region of interest.
struct ResolutionState {
    INT32 x;
    INT32 y;
    INT32 width;
    INT32 height;
    BYTE isRoi;
};

#endif  // QZ_USE_CORE_RECORDS

static_assert(sizeof(FormatEntry) == 72, "FormatEntry layout");
static_assert(sizeof(CameraCapability) == (sizeof(void*) == 8 ? 120 : 104),
              "CameraCapability layout");
static_assert(sizeof(ResolutionPreset) == 20, "ResolutionPreset layout");
static_assert(sizeof(ResolutionState) == 20, "ResolutionState layout");

// Called once per attached camera by ICameraDeviceFunction::EnumerateCameras,
// on the caller's thread: index from 0, the camera's USB address, the
// caller's context. Return non-zero to go on, 0 to stop.
typedef int(CALLBACK* QZCameraListCallback)(int index, int usbAddress, void* context);

// {107B3F5B-2ABD-4F3F-BA5D-75EB9F630995}
static const IID IID_IImageProcessFunction = {
    0x107b3f5b, 0x2abd, 0x4f3f, {0xba, 0x5d, 0x75, 0xeb, 0x9f, 0x63, 0x09, 0x95}};
// {DAAF2306-658D-4CD6-8AEC-D4A70032E23F}
static const IID IID_IExposureFunction = {
    0xdaaf2306, 0x658d, 0x4cd6, {0x8a, 0xec, 0xd4, 0xa7, 0x00, 0x32, 0xe2, 0x3f}};
// {521071A1-0259-4EA6-A5CD-6EAC7F231E75}
static const IID IID_IOutputModeFunction = {
    0x521071a1, 0x0259, 0x4ea6, {0xa5, 0xcd, 0x6e, 0xac, 0x7f, 0x23, 0x1e, 0x75}};
// {1AF39559-AE8F-4F47-95AE-F1BBABAF1B76}
static const IID IID_ICapabilityFunction = {
    0x1af39559, 0xae8f, 0x4f47, {0x95, 0xae, 0xf1, 0xbb, 0xab, 0xaf, 0x1b, 0x76}};
// {DF9B5F6E-BCED-4A30-AE2F-865A7D372E40}
static const IID IID_ICameraDeviceFunction = {
    0xdf9b5f6e, 0xbced, 0x4a30, {0xae, 0x2f, 0x86, 0x5a, 0x7d, 0x37, 0x2e, 0x40}};
// {1B110E39-4212-4724-8F8C-6F3BCA2C646F}
static const IID IID_ICameraResolutionFunction = {
    0x1b110e39, 0x4212, 0x4724, {0x8f, 0x8c, 0x6f, 0x3b, 0xca, 0x2c, 0x64, 0x6f}};
// The filter: {99E41A66-C8A4-456E-B301-BD01D93928B0}
static const CLSID CLSID_QZUSBCameraFilter = {
    0x99e41a66, 0xc8a4, 0x456e, {0xb3, 0x01, 0xbd, 0x01, 0xd9, 0x39, 0x28, 0xb0}};

// Image processing of the filter.
struct IImageProcessFunction : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetColorGains(BYTE red, BYTE green, BYTE blue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetColorGains(BYTE* red, BYTE* green, BYTE* blue) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableGamma(BOOL on) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsGammaEnabled(BOOL* on) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGamma(float gamma) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGamma(float* gamma) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableContrast(BOOL on) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsContrastEnabled(BOOL* on) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetContrast(SHORT contrast) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetContrast(SHORT* contrast) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableSaturation(BOOL on) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsSaturationEnabled(BOOL* on) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSaturation(BYTE saturation) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSaturation(BYTE* saturation) = 0;
    // axis 0: left-right mirror; any other axis: top-bottom flip.
    virtual HRESULT STDMETHODCALLTYPE SetFlip(int axis, BOOL on) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFlip(int axis, BOOL* on) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGreyOutput(BOOL on) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGreyOutput(BOOL* on) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNegative(BOOL on) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNegative(BOOL* on) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpeedLevel(int level) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSpeedLevel(int* level) = 0;
    // value from 0.0 to 1.0
    virtual HRESULT STDMETHODCALLTYPE SetFrameRate(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFrameRate(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartWhiteBalance() = 0;
};

// Exposure of the filter.
struct IExposureFunction : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetExposureTime(USHORT exposure) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetExposureTime(USHORT* exposure) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAutoExposureTarget(BYTE target) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAutoExposureTarget(BYTE* target) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMonoGain(BYTE gain) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMonoGain(BYTE* gain) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableAutoExposure(BOOL on) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsAutoExposureEnabled(BOOL* on) = 0;
};

// Acquisition mode of the filter.
struct IOutputModeFunction : public IUnknown {
    // mode 0 continuous, 1 triggered
    virtual HRESULT STDMETHODCALLTYPE SetAcquisitionMode(int mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAcquisitionMode(int* mode) = 0;
    // count 0: unlimited
    virtual HRESULT STDMETHODCALLTYPE SetFramesPerTrigger(int count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFramesPerTrigger(int* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE SoftwareTrigger() = 0;
};

// The camera model's capabilities and its parameter sets.
struct ICapabilityFunction : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCapability(CameraCapability* capability) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsMonochrome(BOOL* monochrome) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadDefaultParameters() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParameterSetIndex(int* index) = 0;
    // index 0 to 3: sets A to D; 255: the defaults
    virtual HRESULT STDMETHODCALLTYPE LoadParameterSet(int index) = 0;
    virtual HRESULT STDMETHODCALLTYPE SaveParameterSet(int index) = 0;
};

// The camera as a device: model, serial number, choice among the attached cameras.
struct ICameraDeviceFunction : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetModelIndex(int* index) = 0;
    // at most 32 bytes
    virtual HRESULT STDMETHODCALLTYPE SetSerialNumber(const BYTE* data, int length,
                                                      int* written) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSerialNumber(BYTE* data, int length, int* read) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateCameras(QZCameraListCallback callback,
                                                       void* context) = 0;
    virtual HRESULT STDMETHODCALLTYPE SelectCamera(BYTE usbAddress) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUsbAddress(BYTE* usbAddress) = 0;
};

// Resolution presets and regions of interest.
struct ICameraResolutionFunction : public IUnknown {
    // presets may be null: then only the count is written
    virtual HRESULT STDMETHODCALLTYPE GetResolutionPresets(int* count,
                                                           ResolutionPreset* presets) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetResolution(const ResolutionState* request) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResolution(ResolutionState* state) = 0;
};

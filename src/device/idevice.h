#pragma once
// The interface of one open camera. The filter, the pin and the pages talk to
// a camera only through it. Operations that report success or failure return
// an int result code (device/result_codes.h); getters write through their
// pointer argument; boolean flags pass as int and come back as 0 or 1.
#include "device/camera_records.h"
#include "device/acquisition/link_monitor.h"
#include "device/result_codes.h"
#include "imaging/conversion_kernels.h"
#include "settings/qz_types.h"

struct ModelEntry;

// Called once per converted frame with the RGB24 image (blue, green, red) and
// the context given to RunProcessing. The frame buffer is reused for the next
// frame, so the callee copies what it keeps; the result is ignored.
using FrameCallback = int (*)(const u8* bgrFrame, void* context);

// Where the processing loop puts one frame's image: bytes writable at data,
// in the layout of format and rows (imaging/conversion_kernels.h) with rows
// of stride bytes (0: the format's qz::DefaultStride for the stream's width;
// a stride below the format's minimum gets nothing written). buffers is how
// many such buffers the consumer has (an allocator's samples): a large image
// into another buffer than the previous frame's is streamed past the caches
// once the buffers together outgrow them, since its lines would be pushed
// out before the buffer comes round again.
struct FrameTarget {
    u8* data = nullptr;
    i64 bytes = 0;
    int buffers = 1;
    qz::OutputFormat format = qz::OutputFormat::Rgb24;
    qz::RowOrder rows = qz::RowOrder::BottomUp;
    int stride = 0;
};

// The consumer of RunProcessingInto: it hands the loop the buffer each frame
// is converted into (a sample's buffer), so the image is written once, where
// it is delivered from. Called on the processing thread only.
class IFrameSink {
  public:
    // Before the frame captured at `captured` (qz::CaptureClockNow units) is
    // converted: true with a target (data not null) to have it converted
    // there; false to leave the frame out, which is then only measured (its
    // means and the due automatic steps run, as for every frame). May wait
    // for a buffer; returns false once the stream is asked to stop.
    virtual bool BeginFrame(i64 captured, FrameTarget* target) = 0;
    // After a BeginFrame that returned true: converted is true when the image
    // is in the target (its row padding zeroed), false when nothing was
    // written there (the geometry changed to a larger image than the target).
    virtual void EndFrame(bool converted) = 0;

  protected:
    ~IFrameSink() = default;
};

class IDevice {
  public:
    virtual int AddRef() = 0;
    virtual int Release() = 0;
    virtual int Initialize() = 0;
    virtual u8 GetUsbAddress() = 0;
    virtual void* GetDeviceHandle() = 0;
    virtual int IsMonochrome() = 0;
    virtual int GetModelIndex(int* index) = 0;
    virtual int SetSerialNumber(const u8* data, int length, int* written) = 0;
    virtual int GetSerialNumber(u8* buffer, int length, int* read) = 0;
    virtual int GetCapability(CameraCapability* capability) = 0;
    virtual int GetFrameSize(int* width, int* height) = 0;
    virtual int GetResolutionPresets(ResolutionPreset* presets) = 0;
    virtual int SetResolution(const ResolutionState* state) = 0;
    virtual int GetResolution(ResolutionState* state) = 0;
    virtual int SetPixelType(int code) = 0;
    virtual int GetPixelType(int* code) = 0;
    virtual int SetSpeedLevel(int level) = 0;
    virtual int GetSpeedLevel(int* level) = 0;
    virtual int SetFrameRate(float value) = 0;
    virtual int GetFrameRate(float* value) = 0;
    virtual int SetAcquisitionMode(int mode) = 0;
    virtual int GetAcquisitionMode(int* mode) = 0;
    virtual int SetFramesPerTrigger(int count) = 0;
    virtual int GetFramesPerTrigger(int* count) = 0;
    virtual int SoftwareTrigger() = 0;
    virtual int SetExposureTime(u16 value) = 0;
    virtual int GetExposureTime(u16* value) = 0;
    virtual int SetAutoExposureTarget(u8 target) = 0;
    virtual int GetAutoExposureTarget(u8* target) = 0;
    virtual int SetColorGains(u8 red, u8 green, u8 blue) = 0;
    virtual int GetColorGains(u8* red, u8* green, u8* blue) = 0;
    virtual int SetMonoGain(u8 gain) = 0;
    virtual int GetMonoGain(u8* gain) = 0;
    virtual int EnableGamma(int on) = 0;
    virtual int IsGammaEnabled(int* on) = 0;
    virtual int SetGamma(float gamma) = 0;
    virtual int GetGamma(float* gamma) = 0;
    virtual int EnableBrightness(int on) = 0;
    virtual int IsBrightnessEnabled(int* on) = 0;
    virtual int SetBrightness(i16 brightness) = 0;
    virtual int GetBrightness(i16* brightness) = 0;
    virtual int EnableContrast(int on) = 0;
    virtual int IsContrastEnabled(int* on) = 0;
    virtual int SetContrast(i16 contrast) = 0;
    virtual int GetContrast(i16* contrast) = 0;
    virtual int EnableSaturation(int on) = 0;
    virtual int IsSaturationEnabled(int* on) = 0;
    virtual int SetSaturation(u8 saturation) = 0;
    virtual int GetSaturation(u8* saturation) = 0;
    virtual int SetFlip(int axis, int on) = 0;
    virtual int GetFlip(int axis, int* on) = 0;
    virtual int SetGreyOutput(int on) = 0;
    virtual int GetGreyOutput(int* on) = 0;
    virtual int SetNegative(int on) = 0;
    virtual int GetNegative(int* on) = 0;
    virtual int StartWhiteBalance() = 0;
    virtual int SetWhiteBalanceActive(int on) = 0;
    virtual int IsWhiteBalanceActive(int* on) = 0;
    virtual int EnableAutoExposure(int on) = 0;
    virtual int IsAutoExposureEnabled(int* on) = 0;
    virtual int SetReservedEffect(int on) = 0;
    virtual int GetReservedEffect(int* on) = 0;
    virtual int LoadDefaultParameters() = 0;
    virtual int GetParameterSetIndex(int* index) = 0;
    virtual int LoadParameterSet(int index) = 0;
    virtual int SaveParameterSet(int index) = 0;
    virtual int IsStopRequested() = 0;
    virtual int BeginAcquisition() = 0;
    virtual void StopAcquisition() = 0;
    virtual int RunAcquisition() = 0;
    // The processing loop with a callback: each frame is converted into a
    // buffer of the loop's own and handed to the callback (tests, benchmarks).
    virtual int RunProcessing(FrameCallback callback, void* context) = 0;
    virtual ~IDevice() = default;
    virtual const ModelEntry* GetModelEntry() = 0;
    virtual int ApplyStoredParameters() = 0;
    virtual int AcquireContinuous() = 0;
    virtual int AcquireTriggered(int frames, u8* buffer) = 0;
    virtual int AcquireOnDemand() = 0;
    virtual int GetTransferSize() = 0;
    virtual int GetRawFrameSize() = 0;
    virtual void UpdateTransferTimeout() = 0;
    virtual int GetSensorGeometry(u32 geometry[kSensorGeometryFields]) = 0;
    // While the frame callback runs: the moment the raw frame it is handed
    // was complete, in qz::CaptureClockNow units (device/acquisition/capture_clock.h).
    virtual i64 GetFrameCaptureTime() = 0;
    // Who is told when the camera goes away and when its frames come again
    // (null: nobody); returns once no call to the one before runs.
    virtual void SetLinkListener(LinkListener listener, void* context) = 0;
    // The processing loop into the sink's buffers (the pin's samples): no
    // buffer of its own, no copy. Runs until the stop; 0.
    virtual int RunProcessingInto(IFrameSink* sink) = 0;
    // The ranges the camera's settings are ever set to: the capability's
    // ranges, widened by what the model's own default settings hold (the
    // ranges hosts are shown through the standard controls).
    virtual int GetSettingRanges(CameraCapability* ranges) = 0;
};

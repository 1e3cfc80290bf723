#pragma once
// The common implementation of IDevice: reference counting, the parameter
// getters and setters, the effect flags and the state shared with the
// acquisition and conversion code. The family classes (USB 2.0, USB 3.0) add
// the acquisition loops and transfer sizes, the model classes the identity,
// the capability tables, the presets and the parameter stores.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "device/acquisition/auto_event.h"
#include "device/channel/camera_channel.h"
#include "device/acquisition/frame_queue.h"
#include "device/idevice.h"
#include "device/acquisition/link_monitor.h"
#include "settings/qz_types.h"

namespace qz {
enum class UsbFamily : u8;
}

// The most entries the camera's defect table holds.
inline constexpr int kMaxDefectEntries = 56;
// Bulk read time-out before the first UpdateTransferTimeout, and its floor.
inline constexpr i32 kDefaultTransferTimeoutMs = 300;
// Bulk read request length unless a family says otherwise.
inline constexpr int kDefaultTransferSize = 524288;

class CDeviceBase : public IDevice {
  public:
    // Takes ownership of the channel (which may be null); sends Enable(true)
    // to an existing channel, ignoring the result.
    explicit CDeviceBase(CCameraChannel* channel);
    ~CDeviceBase() override;
    CDeviceBase(const CDeviceBase&) = delete;
    CDeviceBase& operator=(const CDeviceBase&) = delete;

    int AddRef() override;
    int Release() override;
    int Initialize() override;
    u8 GetUsbAddress() override;
    void* GetDeviceHandle() override;
    int IsMonochrome() override;
    int GetModelIndex(int* index) override;
    int SetSerialNumber(const u8* data, int length, int* written) override;
    int GetSerialNumber(u8* buffer, int length, int* read) override;
    int GetCapability(CameraCapability* capability) override = 0;
    int GetFrameSize(int* width, int* height) override;
    int GetResolutionPresets(ResolutionPreset* presets) override = 0;
    int SetResolution(const ResolutionState* state) override;
    int GetResolution(ResolutionState* state) override;
    int SetPixelType(int code) override;
    int GetPixelType(int* code) override;
    int SetSpeedLevel(int level) override;
    int GetSpeedLevel(int* level) override;
    int SetFrameRate(float value) override;
    int GetFrameRate(float* value) override;
    int SetAcquisitionMode(int mode) override;
    int GetAcquisitionMode(int* mode) override;
    int SetFramesPerTrigger(int count) override;
    int GetFramesPerTrigger(int* count) override;
    int SoftwareTrigger() override;
    int SetExposureTime(u16 value) override;
    int GetExposureTime(u16* value) override;
    int SetAutoExposureTarget(u8 target) override;
    int GetAutoExposureTarget(u8* target) override;
    int SetColorGains(u8 red, u8 green, u8 blue) override;
    int GetColorGains(u8* red, u8* green, u8* blue) override;
    int SetMonoGain(u8 gain) override;
    int GetMonoGain(u8* gain) override;
    int EnableGamma(int on) override;
    int IsGammaEnabled(int* on) override;
    int SetGamma(float gamma) override;
    int GetGamma(float* gamma) override;
    int EnableBrightness(int on) override;
    int IsBrightnessEnabled(int* on) override;
    int SetBrightness(i16 brightness) override;
    int GetBrightness(i16* brightness) override;
    int EnableContrast(int on) override;
    int IsContrastEnabled(int* on) override;
    int SetContrast(i16 contrast) override;
    int GetContrast(i16* contrast) override;
    int EnableSaturation(int on) override;
    int IsSaturationEnabled(int* on) override;
    int SetSaturation(u8 saturation) override;
    int GetSaturation(u8* saturation) override;
    int SetFlip(int axis, int on) override;
    int GetFlip(int axis, int* on) override;
    int SetGreyOutput(int on) override;
    int GetGreyOutput(int* on) override;
    int SetNegative(int on) override;
    int GetNegative(int* on) override;
    // The one-shot white balance start belongs with the white-balance step.
    int StartWhiteBalance() override;  // defined with the white-balance step
    int SetWhiteBalanceActive(int on) override;
    int IsWhiteBalanceActive(int* on) override;
    int EnableAutoExposure(int on) override;
    int IsAutoExposureEnabled(int* on) override;
    int SetReservedEffect(int on) override;
    int GetReservedEffect(int* on) override;
    int LoadDefaultParameters() override;
    int GetParameterSetIndex(int* index) override;
    int LoadParameterSet(int index) override;
    int SaveParameterSet(int index) override;
    int IsStopRequested() override;
    // Frame queue and thread bodies (device_acquisition.cpp).
    int BeginAcquisition() override;
    void StopAcquisition() override;
    int RunAcquisition() override;
    int RunProcessing(FrameCallback callback, void* context) override;
    // The registry's sentinel entry; each model returns its own.
    const ModelEntry* GetModelEntry() override;
    int ApplyStoredParameters() override = 0;
    int AcquireContinuous() override = 0;
    int AcquireTriggered(int frames, u8* buffer) override = 0;
    int AcquireOnDemand() override = 0;
    int GetTransferSize() override;
    int GetRawFrameSize() override;
    void UpdateTransferTimeout() override = 0;
    int GetSensorGeometry(u32 geometry[kSensorGeometryFields]) override;
    i64 GetFrameCaptureTime() override;
    void SetLinkListener(LinkListener listener, void* context) override;
    int RunProcessingInto(IFrameSink* sink) override;
    // The capability's ranges: a device without stores of its own has no
    // other defaults.
    int GetSettingRanges(CameraCapability* ranges) override { return GetCapability(ranges); }

    // The window check of a region of interest against GetSensorGeometry:
    // 0 <= x <= maxWidth - minWidth, 0 <= y < maxHeight - minHeight (strictly
    // less for y), minWidth <= width, x + width <= maxWidth, minHeight <=
    // height, y + height <= maxHeight, all four even.
    bool CheckWindow(i32 x, i32 y, i32 width, i32 height);

    // Sets the output geometry (window origin, raw frame size, binMode).
    void SetOutputGeometry(i32 x, i32 y, i32 width, i32 height, i32 mode);

    // The family's UpdateTransferTimeout: the bulk read time-out of the live
    // width, speed level and exposure time, stored in transferTimeoutMs.
    void RefreshTransferTimeout(qz::UsbFamily family);
    // Tests see each computed time-out just before it is stored.
    void SetTimeoutObserver(std::function<void(i32 timeoutMs)> observer);

    // ---- state shared with the acquisition, conversion and model code ----
    std::atomic<i32> refCount;
    std::unique_ptr<CCameraChannel> channel;  // null only when constructed without one
    CFrameQueue frameQueue;          // raw frames from the acquisition to the processing thread
    CLinkMonitor linkMonitor;        // told of each frame published and of a lost camera
    std::atomic<i32> stopRequested;  // 1 asks both worker loops to end
    CAutoResetEvent triggerEvent;    // released by SoftwareTrigger and StopAcquisition
    // Output geometry: window origin on the sensor and raw frame size.
    std::atomic<i32> outputX;
    std::atomic<i32> outputY;
    std::atomic<i32> outputWidth;
    std::atomic<i32> outputHeight;
    std::atomic<i32> binMode;  // 0 plain window or region of interest
    // The camera's defective pixels inside the current window, each the
    // column in the low and the row in the high 16 bits; guarded by defectLock
    // because the processing thread reads them while a host thread reloads.
    std::mutex defectLock;
    u32 defectList[kMaxDefectEntries];
    u16 defectCount;
    std::atomic<u32> frameMeans;           // packed red, green, blue means
    std::atomic<i32> transferTimeoutMs;    // time-out of one bulk read
    std::atomic<i64> frameCaptureTime{0};  // of the frame being handed to the callback

  private:
    std::atomic<u32> timeoutUpdates_{0};  // updates of transferTimeoutMs begun
    std::function<void(i32)> timeoutObserver_;
};

#pragma once
// One open camera: the USB device, the camera's live parameters, the store
// record that mirrors every accepted change, and the vendor requests that
// program the camera.
#include <functional>
#include <memory>
#include <mutex>

#include "device/usb/usb_device.h"
#include "imaging/image_parameters.h"
#include "settings/parameter_records.h"
#include "settings/parameter_store.h"
#include "settings/qz_types.h"

// Vendor request codes of the camera.
namespace qz {
inline constexpr u8 kRequestFrameRestart = 0xA4;
inline constexpr u8 kRequestFrameRate = 0xA5;
inline constexpr u8 kRequestPixelType = 0xA6;
inline constexpr u8 kRequestGains = 0xB0;
inline constexpr u8 kRequestContinuousMode = 0xB1;
inline constexpr u8 kRequestTriggeredMode = 0xB2;
inline constexpr u8 kRequestContinuousFrame = 0xB3;
inline constexpr u8 kRequestSelectPreset = 0xB4;
inline constexpr u8 kRequestSpeedLevel = 0xB5;
inline constexpr u8 kRequestReadRegister = 0xB6;
inline constexpr u8 kRequestWriteRegister = 0xB7;
inline constexpr u8 kRequestTriggeredFrame = 0xB8;
inline constexpr u8 kRequestEnable = 0xB9;
inline constexpr u8 kRequestWindow = 0xBD;
inline constexpr u8 kRequestWriteUserData = 0xBE;
inline constexpr u8 kRequestReadMemory = 0xBF;

// wIndex of the gain request for the colour and the monochrome payload.
inline constexpr u16 kGainIndexColor = 0;
inline constexpr u16 kGainIndexMono = 2;
// The exposure time lives in camera register 9.
inline constexpr u16 kExposureRegister = 9;
// Camera memory: user data at 0 (32 bytes), defect table from 32.
inline constexpr u16 kUserDataAddress = 0;
inline constexpr int kUserDataSize = 32;
inline constexpr u16 kDefectTableAddress = 32;
inline constexpr int kDefectTableEntries = 56;
inline constexpr int kMemoryChunkSize = 64;
inline constexpr int kRegisterReplySize = 10;
// Pauses around the re-sends after an acquisition-mode change.
inline constexpr int kModeChangePauseMs = 200;
inline constexpr int kModeResendPauseMs = 100;
}  // namespace qz

// A sensor window in sensor pixels.
struct CameraWindow {
    i32 x;
    i32 y;
    i32 width;
    i32 height;
};

class CCameraChannel : public CUsbDevice {
  public:
    // A closed channel without mirror; the live parameters take their
    // construction values.
    CCameraChannel();
    // The same on the given USB backend (tests).
    explicit CCameraChannel(std::unique_ptr<IUsbBackend> backend);
    ~CCameraChannel() override;
    CCameraChannel(const CCameraChannel&) = delete;
    CCameraChannel& operator=(const CCameraChannel&) = delete;

    // Opens a camera by position (mode 0) or by USB address (mode 1); sets
    // isMonochrome after every successful open. Defined with the discovery.
    bool OpenDevice(u8 key, int mode);

    // Sets isMonochrome from the driver-reported name of the open instance:
    // at least two characters, the last one 'm' or 'M'.
    void UpdateMonochrome();

    // One vendor request to the device under the request lock: -1103 when the
    // channel is closed, -1001 when the camera did not complete it (an IN
    // reply shorter than `length` included), else 0. A request that returns
    // data (in) leaves it in 'data'.
    int SendRequest(u8 code, bool in, u16 value, u16 index, u8* data, u16 length);

    // Port reset of the device; a failure is only recorded by the device.
    void ResetDevice();

    // ---- the camera's requests ----
    int Enable(bool on);
    int SelectPreset(u8 index, bool force, bool readBack);
    int SelectWindow(const CameraWindow& window, bool force, bool readBack);
    int WriteWindow(const CameraWindow& window);
    int SetPixelType(int code);
    int SetSpeedLevel(int level);
    int SetFrameRateValue(u16 value);
    int SetAcquisitionMode(int mode);
    int SetExposureTime(u16 value);
    int SetColorGains(u8 red, u8 green, u8 blue);
    int WriteColorGains(u8 red, u8 green, u8 blue);
    int WriteMonoGain(u8 gain);
    // WriteMonoGain when the gain differs; on success the live value and mirror.
    int SetMonoGain(u8 gain);
    int ReadExposureTime(u16* out);
    int ReadDefectTable(u8* buffer, u16 entries);
    // The camera's 32-byte user area at memory address 0; length 1 to 32.
    int WriteUserData(const u8* data, int length);
    int ReadUserData(u8* buffer, int length);

    // The initialisation sequence of a camera brought into service. 'block'
    // becomes the mirror and 'effects' the mirror of the effect flags (the
    // store's EffectInfo, which follows the DeviceInfo in its block).
    // 'store' is the store that holds them, whose lock every other camera of
    // the store shares and which writes them back after a change; null when
    // the records belong to this channel alone.
    int ApplyParameterBlock(DeviceInfo* block, EffectInfo* effects, int setIndex,
                            CParameterStore* store = nullptr);

    // Applies record 0 to 3 (index 0 to 3) or 4 (index 255) of the five sets.
    int ApplyParameterSet(int index, const ParameterSet* sets);

    // ---- live state helpers (take the parameter lock) ----
    // A consistent copy of the live DeviceInfo values. Threads other than the
    // one changing a value read it through here.
    DeviceInfo LiveValues();
    // Writes the flag bits under the parameter lock and to the mirror's flags.
    void ChangeEffectFlag(u32 flag, bool on);
    bool TestEffectFlag(u32 flag);
    // Recomputes continuousStream from acquisitionMode and framesPerTrigger.
    void UpdateContinuousStream();

    // Applies `change(DeviceInfo&, EffectInfo*)` to the attached mirror
    // records under the store's lock and marks the store changed; nothing
    // without a mirror. Callers hold the parameter lock, which comes before
    // the store's lock.
    template <typename Change>
    void ChangeMirror(Change change) {
        if (!mirror) return;
        if (!mirrorStore) {
            change(*mirror, mirrorEffects);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(mirrorStore->BlockLock());
            change(*mirror, mirrorEffects);
        }
        mirrorStore->MarkChanged();
    }

    // The pauses of the acquisition-mode change; tests replace them to see
    // where they happen without waiting.
    void SetPauseFunction(std::function<void(int milliseconds)> pause);
    // Waits as the camera needs (through the pause function).
    void Pause(int milliseconds);

    i32 isMonochrome;              // 1 for a monochrome camera
    ImageParameters params;        // the live parameters
    DeviceInfo* mirror;            // the store's record, or null
    EffectInfo* mirrorEffects;     // the store's effect record, or null
    CParameterStore* mirrorStore;  // the store holding both, or null

  private:
    // Applies one change to the live values and, when attached, the mirror,
    // under the parameter lock.
    template <typename Change>
    void Commit(Change change);
    // gamma, then on a colour camera saturation and brightness, then
    // contrast, as the tone setters take them; the mirror gets the values.
    void ApplyToneValues(float gamma, u8 saturation, i16 brightness, i16 contrast);
    int SendWindowRequest(const CameraWindow& window);

    std::mutex requestLock_;
    std::function<void(int)> pause_;
};

#pragma once
// The USB 3.0 camera family: frames as 16368-byte chunks, chunk 0 with 12
// trailing bytes, a pad byte where a last chunk would be a multiple of 1024.
#include "device/device_base.h"

class CUSB3Device : public CDeviceBase {
  public:
    explicit CUSB3Device(CCameraChannel* channel);

    // Only levels 1 and 2 (else -2, before anything else).
    int SetSpeedLevel(int level) override;
    int AcquireContinuous() override;
    int AcquireTriggered(int frames, u8* buffer) override;
    int AcquireOnDemand() override;
    // 16384.
    int GetTransferSize() override;
    // F in continuous mode, (N - 1) x 16368 + 16384 in triggered mode.
    int GetRawFrameSize() override;
    // k x W x exposureTime / 10^6 ms with k = trunc((speedLevel x 1.5 + 1) x 40), at least 300.
    void UpdateTransferTimeout() override;
};

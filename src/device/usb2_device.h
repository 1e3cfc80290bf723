#pragma once
// The USB 2.0 camera family: fixed-size bulk reads, each frame ending with a
// short read, and the frame restart request.
#include "device/device_base.h"

class CUSB2Device : public CDeviceBase {
  public:
    explicit CUSB2Device(CCameraChannel* channel);

    int AcquireContinuous() override;
    int AcquireTriggered(int frames, u8* buffer) override;
    int AcquireOnDemand() override;
    // 130048 when the frame size is a multiple of 131072, else 131072.
    int GetTransferSize() override;
    // F in continuous mode, N x T in triggered mode.
    int GetRawFrameSize() override;
    // W x (speedLevel + 1) x exposureTime x 60 / 10^6 ms, at least 300.
    void UpdateTransferTimeout() override;
};

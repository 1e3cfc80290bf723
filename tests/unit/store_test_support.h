#pragma once
// Helpers of the tests that open cameras through the model registry: the
// emulated bus, the four module-wide stores reset for each test, and a
// readable form of a camera's request log.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_base.h"
#include "emulator/emulated_camera.h"
#include "settings/parameter_stores.h"

namespace qz::test {

// The keys of the module-wide stores are the real ones ("Software\QZ" ...),
// which under Wine other test programs of the same prefix read as well.
// The first use of this guard takes a copy of the four keys' values as the
// program found them; at the end of the test program the stores are closed
// (so the save at exit writes nothing) and the keys get those values back.
void GuardModuleStoreKeys();

// Sets the four stores back to their default blocks.
void ResetModuleStores();

// Reads one value of a current-user key whole; false when missing.
bool ReadUserValue(const std::string& path, const char* name, std::vector<u8>* out);

// The emulated cameras for the next test ("500D-C,36D-M@usb2").
void UseCameras(const std::vector<qz::emu::CameraConfig>& cameras);
void UseCameras(const char* list);
std::shared_ptr<qz::emu::EmulatedCamera> Camera(size_t position);

// One request of a camera's log as text: "B4 v0 i1 ()", payload bytes in hex
// for OUT requests ("B0 v0 i0 (15 10 16)"), "reset" for a port reset, and
// a trailing " x" for a request the camera did not accept.
std::string Describe(const qz::emu::LoggedRequest& request);
std::vector<std::string> Wire(const qz::emu::EmulatedCamera& camera);
// Only the requests with these codes (and resets when withResets is true).
std::vector<std::string> WireOf(const qz::emu::EmulatedCamera& camera,
                                std::initializer_list<int> codes, bool withResets = false);

// A device object of the registry as the common device class.
inline CDeviceBase* Base(IDevice* device) { return static_cast<CDeviceBase*>(device); }

// Makes the acquisition-mode pauses of the device's channel instant.
void NoPauses(IDevice* device);

// The capture threads of one device, as the pin runs them: started by the
// constructor, stopped and joined by Stop or the destructor. Frames are
// counted; the callback reads each one whole.
class CameraStream {
  public:
    explicit CameraStream(IDevice* device);
    ~CameraStream();
    CameraStream(const CameraStream&) = delete;
    CameraStream& operator=(const CameraStream&) = delete;

    // Waits until `more` frames beyond those seen so far have arrived; false
    // when the stream stalled for good (a generous bound, not a timing).
    bool AwaitMoreFrames(int more);
    int Frames();
    void Stop();

  private:
    static int OnFrame(const u8* bgr, void* context);

    IDevice* device_;
    size_t frameBytes_ = 0;
    std::mutex lock_;
    std::condition_variable arrived_;
    int frames_ = 0;
    unsigned checksum_ = 0;
    bool running_ = false;
    std::thread acquisition_;
    std::thread processing_;
};

// Fixture for tests that open cameras: stores reset, pauses removed by Open.
class CameraTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // OpenCameraDevice with instant pauses; null when nothing opened.
    IDevice* Open(u8 key, int mode);
    // Open and Initialize; fails the test when either fails.
    IDevice* OpenInitialized(u8 key, int mode = 0);
    // Releases a device and forgets it.
    void Close(IDevice*& device);

    std::vector<IDevice*> open_;
};

}  // namespace qz::test

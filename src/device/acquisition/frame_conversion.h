#pragma once
// The per-frame work of the processing loop on a device object: defect
// replacement, the conversion to the 24-bit image with the frame's effects,
// the frame means, and the automatic exposure and white-balance steps.
#include "imaging/conversion_kernels.h"
#include "imaging/settings_generation.h"
#include "settings/qz_types.h"

class CDeviceBase;

#include <cstddef>
#include <limits>

// Converts one raw frame of the device's output geometry (colour: Bayer
// mosaic) into 'out' (rows of 'stride' bytes). Takes the snapshot of the live
// parameters, rebuilds marked tables, publishes frameMeans (colour) and runs
// the due white-balance and auto-exposure steps. Returns 1: the image is
// handed on. A frame that cannot be converted (no channel, geometry not set
// or larger than the stride) leaves 'out' as it is. When the image of the
// current geometry is larger than outBytes, nothing is written, the frame is
// measured as by MeasureColorFrame / MeasureMonoFrame instead, and the result
// is 0. 'settings' is the frame's settings stamp: a frame that does not show
// the live exposure time and gains is converted and measured, but neither
// counts for the steps nor lets one act; nor does a step act once another
// changed the camera on the same frame. 'stores' is how the image is written
// (the processing loop streams it into a consumer's buffers taken in turn).
int ConvertColorFrame(CDeviceBase* device, u8* out, int stride, const u8* raw,
                      std::size_t outBytes = std::numeric_limits<std::size_t>::max(),
                      qz::SettingsStamp settings = qz::kCurrentSettingsStamp,
                      qz::StoreMode stores = qz::StoreMode::Auto);
int ConvertMonoFrame(CDeviceBase* device, u8* out, int stride, const u8* raw,
                     std::size_t outBytes = std::numeric_limits<std::size_t>::max(),
                     qz::SettingsStamp settings = qz::kCurrentSettingsStamp,
                     qz::StoreMode stores = qz::StoreMode::Auto);
// The same into an image of any output format (imaging/conversion_kernels.h);
// outBytes is compared with the format's qz::ImageBytes. Grey8 is written for
// monochrome cameras only: a colour frame asked for it is measured and left
// out as one that cannot be converted.
int ConvertColorFrameInto(CDeviceBase* device, const qz::OutputImage& out, const u8* raw,
                          std::size_t outBytes = std::numeric_limits<std::size_t>::max(),
                          qz::SettingsStamp settings = qz::kCurrentSettingsStamp,
                          qz::StoreMode stores = qz::StoreMode::Auto);
int ConvertMonoFrameInto(CDeviceBase* device, const qz::OutputImage& out, const u8* raw,
                         std::size_t outBytes = std::numeric_limits<std::size_t>::max(),
                         qz::SettingsStamp settings = qz::kCurrentSettingsStamp,
                         qz::StoreMode stores = qz::StoreMode::Auto);

// Everything ConvertColorFrame / ConvertMonoFrame does for a frame except
// its image: the snapshot and its due tests, the table rebuilds, frameMeans
// and the due steps, on the same sums. For a frame that is not delivered, so
// that the automatic exposure and the white balance see every frame.
void MeasureColorFrame(CDeviceBase* device, const u8* raw,
                       qz::SettingsStamp settings = qz::kCurrentSettingsStamp);
void MeasureMonoFrame(CDeviceBase* device, const u8* raw,
                      qz::SettingsStamp settings = qz::kCurrentSettingsStamp);

// Reads the camera's defect table and keeps the entries inside the current
// window. 0; the camera read's negative result (the list is then empty);
// -1103 when the camera is closed, or when the geometry is binned (the list
// is then emptied); -1100 without channel; -4 without device.
int LoadDefectList(CDeviceBase* device);

// Replaces the listed defective pixels of a raw frame of the current output
// geometry (nothing in binned mode).
void CorrectDefects(CDeviceBase* device, u8* raw);

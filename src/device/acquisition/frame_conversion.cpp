#include "device/acquisition/frame_conversion.h"

#include <cstring>
#include <mutex>

#include "device/device_base.h"
#include "device/result_codes.h"
#include "device/acquisition/automatic_steps.h"
#include "imaging/conversion_kernels.h"
#include "imaging/defect_pixels.h"
#include "imaging/image_parameters.h"

namespace {

// Snapshot of the live parameters and the due tests, then the table updates
// when a table effect is on.
ImageParameters::DueSteps BeginFrame(CDeviceBase* device, ParameterSnapshot& snap,
                                     qz::SettingsStamp settings) {
    ImageParameters& params = device->channel->params;
    const ImageParameters::DueSteps due = params.TakeSnapshot(snap, settings);
    if (snap.effectFlags & EFFECT_TABLE_MASK) {
        params.UpdateGammaTable();
        params.UpdateToneTable();
        params.UpdateSaturationTable();
    }
    return due;
}

qz::ConversionTables TablesOf(const ParameterSnapshot& snap) {
    return {snap.gammaTable, snap.toneTable, snap.saturationTable};
}

// Whether the frame still shows the live exposure time and gains: the host,
// or the white-balance step on this very frame, may have changed them since
// the frame's snapshot.
bool StillShown(CDeviceBase* device, const ImageParameters::DueSteps& due) {
    return device->channel->params.settingsGeneration.ShowsCurrent(due.settings);
}

// The frame means and the due steps of a colour frame's sums.
void FinishColorFrame(CDeviceBase* device, const ImageParameters::DueSteps& due,
                      const ParameterSnapshot& snap, const qz::ColorSums& sums) {
    const u32 means = qz::PackFrameMeans(sums);
    device->frameMeans.exchange(means);
    if (due.whiteBalance && StillShown(device, due)) qz::RunWhiteBalanceStep(device, sums, snap);
    if (due.autoExposure && StillShown(device, due))
        qz::RunColorAutoExposureStep(device, means, snap);
}

// The due step of a monochrome frame's sum. The white-balance counter
// advanced with the due test; the step itself belongs to colour cameras.
void FinishMonoFrame(CDeviceBase* device, const ImageParameters::DueSteps& due,
                     const ParameterSnapshot& snap, u64 sum, int width, int height) {
    if (due.autoExposure && StillShown(device, due))
        qz::RunMonoAutoExposureStep(device, sum, static_cast<u64>(width) * static_cast<u64>(height),
                                    snap);
}

bool Fits(const qz::OutputImage& out, int height, std::size_t outBytes) {
    if (height <= 0 || out.stride <= 0) return true;
    return qz::ImageBytes(out.format, height, out.stride) <= outBytes;
}

void MeasureColor(CDeviceBase* device, const ImageParameters::DueSteps& due,
                  const ParameterSnapshot& snap, const u8* raw, int width, int height) {
    qz::ColorSums sums{};
    if (qz::SumColorSites(raw, width, height, &sums)) FinishColorFrame(device, due, snap, sums);
}

void MeasureMono(CDeviceBase* device, const ImageParameters::DueSteps& due,
                 const ParameterSnapshot& snap, const u8* raw, int width, int height) {
    // ConvertMonoImage's geometry check, so that the same frames count.
    if (!raw || width < 2 || height < 2 || width > (1 << 24) || height > (1 << 24)) return;
    const u64 sum = due.autoExposure ? qz::SumRawValues(raw, width, height) : 0;
    FinishMonoFrame(device, due, snap, sum, width, height);
}

}  // namespace

int ConvertColorFrameInto(CDeviceBase* device, const qz::OutputImage& out, const u8* raw,
                          std::size_t outBytes, qz::SettingsStamp settings, qz::StoreMode stores) {
    if (!device || !device->channel) return 1;
    ParameterSnapshot snap;
    const auto due = BeginFrame(device, snap, settings);
    const int width = device->outputWidth.load();
    const int height = device->outputHeight.load();
    if (!Fits(out, height, outBytes) || out.format == qz::OutputFormat::Grey8) {
        MeasureColor(device, due, snap, raw, width, height);
        return 0;
    }
    qz::ColorSums sums{};
    if (!qz::ConvertColorImage(raw, width, height, out, snap.effectFlags, TablesOf(snap), &sums,
                               qz::SimdLevel::Best, stores))
        return 1;
    FinishColorFrame(device, due, snap, sums);
    return 1;
}

int ConvertMonoFrameInto(CDeviceBase* device, const qz::OutputImage& out, const u8* raw,
                         std::size_t outBytes, qz::SettingsStamp settings, qz::StoreMode stores) {
    if (!device || !device->channel) return 1;
    ParameterSnapshot snap;
    const auto due = BeginFrame(device, snap, settings);
    const int width = device->outputWidth.load();
    const int height = device->outputHeight.load();
    if (!Fits(out, height, outBytes)) {
        MeasureMono(device, due, snap, raw, width, height);
        return 0;
    }
    u64 sum = 0;
    if (!qz::ConvertMonoImage(raw, width, height, out, snap.effectFlags, TablesOf(snap),
                              due.autoExposure ? &sum : nullptr, qz::SimdLevel::Best, stores))
        return 1;
    FinishMonoFrame(device, due, snap, sum, width, height);
    return 1;
}

int ConvertColorFrame(CDeviceBase* device, u8* out, int stride, const u8* raw, std::size_t outBytes,
                      qz::SettingsStamp settings, qz::StoreMode stores) {
    return ConvertColorFrameInto(device, {out, stride}, raw, outBytes, settings, stores);
}

int ConvertMonoFrame(CDeviceBase* device, u8* out, int stride, const u8* raw, std::size_t outBytes,
                     qz::SettingsStamp settings, qz::StoreMode stores) {
    return ConvertMonoFrameInto(device, {out, stride}, raw, outBytes, settings, stores);
}

void MeasureColorFrame(CDeviceBase* device, const u8* raw, qz::SettingsStamp settings) {
    if (!device || !device->channel) return;
    ParameterSnapshot snap;
    const auto due = BeginFrame(device, snap, settings);
    MeasureColor(device, due, snap, raw, device->outputWidth.load(), device->outputHeight.load());
}

void MeasureMonoFrame(CDeviceBase* device, const u8* raw, qz::SettingsStamp settings) {
    if (!device || !device->channel) return;
    ParameterSnapshot snap;
    const auto due = BeginFrame(device, snap, settings);
    MeasureMono(device, due, snap, raw, device->outputWidth.load(), device->outputHeight.load());
}

int LoadDefectList(CDeviceBase* device) {
    if (!device) return kResultInvalidArgument;
    if (!device->channel) return kResultNoChannel;
    if (!device->channel->IsOpen()) return kResultNotOpen;
    if (device->binMode.load() != 0) {
        std::lock_guard<std::mutex> guard(device->defectLock);
        device->defectCount = 0;
        return kResultNotOpen;
    }
    u8 bytes[kMaxDefectEntries * 4];
    const int result = device->channel->ReadDefectTable(bytes, kMaxDefectEntries);
    if (result < 0) {
        std::lock_guard<std::mutex> guard(device->defectLock);
        device->defectCount = 0;
        return result;
    }
    u32 table[kMaxDefectEntries];
    for (int i = 0; i < kMaxDefectEntries; ++i) {
        const u8* e = bytes + 4 * i;  // little-endian words
        table[i] = static_cast<u32>(e[0]) | (static_cast<u32>(e[1]) << 8) |
                   (static_cast<u32>(e[2]) << 16) | (static_cast<u32>(e[3]) << 24);
    }
    u32 kept[kMaxDefectEntries];
    const int count =
        qz::SelectDefects(table, kMaxDefectEntries, device->outputX.load(), device->outputY.load(),
                          device->outputWidth.load(), device->outputHeight.load(), kept);
    std::lock_guard<std::mutex> guard(device->defectLock);
    std::memcpy(device->defectList, kept, sizeof(u32) * static_cast<std::size_t>(count));
    device->defectCount = static_cast<u16>(count);
    return kResultOk;
}

void CorrectDefects(CDeviceBase* device, u8* raw) {
    if (!device || !raw || device->binMode.load() != 0) return;
    std::lock_guard<std::mutex> guard(device->defectLock);
    qz::ReplaceDefects(raw, device->outputWidth.load(), device->outputHeight.load(),
                       device->defectList, device->defectCount);
}

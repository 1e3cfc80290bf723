#pragma once
// USB identifiers of the cameras.
#include "settings/qz_types.h"

// The camera maker's USB vendor identifier, shared by every model.
constexpr u16 kCameraVendorId = 0x515A;

// Product identifiers of the two camera models.
constexpr u16 kProductId500D = 0x500C;  // 5-megapixel USB 3.0 camera
constexpr u16 kProductId36D = 0x0036;   // 0.36-megapixel USB 2.0 camera

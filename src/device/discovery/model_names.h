#pragma once
// The camera models' display names. Self-contained, so that programs that
// show a model name (qzcapture) need nothing else of the core.

// Display names of the camera models, indexed by GetModelIndex: UTF-16, each
// in a 16-unit field. Index 0 is the unknown model; 1 and 2 the 0.36-megapixel
// USB 2.0 camera (colour, monochrome), 3 to 8 USB 2.0 cameras of 1.3, 3 and
// 5 megapixels no model here drives, 9 and 10 the 5-megapixel USB 3.0 camera.
inline constexpr int kModelNameCount = 11;
inline constexpr int kModelNameLength = 16;
extern const char16_t kModelDisplayNames[kModelNameCount][kModelNameLength];

// The display name of a model index; index 0's name for an index out of range.
const char16_t* ModelDisplayName(int index);

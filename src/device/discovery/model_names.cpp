#include "device/discovery/model_names.h"

// ---- display names -----------------------------------------------------------

// "Unkown" is the text the device page has always shown for an unknown model.
// clang-format off
const char16_t kModelDisplayNames[kModelNameCount][kModelNameLength] = {
    u"Unkown",
    u"QZU2-36D-C",  u"QZU2-36D-M",   // 0.36 MP, USB 2.0
    u"QZU2-130D-C", u"QZU2-130D-M",  // 1.3 MP, USB 2.0
    u"QZU2-300D-C", u"QZU2-300D-M",  // 3 MP, USB 2.0
    u"QZU2-500D-C", u"QZU2-500D-M",  // 5 MP, USB 2.0
    u"QZU3-500D-C", u"QZU3-500D-M",  // 5 MP, USB 3.0
};
// clang-format on

const char16_t* ModelDisplayName(int index) {
    if (index < 0 || index >= kModelNameCount) index = 0;
    return kModelDisplayNames[index];
}

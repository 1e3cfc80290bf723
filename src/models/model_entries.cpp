// The camera models link themselves into the model registry during static
// initialisation, and nothing else names them. The build asks the linker
// for the symbol below in every program that links the core, which keeps
// the models (and with them their registry entries) in the program.
#include "models/u2_device_36w.h"
#include "models/usb3_device_500w.h"

extern "C" {
extern const ModelEntry* const qz_model_registrations[];
const ModelEntry* const qz_model_registrations[] = {&CUSB3Device500W::Entry(),
                                                    &CU2Device36W::Entry()};
}

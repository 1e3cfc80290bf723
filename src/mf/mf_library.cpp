#include "mf/mf_library.h"

#include <new>

namespace {

template <class Function>
bool Find(HMODULE module, const char* name, Function* out) {
    *out = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *out != nullptr;
}

}  // namespace

std::shared_ptr<const CMfLibrary> CMfLibrary::Load() {
    // Only from the system directory: never a mfplat.dll beside the host.
    HMODULE module = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    std::shared_ptr<CMfLibrary> library(new (std::nothrow) CMfLibrary());
    if (!library) {
        FreeLibrary(module);
        return nullptr;
    }
    library->module_ = module;
    CMfLibrary& l = *library;
    const bool found =
        Find(module, "MFStartup", &l.Startup) && Find(module, "MFShutdown", &l.Shutdown) &&
        Find(module, "MFCreateEventQueue", &l.CreateEventQueue) &&
        Find(module, "MFCreateAttributes", &l.CreateAttributes) &&
        Find(module, "MFCreateMediaType", &l.CreateMediaType) &&
        Find(module, "MFCreateStreamDescriptor", &l.CreateStreamDescriptor) &&
        Find(module, "MFCreatePresentationDescriptor", &l.CreatePresentationDescriptor) &&
        Find(module, "MFCreateMemoryBuffer", &l.CreateMemoryBuffer) &&
        Find(module, "MFCreateSample", &l.CreateSample);
    if (!found) return nullptr;
    return library;
}

CMfLibrary::~CMfLibrary() {
    if (module_) FreeLibrary(module_);
}

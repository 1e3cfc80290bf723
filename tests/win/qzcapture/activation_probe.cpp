// Asks COM for the media source's activation object, as a Media Foundation
// host would, and prints the result and whether Media Foundation's platform
// is loaded and can be loaded: the tests run it in a prefix without Media
// Foundation. Links nothing of Media Foundation itself.
#include <windows.h>
#include <objbase.h>

#include <cstdio>

int wmain() {
    // {5B1F6A3E-92D4-4C7B-8E0A-3D6C1F2B7A45}
    const CLSID activation = {
        0x5b1f6a3e, 0x92d4, 0x4c7b, {0x8e, 0x0a, 0x3d, 0x6c, 0x1f, 0x2b, 0x7a, 0x45}};
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IUnknown* object = nullptr;
    const HRESULT hr = CoCreateInstance(activation, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(&object));
    if (object) object->Release();
    const bool loaded = GetModuleHandleW(L"mfplat.dll") != nullptr;
    HMODULE mf = LoadLibraryW(L"mfplat.dll");
    std::printf("activation 0x%08lX, mfplat loaded %s, loadable %s\n",
                static_cast<unsigned long>(hr), loaded ? "yes" : "no", mf ? "yes" : "no");
    if (mf) FreeLibrary(mf);
    CoUninitialize();
    return 0;
}

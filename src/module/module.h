// Module-wide data of QZVideoSource.
#pragma once

#include <windows.h>

// The module's own instance handle, set at process attach. Every resource
// lookup of the module (string table, dialog templates) uses it.
extern HINSTANCE g_moduleInstance;

// CLSIDs of the module's COM classes.
extern const CLSID CLSID_QZUSBCamera;
extern const CLSID CLSID_QZImageProcessPage;
extern const CLSID CLSID_QZExposurePage;
extern const CLSID CLSID_QZOutputModePage;
extern const CLSID CLSID_QZDevicePinPage;
extern const CLSID CLSID_QZROIPinPage;

// `qzcapture vcam`: the Windows 11 virtual camera that serves the module's
// Media Foundation media source to the apps of every user.
#pragma once

#include <string>

// add: registers the virtual camera (for all users, kept across restarts) on
// the camera of that serial text (empty: the first attached one), and copies
// the current user's camera settings to the machine-wide copy the media source
// reads. remove: removes it. list: whether it is registered and on which
// camera. 0 on success; where Windows has no virtual cameras, one line on
// stderr and 1.
int CmdVcam(const std::wstring& action, const std::wstring& serial);

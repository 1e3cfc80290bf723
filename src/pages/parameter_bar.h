// The parameter-set bar: radio buttons for the sets A to D, save and
// defaults, planted into the host's property frame by the first filter page
// and shared by all filter pages of that frame.
#pragma once

#include <windows.h>

class CFilterPropertyPage;

// Plants the bar into the frame around the page's dialog window, unless the
// frame has one already or has no tab control to line it up with. The bar
// keeps a reference to page until it is destroyed.
void AttachParameterBar(HWND pageDialog, CFilterPropertyPage* page);

// Sends WM_PAGE_REFRESH to every filter page's dialog window in frame.
void BroadcastPageRefresh(HWND frame);

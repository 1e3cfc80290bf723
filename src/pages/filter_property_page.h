// The common base of the filter's property pages: the link to the pin's
// ICapabilityFunction, the parameter-set bar planted into the host's frame,
// and the refresh message the bar sends after a set was loaded.
#pragma once

#include <windows.h>

#include "dshow/property_page.h"
#include "interfaces/qz_camera_interfaces.h"

// Sent (SendMessage, wParam 0, lParam 0) to a filter page's dialog window:
// re-read every value the page shows from the camera.
constexpr UINT WM_PAGE_REFRESH = WM_APP + 100;

// The read-back timer of the image processing and exposure pages.
constexpr UINT_PTR kPageTimerId = 3000;
constexpr UINT kPageTimerPeriodMs = 1000;

class CFilterPropertyPage : public CBasePropertyPage {
  public:
    // dialogId and titleId: the page's dialog template and tab title in the
    // module's resources.
    CFilterPropertyPage(LPUNKNOWN outer, int dialogId, int titleId);
    ~CFilterPropertyPage() override;

    HRESULT OnConnect(IUnknown* object) override;
    HRESULT OnDisconnect() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;

    // Attaches the parameter-set bar to the frame around dialog (once per frame).
    virtual void OnInitDialog(HWND dialog);
    // Re-reads every value the page shows from the camera.
    virtual void RefreshControls() = 0;

    // The pin's capability interface, null while no object is connected.
    ICapabilityFunction* Capability() const { return capability; }

  protected:
    // QueryInterface of object for the page's own filter interface (iid into
    // *own) and then for ICapabilityFunction; reads the monochrome flag.
    HRESULT ConnectWith(IUnknown* object, REFIID iid, void** own);
    // Releases the page's own interface and then the capability interface.
    HRESULT DisconnectFrom(IUnknown** own);

    ICapabilityFunction* capability = nullptr;
    int monochrome = 1;
};

// The helpers the pages share for their controls.
namespace page_controls {
// Trackbar range, position (with redraw) and position.
void SetRange(HWND dialog, int id, int minimum, int maximum, BOOL redraw);
void SetPosition(HWND dialog, int id, int position);
int Position(HWND dialog, int id);
// A label with printf-style text.
void SetLabel(HWND dialog, int id, const wchar_t* format, ...);
bool Checked(HWND dialog, int id);
void SetChecked(HWND dialog, int id, bool checked);
void Enable(HWND dialog, int id, bool enabled);
}  // namespace page_controls

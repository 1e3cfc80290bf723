#pragma once
// Which camera settings a frame was made with. The automatic exposure and the
// white balance must only measure frames the camera made after the exposure
// time and the gains they see in the live values had reached it: a frame
// already on its way when a step (or the host) changed them shows the old
// settings, and a step that took it for the new ones would overshoot.
//
// Each change of the exposure time or of a gain is counted twice: once before
// its request goes to the camera and once after the live values hold it, and
// the changes under way are counted as well. The acquisition stamps each raw
// frame with the count read before the transfer that brings the frame's first
// bytes was issued; the camera makes a frame no earlier than that. A frame
// shows the current settings when nothing changed since its stamp was read
// and no change was under way then.
#include <atomic>

#include "settings/qz_types.h"

namespace qz {

using SettingsStamp = u64;

// A frame known to show the current settings (one made for them by hand).
inline constexpr SettingsStamp kCurrentSettingsStamp = ~SettingsStamp{0};
// A frame whose transfer was issued while a change was under way.
inline constexpr SettingsStamp kChangingSettingsStamp = ~SettingsStamp{0} - 1;

class SettingsGeneration {
  public:
    // Around one change: Begin before its request is sent, End once the live
    // values (under the parameter lock) hold the new value, or the request
    // failed.
    void BeginChange() {
        underWay_.fetch_add(1);
        count_.fetch_add(1);
    }
    void EndChange() {
        count_.fetch_add(1);
        underWay_.fetch_sub(1);
    }

    // The stamp for a frame whose first transfer is issued now.
    SettingsStamp Stamp() const {
        const u64 count = count_.load();
        return underWay_.load() != 0 ? kChangingSettingsStamp : count;
    }

    // Whether a frame of this stamp shows the settings the live values hold.
    bool ShowsCurrent(SettingsStamp stamp) const {
        if (stamp == kCurrentSettingsStamp) return true;
        return underWay_.load() == 0 && count_.load() == stamp;
    }

  private:
    std::atomic<u64> count_{0};     // twice the changes begun and ended
    std::atomic<i32> underWay_{0};  // changes begun and not yet ended
};

// Counts one change on `generation` for as long as it lives.
class SettingsChange {
  public:
    explicit SettingsChange(SettingsGeneration& generation) : generation_(generation) {
        generation_.BeginChange();
    }
    ~SettingsChange() { generation_.EndChange(); }
    SettingsChange(const SettingsChange&) = delete;
    SettingsChange& operator=(const SettingsChange&) = delete;

  private:
    SettingsGeneration& generation_;
};

}  // namespace qz

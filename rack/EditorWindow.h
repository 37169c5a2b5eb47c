#pragma once
// The slot's hold on its plug-in editor window; the windows themselves live with
// the views.
#include <cstdint>

namespace tb {

class EditorWindow {
public:
    virtual ~EditorWindow() = default;
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
    // Hides the window.
    virtual void orderOut() = 0;
    // Shows the window again, without taking the keyboard.
    virtual void orderFront() = 0;
    // Shows the window in front of the others and gives it the keyboard.
    virtual void makeKeyAndOrderFront() = 0;
    // Shows the unit's latency anew, in frames at `rate` (0: none known).
    virtual void showLatency(uint32_t frames, double rate) = 0;
};

}  // namespace tb

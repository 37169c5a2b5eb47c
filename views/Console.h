#pragma once
// What the strips and their rows ask of the application object that owns them.
#include <cstdint>

class QWidget;

namespace tb {
class Rack;
}

namespace tb::views {

class Console {
public:
    virtual ~Console() = default;

    virtual Rack& currentRack() = 0;
    virtual void focusTrack(int32_t track) = 0;
    virtual void toggleTransport() = 0;
    // Also starts a stopped transport at bar 1 with a fresh run value.
    virtual void returnToBarOne() = 0;
    // Brings every control and the status line up to date.
    virtual void refresh() = 0;
    // Opens the picker for slot 0 to 18, or the output menu for 19, at `anchor`.
    virtual void chooseSlot(int32_t index, QWidget* anchor) = 0;
    // Opens the editor window of the plug-in in a slot.
    virtual void openEditor(int32_t index) = 0;
    // Whether a session is being opened or saved.
    virtual bool sessionRunning() const = 0;
};

}  // namespace tb::views

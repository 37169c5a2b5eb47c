#pragma once
// What the strips and their rows ask of the application object that owns them.
#include <cstdint>

namespace tb::engine {
class Render;
}

namespace tb::views {

class Console {
public:
    virtual ~Console() = default;

    virtual engine::Render& engine() = 0;
    // The focused track, 0 to 3.
    virtual int32_t focus() const = 0;
    // Records a change of the rack's settings (raises its revision).
    virtual void touch() = 0;

    virtual void focusTrack(int32_t track) = 0;
    virtual void toggleTransport() = 0;
    // Also starts a stopped transport at bar 1 with a fresh run value.
    virtual void returnToBarOne() = 0;
    // Brings every control and the status line up to date.
    virtual void refresh() = 0;
};

}  // namespace tb::views

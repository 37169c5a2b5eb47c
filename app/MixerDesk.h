/*
 * Adapts a Mixer to the Desk interface, reading and setting the mixer's own strips, piano and
 * picker without keeping a copy. The mixer is held by reference and must outlive this object. A
 * strip number out of range throws.
 */
#pragma once
// The strips and the piano as the session code sees them. Main thread.
#include "app/Mixer.h"
#include "session/Restore.h"

namespace tb {

class MixerDesk : public Desk {
public:
    explicit MixerDesk(Mixer& mixer) : mixer_(mixer) {}

    Level level(int32_t strip) const override {
        const views::StripView& view = *mixer_.strips.at(size_t(strip));
        return {view.fader()->doubleValue(), view.pan()->doubleValue(), view.muted, view.sequencing};
    }
    Piano piano() const override { return mixer_.piano; }
    void closePicker() override {
        if (mixer_.picker->isShown()) mixer_.picker->close();
    }
    void panic() override { mixer_.releaseKeys(true); }
    // Note-offs are worked out from the current settings, so held keys must be released before
    // they are replaced, as panic does.
    void setPiano(const Piano& piano) override { mixer_.piano = piano; }
    void showTempo(double tempo) override { mixer_.strips.at(4)->tempo()->setDoubleValue(tempo); }
    // Sets only the controls and flags; applyLevel is a separate call for the same strip.
    void showLevel(int32_t strip, const Level& level) override {
        views::StripView& view = *mixer_.strips.at(size_t(strip));
        view.fader()->setDoubleValue(level.db);
        view.pan()->setDoubleValue(level.pan);
        view.muted = level.mute;
        view.sequencing = level.sequence;
    }
    void applyLevel(int32_t strip) override { mixer_.strips.at(size_t(strip))->applyLevel(); }
    void refresh() override { mixer_.refresh(); }

private:
    Mixer& mixer_;
};

}  // namespace tb

#pragma once
// One of the five strips of the main window: heading, slot rows, meter, fader with
// its dB readout, pan (tracks) or tempo (master), and two buttons. Its controls drive
// the engine's level, pan, test sequence, tempo and transport for the strip.
#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/MidiLearn.h"
#include "views/Button.h"
#include "views/DoubleSlider.h"
#include "views/Meter.h"
#include "views/Stepper.h"

class QMenu;

namespace tb::engine {
class Render;
}

namespace tb::views {

class Console;
class SlotRow;

class StripView : public QWidget {
    Q_OBJECT
public:
    static constexpr int32_t master = 4;

    StripView(int32_t index, Console& console, QWidget* parent = nullptr);

    int32_t index() const { return index_; }
    bool isMaster() const { return index_ == master; }

    // Sends gain and pan to the engine, writes the readout and detail, then refresh.
    void applyLevel();
    // Writes the heading tint, the border and the buttons' titles and tints.
    void refresh();
    void toggleMute();
    void toggleSequence();
    // The tempo stepper's action: sets the engine's tempo.
    void changeTempo();
    // The master's stepper while JACK's transport is followed: JACK's tempo, disabled.
    void showJackTempo();
    // A controller moved the fader (dB), pan or mute (0 or 1): shows it and applies it.
    void showMoved(engine::ControlKind kind, float value);
    // The fader's, pan's or mute's "Learn MIDI" and "Forget MIDI".
    std::unique_ptr<QMenu> learnMenu(engine::ControlKind kind);

    Button* heading() const { return heading_; }
    const std::vector<SlotRow*>& rows() const { return rows_; }
    Meter* meter() const { return meter_; }
    DoubleSlider* fader() const { return fader_; }
    DoubleSlider* pan() const { return pan_; }
    QLabel* readout() const { return readout_; }
    QLabel* detail() const { return detail_; }
    Button* muteButton() const { return mute_; }
    Button* testButton() const { return test_; }
    Stepper* tempo() const { return tempo_; }
    QColor borderColor() const { return border_; }

    // Session opening writes these back, then calls applyLevel.
    bool muted = false;
    bool sequencing = false;

    static QString readoutText(double dB);
    static QString panText(double pan);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutStrip();
    engine::Render& engine();

    int32_t index_;
    Console& console_;
    Button* heading_;
    std::vector<SlotRow*> rows_;
    Meter* meter_;
    DoubleSlider* fader_;
    DoubleSlider* pan_;
    QLabel* readout_;
    QLabel* detail_;
    Button* mute_;
    Button* test_;
    Stepper* tempo_;
    QColor border_;
};

}  // namespace tb::views

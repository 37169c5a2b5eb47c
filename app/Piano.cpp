// The keyboard piano: its keys, the sustain pedal, the panic, the settings menu, and
// the routing of every note to the focused track's instrument.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "app/Mixer.h"
#include "midi/Routing.h"
#include "rack/Rack.h"
#include "views/ActionItem.h"

namespace tb {

namespace {

// The low four bits are free for the channel, 0 to 15: 0x90 + 2 = 0x92 is a note-on on the third
// channel.
constexpr uint8_t noteOn = 0x90;
constexpr uint8_t noteOff = 0x80;
constexpr uint8_t controlChange = 0xB0;

// Typing into a text field (the picker's search, a dialog's field) never plays.
bool typingIntoText() {
    // No widget has the focus when this is null, and then nothing is being typed.
    QWidget* focused = QApplication::focusWidget();
    return focused && (qobject_cast<QLineEdit*>(focused) || qobject_cast<QTextEdit*>(focused) ||
                       qobject_cast<QPlainTextEdit*>(focused) ||
                       qobject_cast<QAbstractSpinBox*>(focused));
}

}  // namespace

void Mixer::sendToFocusedInstrument(uint8_t status, uint8_t data1, uint8_t data2) {
    midi::sendToFocusedInstrument(*rack, status, data1, data2);
}

// Returns true when the event is used up by the piano. The checks on window, dialogs, text fields
// and modifiers hold for presses only, so a key that is already sounding still gets its note-off
// if the picker opens meanwhile.
bool Mixer::handleKey(QKeyEvent& event) {
    const std::optional<uint16_t> code = midi::keyCodeOfScanCode(event.nativeScanCode());
    if (!code) return false;
    const std::optional<uint8_t> note = midi::noteOf(piano, *code);
    if (!note) return false;
    if (event.type() == QEvent::KeyPress) {
        if (picker->isShown() || QApplication::activeWindow() != window_.get() ||
            QApplication::activeModalWidget() || typingIntoText())
            return false;
        if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
            return false;
        // Used up without a second note-on, so holding a key does not strike the note again.
        if (event.isAutoRepeat()) return true;
        keys.insert(*code);
        sendToFocusedInstrument(noteOn + piano.channel, *note, piano.velocity);
        return true;
    }
    // A release counts only if its press was played here; a key pressed while typing passes
    // through.
    if (event.type() != QEvent::KeyRelease || !keys.contains(*code)) return false;
    // X11 repeats a held key as release-press pairs; the key is still down.
    if (event.isAutoRepeat()) return true;
    keys.erase(*code);
    // The note is worked out again from the current octave and channel, so those must not change
    // while a key is held.
    sendToFocusedInstrument(noteOff + piano.channel, *note, 0);
    return true;
}

void Mixer::releaseKeys(bool panic) {
    if (panic) ++rack->revision;
    // The note-offs need the set and the settings as they were at the press, so this runs before
    // keys is cleared. A key without a note is skipped.
    for (uint16_t code : keys)
        if (std::optional<uint8_t> note = midi::noteOf(piano, code))
            sendToFocusedInstrument(noteOff + piano.channel, *note, 0);
    keys.clear();
    pedal = false;
    // Without a panic only the focused track is silenced: with focus 2, tracks 0, 1 and 3 are
    // skipped, and a focus outside 0 to 3 silences none. A panic reaches all four.
    for (int32_t track = 0; track < 4; ++track) {
        if (panic) {
            if (track < int32_t(strips.size())) strips[size_t(track)]->sequencing = false;
            rack->engine->sequence(false, track);
        } else if (track != rack->focus) {
            continue;
        }
        midi::silenceTrack(*rack, track, panic);
    }
    refresh();
}

void Mixer::toggleSustain() {
    pedal = !pedal;
    // Controller 64 is the sustain pedal in MIDI, with 127 for down and 0 for up.
    sendToFocusedInstrument(controlChange + piano.channel, 64, pedal ? 127 : 0);
    refresh();
}

std::unique_ptr<QMenu> Mixer::pianoMenu() {
    auto menu = std::make_unique<QMenu>();
    QPointer<Mixer> self(this);
    // Each action copies its value and its setter, since it runs long after this function has
    // returned. The guarded pointer makes it do nothing once the mixer is gone.
    auto addChoices = [&](const QString& title, std::vector<int> values, auto apply) {
        QMenu* submenu = menu->addMenu(title);
        for (int value : values) {
            auto* item = new views::ActionItem(QString::number(value), submenu);
            item->performAction = [self, value, apply] {
                if (!self) return;
                // Releasing first sends the note-offs with the old octave and channel; after the
                // change they would go to other notes and leave the held ones sounding.
                self->releaseKeys(false);
                ++self->rack->revision;
                apply(self->piano, value);
                self->refresh();
            };
            submenu->addAction(item);
        }
    };
    std::vector<int> octaves, channels;
    for (int octave = -1; octave <= 8; ++octave) octaves.push_back(octave);
    for (int channel = 1; channel <= 16; ++channel) channels.push_back(channel);
    addChoices(tr("Octave"), octaves, [](Piano& piano, int value) { piano.octave = value; });
    addChoices(tr("Velocity"), {16, 32, 48, 64, 80, 96, 112, 127},
               [](Piano& piano, int value) { piano.velocity = uint8_t(value); });
    // Choices 1 to 16 are stored as 0 to 15, ready to be added to a status byte.
    addChoices(tr("Channel"), channels,
               [](Piano& piano, int value) { piano.channel = uint8_t(value - 1); });
    return menu;
}

}  // namespace tb

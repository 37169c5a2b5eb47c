// The MIDI button's source menu and the choice of a source.
#include <QMenu>

#include "app/Mixer.h"
#include "rack/Rack.h"
#include "views/ActionItem.h"

namespace tb {

// Builds a menu with an off entry, which stands for endpoint 0, and one entry per source the MIDI
// input lists; choosing an entry connects that source and renames the MIDI button. The menu is
// built from the current list on each call.
std::unique_ptr<QMenu> Mixer::midiMenu() {
    auto menu = std::make_unique<QMenu>();
    QPointer<Mixer> self(this);
    auto add = [&](platform::midi::Endpoint source, const QString& title) {
        auto* item = new views::ActionItem(title, menu.get());
        item->performAction = [self, source, title] {
            if (self) self->selectMidiSource(source, title);
        };
        menu->addAction(item);
    };
    add(0, tr("MIDI Off"));
    for (const midi::MidiInput::Entry& entry : midi->sources())
        add(entry.source, entry.source && entry.name ? QString::fromStdString(*entry.name) : tr("MIDI Off"));
    return menu;
}

void Mixer::selectMidiSource(platform::midi::Endpoint source, const QString& title) {
    // Held keys and the pedal are let go before the source changes, so no note on the focused
    // track hangs across the switch.
    releaseKeys(false);
    if (std::optional<QString> error = midi->connect(source)) {
        // A failed connection shows the off title whichever source was chosen before.
        midiButton->setTitle(tr("MIDI Off"));
        rack->message = *error;
        refresh();
        return;
    }
    midiButton->setTitle(title);
}

}  // namespace tb

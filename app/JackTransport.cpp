// "JACK Transport ›" in the application menu: the rack's own transport, or JACK's,
// followed or led, so that the rack keeps time with the other programs on the graph.
#include "app/JackTransport.h"

#include <QSettings>
#include <cmath>

#include "app/ChoiceMenu.h"
#include "app/Mixer.h"
#include "rack/Rack.h"
#include "rack/Text.h"

namespace tb {

using platform::audio::TransportMode;

namespace {

const char* const key = "jackTransport";
const char* const names[] = {"off", "follow", "lead"};
constexpr TransportMode modes[] = {TransportMode::off, TransportMode::follow, TransportMode::lead};

QSettings settings() { return QSettings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench")); }

}  // namespace

TransportMode storedJackTransport() {
    const QString stored = settings().value(QLatin1String(key)).toString();
    for (int i = 0; i < 3; ++i)
        if (stored == QLatin1String(names[i])) return modes[i];
    return TransportMode::off;
}

void storeJackTransport(TransportMode mode) {
    settings().setValue(QLatin1String(key), QLatin1String(names[int(mode)]));
}

QString jackTransportTitle(TransportMode mode) {
    switch (mode) {
    case TransportMode::off: return Mixer::tr("Off");
    case TransportMode::follow: return Mixer::tr("Follow");
    case TransportMode::lead: return Mixer::tr("Lead");
    }
    return {};
}

void Mixer::addJackTransportMenu(QMenu* menu) {
    std::vector<std::pair<TransportMode, QString>> choices;
    for (TransportMode mode : modes) choices.emplace_back(mode, jackTransportTitle(mode));
    // Only a JACK output has JACK's transport to share.
    addChoiceMenu<TransportMode>(this, menu, tr("JACK Transport"), choices,
                                 [this](TransportMode mode) { chooseJackTransport(mode); },
                                 [this](views::ActionItem& item, TransportMode mode) {
                                     item.setChecked(jackTransportChoice == mode);
                                     item.setEnabled(jackTransportAvailable());
                                 });
}

void Mixer::chooseJackTransport(TransportMode mode) {
    if (!jackTransportAvailable() || mode == jackTransportChoice) return;
    jackTransportChoice = mode;
    storeJackTransport(mode);
    refresh();
}

bool Mixer::jackTransportAvailable() const {
    return host_.transport && rack->output && rack->output->uid.starts_with("jack:");
}

// Switching keeps the music going: a playing rack starts JACK's transport, and back
// to its own transport the rack plays on from JACK's position (the run token was kept
// for that) or stops with it. Leaving Follow keeps JACK's last tempo.
void Mixer::shareJackTransport() {
    engine::Render& engine = *rack->engine;
    TransportMode want = jackTransportAvailable() ? jackTransportChoice : TransportMode::off;
    const TransportMode now = engine.jackTransport();
    if (want == now) return;
    const bool playing = engine.playing();
    if (now == TransportMode::follow && engine.clock()->bpm.load() > 0) engine.setTempo(engine.clock()->bpm.load());
    if (want != TransportMode::off && !host_.transport->share(want, engine.transportLink())) {
        rack->message = tr("Cannot share JACK's transport");
        want = TransportMode::off;
    }
    if (want == TransportMode::off) {
        if (now != TransportMode::off) host_.transport->share(TransportMode::off, {});
        if (!playing) engine.setRun(0);
        engine.setJackTransport(TransportMode::off);
    } else {
        engine.setJackTransport(want);
        if (engine.run() == 0) engine.setRun(++runID);
        if (playing && now == TransportMode::off) host_.transport->startTransport();
    }
    jackRolling_ = playing;
    timebaseLost_ = false;
    if (strips.size() > size_t(engine::masterStrip)) {
        strips[engine::masterStrip]->tempo()->setDoubleValue(engine.tempo());
        strips[engine::masterStrip]->applyLevel();  // the readout and the buttons too
    }
}

void Mixer::watchJackTransport() {
    engine::Render& engine = *rack->engine;
    const TransportMode mode = engine.jackTransport();
    if (mode == TransportMode::off) return;
    const bool rolling = engine.moving();
    const bool lost = mode == TransportMode::follow && !engine.hasTimebase();
    if (lost && !timebaseLost_) {
        rack->message = fill(tr("No timebase master on JACK · keeping %@ BPM"),
                             {QString::number(std::lround(engine.clock()->bpm.load()))});
    }
    const bool changed = rolling != jackRolling_ || lost != timebaseLost_;
    jackRolling_ = rolling;
    timebaseLost_ = lost;
    if (changed) refresh();
    else strips[engine::masterStrip]->refresh();  // JACK's tempo
}

}  // namespace tb

/*
 * Runs the main window: creates its widgets, lays them out, keeps them in step with the rack, and
 * handles focus and the transport. User actions change the rack or the engine first and then end
 * in refresh, which updates the views and starts the ticker again. The tick polls the rack, the
 * controllers and the meters, and stops the ticker once atRest finds nothing left to move. The
 * constructor hooks the window, the dialogs and MIDI delivery up to the rack, and the destructor
 * undoes those links before the members go.
 */
#include "app/Mixer.h"
#include "app/JackTransport.h"

#include <QMainWindow>
#include <QSocketNotifier>
#include <cmath>

#include "platform/midi/NoMidi.h"
#include "rack/Presets.h"
#include "rack/Rack.h"
#include "rack/Text.h"
#include "session/NsmClient.h"
#include "session/Recovery.h"
#include "views/Colors.h"
#include "views/Geometry.h"

namespace tb {

namespace {

// The window's content view: it lays the window out whenever its size changes.
class ContentView : public QWidget {
public:
    // The callback must be callable for as long as the widget lives; an empty one would throw at
    // the first resize.
    explicit ContentView(std::function<void()> layout) : layout_(std::move(layout)) {}

protected:
    void resizeEvent(QResizeEvent*) override { layout_(); }

private:
    std::function<void()> layout_;
};

// Halves go away from zero whatever the rounding mode: 2.5 gives 3 and -2.5 gives -3.
int roundHalfAway(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

// Members are initialized in the order the class declares them, not in the order of this list. The
// rack has to come before midi, which is tied to its engine, and host_ comes after both, so their
// initializers read the host parameter instead.
Mixer::Mixer(platform::Instant started, std::unique_ptr<engine::Render> engine, CatalogTask catalog,
             DeviceScanTask devices, Host host)
    : started(started),
      rack(Rack::create(std::move(engine), host.registry, host.clock)),
      catalog(std::move(catalog)),
      devices(std::move(devices)),
      picker(std::make_unique<views::Popover>()),
      midi(std::make_shared<midi::MidiInput>(host.midi ? *host.midi : platform::midi::noMidi(),
                                             *rack->engine)),
      host_(host),
      window_(std::make_unique<QMainWindow>()) {
    rack->isolation = storedIsolation();
    jackTransportChoice = storedJackTransport();
    rack->engine->setTrackThreads(trackThreadsForPlaying());
    content_ = new ContentView([this] { layoutWindow(); });
    window_->setCentralWidget(content_);
    window_->resize(760, 558);
    record = new views::Button(tr("Record WAV"), {}, content_);
    sustain = new views::Button(tr("Sustain"), {}, content_);
    midiButton = new views::Button(tr("MIDI Off"), {}, content_);
    pianoButton = new views::Button({}, {}, content_);
    statusLine = new views::ElidedLabel(content_);
    // The buttons stay hidden until addControl gives them a row and an action.
    for (auto* button : {record, sustain, midiButton, pianoButton}) button->hide();
    statusLine->hide();
    picker->setOnClose([this] { popoverDidClose(); });
    savePanel = [this](const SavePanel& panel) { return runSavePanel(window_.get(), panel); };
    openPanel = [this](const OpenPanel& panel) { return runOpenPanel(window_.get(), panel); };
    askToSave = [this](const QString& name) { return runSaveQuestion(window_.get(), name); };
    askToRecover = [this](const QString& time) { return runRecoveryQuestion(window_.get(), time); };
    presets = RackPresets::create(rack, host.registry);
    presets->reopenEditor = [this](int32_t index) { openEditor(index); };
    askPresetName = [this] { return runPresetNameDialog(window_.get()); };
    confirm = [this](const QString& question) { return runConfirmation(window_.get(), question); };
    midiServices().deliverTo(rack->engine->midiDelivery());
}

// Falls back to the no-MIDI services, so callers need no null check on a machine without MIDI. It
// reads host_, so it can be used only once that member is initialized.
platform::midi::Services& Mixer::midiServices() {
    return host_.midi ? *host_.midi : platform::midi::noMidi();
}

// Members are destroyed only after this body has run, so whatever could still call back is cut
// here while the rack and host_ are valid: tasks first, then the ticker, MIDI delivery, JACK's
// transport and the rack's callbacks.
Mixer::~Mixer() {
    // The launch tasks and the polling loop refer to this object: end them first.
    for (auto& task : launchTasks_) task.cancel();
    if (devicePolling) devicePolling->cancel();
    if (recordingCheck_) recordingCheck_->cancel();
    if (quitting_) quitting_->cancel();
    if (settingTask_) settingTask_->cancel();
    for (auto& request : inputRequests_) request.cancel();
    if (sessionTask) sessionTask->cancel();
    if (rack) rack->endLoads();
    if (recoveryWrite_) recoveryWrite_->cancel();
    // Unsaved changes the player did not decide about (a quit by signal) stay offered.
    if (recovery_ && unsavedChanges() && !quitDecided_) recovery_->keep();
    ticker_.stop();
    midiServices().deliverTo({});  // the engine goes with the rack
    if (rack && rack->engine->jackTransport() != platform::audio::TransportMode::off)
        host_.transport->share(platform::audio::TransportMode::off, {});
    // The rack is shared and may have another owner, so its callbacks become functions that do
    // nothing. Empty ones would throw if they were called.
    if (rack) rack->changed = [] {};
    if (rack) rack->showEditor = [](int32_t) {};
    if (rack) rack->learn.moved = [](engine::Control, float) {};
    if (rack) rack->learn.changed = [] {};
}

// Buttons stand in the row in the order they are added and get their place at the next
// layoutWindow. A row other than 0 or 1 throws.
void Mixer::addControl(views::Button* button, int row, std::function<void()> action) {
    button->activate = std::move(action);
    controlRows.at(row).push_back(button);
    button->setParent(content_);
    button->show();
}

void Mixer::layoutWindow() {
    const int W = content_->width() - 16;
    const int H = content_->height();
    // The shares of a row of four, and of the session row with its "Save" beside
    // "Save As…"; the buttons beyond those are left where they are.
    static constexpr double four[] = {0.3, 0.2, 0.2, 0.3};
    static constexpr double five[] = {0.2, 0.15, 0.15, 0.2, 0.3};
    for (int r = 0; r < 2; ++r) {
        const auto& row = controlRows[r];
        const int n = int(row.size());
        const double* shares = n == 5 && r == 1 ? five : four;
        const int placed = n == 5 && r == 1 ? 5 : 4;
        int x = 8;
        for (int j = 0; j < n && j < placed; ++j) {
            // The gaps of 6 come off before the shares apply. With a content width of 760, W is
            // 744, and four buttons share 726 as 218, 145, 145 and 218; with the gaps they run
            // from 8 to 752.
            int w = roundHalfAway((W - 6 * (n - 1)) * shares[j]);
            views::place(row[j], x, H - 32 - 28 * r, w, 26);
            x += w + 6;
        }
    }
    const int count = int(strips.size());
    if (count > 0) {
        // Neighbours round the same edge, so the gap between strips is 6 even when g is not whole.
        // Five strips at W 744 give g = 150 and a width of 144 each, the last ending at 752.
        const double g = double(W + 6) / count;
        for (int i = 0; i < count; ++i) {
            int left = roundHalfAway(g * i), right = roundHalfAway(g * (i + 1));
            views::place(strips[i], left + 8, 26, right - left - 6, H - 92);
        }
    }
    views::place(statusLine, 11, 4, W - 6, 17);
}

void Mixer::refresh() {
    // The channel is stored from 0 and shown from 1.
    pianoButton->setTitle(fill(tr("C%ld   ·   Vel %ld   ·   Ch %ld"),
                               {QString::number(piano.octave), QString::number(piano.velocity),
                                QString::number(piano.channel + 1)}));
    sustain->setTitle(pedal ? tr("Sustain On") : tr("Sustain"));
    // Recording can't be toggled while a take is being finished or a start is still being checked.
    record->setEnabled(!rack->finishing && !checkingRecording);
    record->setTitle(rack->recording ? tr("Stop Recording") : tr("Record WAV"));
    for (auto* strip : strips) strip->refresh();
    statusLine->setText(rack->message);
    statusLine->setToolTip(rack->message);
    updateTitle();
    followRecovery();
    // The tick stops the ticker at rest, so a refresh starts it again; if nothing moves, the next
    // tick stops it once more. Before launch, ticking_ keeps it off.
    if (ticking_ && !ticker_.isActive()) ticker_.start();
    // Every focus change ends in a refresh: the engine's own copy for live MIDI follows.
    rack->engine->setFocus(rack->focus);
    shareJackTransport();
}

void Mixer::tick() {
    rack->poll();
    pollControllers();
    if (!rack->engine->silent())
        for (auto* strip : strips) strip->meter()->pollPeaks(*rack->engine, strip->index());
    watchJackTransport();
    // Comes last because atRest reads the meter levels, which this tick may just have changed.
    if (atRest()) ticker_.stop();
}

// Nothing the tick watches can move: no plug-in to fail or make sound, no input to
// drop out, no take to end, and every bar down. Only a change of the rack, which
// always ends in `refresh`, can end this.
bool Mixer::atRest() const {
    for (const auto& slot : rack->slots)
        if (slot->instance) return false;
    for (const auto& source : rack->sources)
        if (source) return false;
    // A dropout count that differs from the reported one keeps the ticker running, since a drop is
    // still to be dealt with.
    if (rack->recording || rack->engine->dropouts() != rack->reportedDrops) return false;
    if (rack->engine->jackTransport() != platform::audio::TransportMode::off) return false;
    if (rack->learn.active()) return false;
    for (auto* strip : strips)
        if (strip->meter()->levels() != std::array<double, 2>{0, 0}) return false;
    return true;
}

void Mixer::focusTrack(int32_t track) {
    if (track == rack->focus) return;
    // Must come before the focus changes: releaseKeys sends its note-offs to the focused track, so
    // the old instrument would otherwise keep its notes. Choosing the same track again returned
    // above and leaves held keys sounding.
    releaseKeys(false);
    rack->focus = track;
    ++rack->revision;
    refresh();
}

void Mixer::toggleTransport() {
    // The revision rises inside keepMarkAcross, so starting or stopping does not mark a clean
    // session as changed.
    keepMarkAcross([this] {
        ++rack->revision;
        if (rack->engine->jackTransport() != platform::audio::TransportMode::off) {
            if (rack->engine->moving()) host_.transport->stopTransport();
            else host_.transport->startTransport();
            return;
        }
        // The number rises on a stop too, so a start never reuses the last one: run 1 stops with
        // runID 2 and run 0, and the next start is run 3.
        ++runID;
        rack->engine->setRun(rack->engine->run() != 0 ? 0 : runID);
    });
    refresh();
}

void Mixer::returnToBarOne() {
    keepMarkAcross([this] {
        ++rack->revision;
        if (rack->engine->jackTransport() != platform::audio::TransportMode::off) {
            // Locating before starting lets JACK roll from frame 0 instead of from the old
            // position.
            host_.transport->locateTransport(0);
            host_.transport->startTransport();
            return;
        }
        ++runID;
        // Unlike the toggle, this hands over a new number even while running: run 3 becomes run 4,
        // not 0.
        rack->engine->setRun(runID);
    });
    refresh();
}

}  // namespace tb

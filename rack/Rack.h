#pragma once
// The mixing rack: 19 slots in 4 tracks and the master strip, the devices, the
// tracks' input sources, the focused track and the status message. It owns the
// engine and is the only one that starts and stops it. Main thread only.
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "catalog/Plugin.h"
#include "devices/Device.h"
#include "engine/Render.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Spawn.h"
#include "platform/tasks/Task.h"
#include "platform/units/Registry.h"
#include "rack/Isolation.h"
#include "rack/MidiLearn.h"
#include "rack/Slot.h"
#include "rack/Source.h"

namespace tb::platform::isolated {
class SharedHelper;
}

namespace tb {

class Recorder;  // the WAV recorder

// What the engine's capture is started with for an input and an output device.
struct CaptureParameters {
    double ratio = 0;     // input rate / output rate
    uint32_t need = 0;    // input frames arriving during one output buffer
    uint32_t target = 0;  // capture fill at which reading starts
    std::array<int32_t, engine::captureChannels> map{};
    bool usable = false;
};
CaptureParameters captureParameters(const Device& input, const Device& output,
                                    const std::array<std::optional<Source>, 4>& sources);

// The threads the engine renders the tracks on while playing: one per processor, up
// to one per track, unless TONEBENCH_TRACK_THREADS says how many (1: one after the
// other on the device's thread). Any thread.
uint32_t trackThreadsForPlaying();

class Rack : public std::enable_shared_from_this<Rack> {
public:
    // `registry` instantiates plug-ins; `clock` times the loads.
    static std::shared_ptr<Rack> create(std::unique_ptr<engine::Render> engine,
                                        platform::Registry& registry,
                                        platform::Clock& clock = platform::systemClock());
    ~Rack();
    Rack(const Rack&) = delete;
    Rack& operator=(const Rack&) = delete;

    // Engine configuration and status.
    void startEngine();
    void selectOutput(const Device& device, int32_t pair);
    void poll();

    // Slots and loading. Assigning a slot's own plug-in again to a slot that failed is
    // a retry: it loads with the state the slot was loaded with, and with isolation by
    // strip every other failed slot of the strip comes back with it.
    void assign(int32_t index, std::optional<Plugin> plugin, std::optional<Source> source);
    void place(int32_t index, std::shared_ptr<Slot> slot);
    // Main thread, does not block. Cancels every slot's load, for an owner that goes:
    // the loads hold the rack, so it would otherwise outlive the registry it loads from.
    void endLoads();
    // Instantiates where `hosting` says with a 30-second time-out, restores the state
    // and sets the buses.
    platform::Task<LoadedUnit> load(platform::Hosting hosting, Plugin plugin, std::optional<platform::Bytes> state,
                                    std::optional<double> rate);
    // A slot for `index` with the insert's plug-in loaded; `besidePlugins` as below.
    platform::Task<std::shared_ptr<Slot>> restoreSlot(int32_t index, Insert insert, std::optional<double> rate,
                                                      bool besidePlugins);
    // Where a plug-in loaded from now on into slot `index` runs. Isolated by strip, a
    // built-in unit joins the strip's helper only beside plug-ins: `besidePlugins`
    // says whether the strip's other slots hold (or are being loaded with) any unit
    // that is not built in; a strip of built-in units alone needs no helper.
    platform::Hosting hostingFor(int32_t index, const Plugin& plugin, bool besidePlugins);
    // Whether the strip of `index` holds a unit that is not built in in another slot.
    bool besidePlugins(int32_t index) const;

    // The one input device of every track's source. Making another device the input
    // drops every track's source.
    void useInput(const Device& device);
    // Takes the input device's record from a fresh device list (nothing: it is gone)
    // and drops the sources whose channels it no longer has; false when nothing changed.
    bool updateInput(const std::optional<Device>& fresh);

    // Recording: ends the running take, if any, and starts its finishing task, which
    // closes the file and posts "Saved %@" or the failure. Main thread; allocates the
    // task, never blocks.
    void stopRecording();

    std::unique_ptr<engine::Render> engine;
    MidiLearn learn;  // the controllers bound to the rack's controls
    std::array<std::shared_ptr<Slot>, engine::slotCount> slots;
    int32_t focus = 0;
    uint64_t revision = 0;
    std::optional<Device> output;
    std::optional<Device> input;
    std::array<std::optional<Source>, 4> sources;
    bool running = false;
    bool configuring = false;
    std::shared_ptr<Recorder> recording;
    std::optional<platform::AnyTaskHandle> finishing;
    uint32_t reportedDrops = 0;
    int32_t pair = 0;
    QString message;
    std::function<void()> changed = [] {};
    // Opens slot `index`'s editor window as its name does, for a plug-in that asks. Main thread.
    std::function<void(int32_t index)> showEditor = [](int32_t) {};
    bool terminating = false;
    // Where plug-ins loaded from now on run; changing it changes no loaded plug-in.
    Isolation isolation = Isolation::perStrip;

private:
    Rack(std::unique_ptr<engine::Render> engine, platform::Registry& registry,
         platform::Clock& clock);
    static platform::Task<void> finishRecording(std::shared_ptr<Rack> rack,
                                                std::shared_ptr<Recorder> recorder, QString atStop);
    static platform::Task<void> loadTask(std::shared_ptr<Rack> rack, std::shared_ptr<Slot> slot,
                                         int32_t index, Plugin plugin);

    // Acts on what the slots' plug-ins asked of the host since the last poll: shows a
    // new latency in an open editor window, opens or closes the window, or restarts
    // the slot (restartTask). Main thread; an isolated unit's latency blocks for its
    // helper.
    void takeHostRequests();
    // Loads the slot's plug-in again with the state it has now and puts it in the
    // slot's place, as a reload does, if the slot and the output are still the same.
    static platform::Task<void> restartTask(std::shared_ptr<Rack> rack, std::shared_ptr<Slot> slot, int32_t index);
    // The failed slots of `index`'s strip, loaded again with their states, beside it.
    void retryStrip(int32_t index);
    // Takes the failed slots out of the mix; the status line names the unit to blame.
    void takeOutFailures();

    platform::Registry& registry_;
    platform::Clock& clock_;
    std::array<std::shared_ptr<platform::isolated::SharedHelper>, engine::stripCount> helpers_;
};

// Sets the unit's saved state (a property list whose top level is a dictionary) and,
// with a rate, its stereo buses. Runs off the main thread; throws on failure. A state
// the unit itself refuses is no failure: the answer is true and the unit keeps its
// defaults.
bool applyState(platform::Unit& unit, const std::optional<platform::Bytes>& state,
                std::optional<double> rate, const Plugin& plugin);
// "<name> refused its saved state"
QString refusedStateText(const Plugin& plugin);
// Stereo float buses at `rate` (an input bus for effects) and the engine's largest block.
void configureBuses(platform::Unit& unit, double rate, const Plugin& plugin);

}  // namespace tb

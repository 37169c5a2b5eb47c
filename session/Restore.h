#pragma once
// Capturing the live rack into a session, and restoring a session into the rack: all
// plug-ins loaded at once under a watchdog, then applied in one step. Main thread;
// the tasks hop to the background pool for state serialization and device scans.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "devices/Device.h"
#include "platform/audio/DeviceLayer.h"
#include "platform/audio/MicrophoneAccess.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Task.h"
#include "rack/Rack.h"
#include "session/Session.h"

namespace tb {

// What a session holds beside the rack: the strips' controls and the piano's settings,
// which belong to the application. Main thread only; none of these may yield.
class Desk {
public:
    virtual ~Desk() = default;
    // The strip's fader, pan, mute and test-sequence switches as shown.
    virtual Level level(int32_t strip) const = 0;
    virtual Piano piano() const = 0;

    // The apply step of a restore calls these in its fixed order.
    virtual void closePicker() = 0;
    // Held keys released, pedal off, test sequences off, every instrument silenced.
    virtual void panic() = 0;
    virtual void setPiano(const Piano& piano) = 0;
    // The master strip's tempo control; the engine's tempo is set by the restore.
    virtual void showTempo(double tempo) = 0;
    // The strip's controls and switches, then its level and pan to the engine.
    virtual void showLevel(int32_t strip, const Level& level) = 0;
    virtual void applyLevel(int32_t strip) = 0;
    // Brings the controls and the status line up to date.
    virtual void refresh() = 0;
};

// Everything a session operation works on.
struct Workbench {
    std::shared_ptr<Rack> rack;
    Desk& desk;
    platform::audio::DeviceLayer& devices;
    platform::audio::MicrophoneAccess& microphone;
    platform::Clock& clock;
};

// Builds the document from the live rack. Fails with "Select an output before
// saving", "Rack changed during save · try again", "Session exceeds 64 MiB" or a
// state's serialization error. Changes nothing.
platform::Task<Session> captureSession(Workbench bench);

// Fails with the cancellation, or with "Rack changed while opening · kept your current
// settings" unless the rack is as it was at the opening's revision with the
// remembered output and is neither terminating nor configuring.
void checkRackUnchanged(const Rack& rack, uint64_t revision, const std::optional<Device>& output,
                        const platform::CancellationToken& token);

// Checks the devices and inputs the session needs, loads its plug-ins and applies it.
// Until the apply step the rack is untouched; any failure leaves it as it was.
platform::Task<void> restoreSession(Workbench bench, Session session, uint64_t revision);

// The 19 slots of the session in slot order, their plug-ins loaded all at once.
platform::Task<std::vector<std::shared_ptr<Slot>>> loadSessionSlots(
    Workbench bench, const Session& session, Device output, uint64_t revision,
    std::optional<Device> remembered);

// The final device checks, then the session replaces the rack's content in one step.
platform::Task<void> applySession(Workbench bench, const Session& session,
                                  std::vector<std::shared_ptr<Slot>> slots, Device output,
                                  std::optional<Device> input, uint64_t revision,
                                  std::optional<Device> remembered);

// Loads every slot's plug-in again where `isolation` puts it, with its current state
// as a save would take it, and puts them all in place in one step: the mix, the
// transport and a take being recorded go on. Fails as a capture or the loading of an
// opening does, with the rack as it was and its isolation unchanged.
platform::Task<void> reloadPlugins(Workbench bench, Isolation isolation);

}  // namespace tb

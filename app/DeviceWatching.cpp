// Following the devices: the first output route, re-configured, new and vanished
// devices, and the poll every two seconds.
#include <chrono>

#include "app/Mixer.h"
#include "devices/Enumeration.h"
#include "platform/tasks/Background.h"
#include "platform/tasks/Sleep.h"
#include "rack/Rack.h"

namespace tb {

namespace {

const Device* findByUid(const std::vector<Device>& list, const std::string& uid) {
    for (const auto& device : list)
        if (device.uid == uid) return &device;
    return nullptr;
}

}  // namespace

platform::Task<void> Mixer::pollDevices() {
    if (rack->terminating || rack->configuring) co_return;
    const int64_t scanned = deviceScan;
    const uint64_t revision = rack->revision;
    std::vector<uint32_t> required = currentDeviceIds(rack->input, rack->output);
    // Named, not made inside the co_await: GCC 12 would destroy it twice.
    auto scan = [&layer = host_.devices, required] { return scanDevices(layer, required); };
    auto list = co_await platform::runInBackground(platform::Priority::userInitiated, std::move(scan));
    auto token = co_await platform::currentToken();
    if (!list || rack->terminating || token->cancelled() || deviceScan != scanned ||
        rack->revision != revision || rack->configuring)
        co_return;
    applyDevices(*list);
}

platform::Task<void> Mixer::pollEveryTwoSeconds() {
    auto token = co_await platform::currentToken();
    while (!token->cancelled()) {
        co_await platform::sleepUntil(host_.clock, host_.clock.now() + std::chrono::seconds(2));
        co_await pollDevices();
    }
}

void Mixer::applyDevices(const std::vector<Device>& list) {
    // What the devices do on their own is no change of the session: a route that
    // follows them is saved once the user saves.
    keepMarkAcross([&] {
        ++deviceScan;
        availableDevices = list;

        if (needsInitialRoute) {
            needsInitialRoute = false;
            if (!rack->output) {
                if (auto chosen = chooseDefaultOutput(host_.devices, list)) {
                    rack->selectOutput(*chosen, 0);
                    return;
                }
            }
        }

        bool restart = needsDeviceRestart;
        needsDeviceRestart = false;

        if (rack->input) {
            const Device* found = findByUid(list, rack->input->uid);
            if (rack->updateInput(found ? std::optional<Device>(*found) : std::nullopt)) restart = true;
        }

        if (rack->output) {
            const Device* found = findByUid(list, rack->output->uid);
            if (found && rack->pair + 1 < found->outputs) {
                if (restart || !(*found == *rack->output)) rack->selectOutput(*found, rack->pair);
                return;
            }
            rack->engine->stop();
            rack->stopRecording();
            rack->running = false;
            ++rack->revision;
            rack->output.reset();
            rack->message = tr("Disconnected · select an output");
            refresh();
            return;
        }

        if (restart) {
            ++rack->revision;
            refresh();
        }
    });
}

}  // namespace tb

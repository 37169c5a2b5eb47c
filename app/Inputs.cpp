// Live inputs for the tracks: the input menu behind the picker's "Audio Input", the
// microphone permission, the re-check of the device, and installing the source.
#include <QMenu>
#include <algorithm>

#include "app/Mixer.h"
#include "devices/Enumeration.h"
#include "platform/tasks/Background.h"
#include "platform/tasks/Callback.h"
#include "rack/Rack.h"
#include "views/ActionItem.h"

namespace tb {

namespace {

// True only while the same slot object is still at the index. Menu actions and finished requests
// use it to notice that the slot was replaced while they waited.
bool stillThere(const Rack& rack, int32_t index, const std::weak_ptr<Slot>& slot) {
    return !slot.expired() && rack.slots.at(size_t(index)) == slot.lock();
}

}  // namespace

std::unique_ptr<QMenu> Mixer::inputMenu(int32_t index) {
    auto menu = std::make_unique<QMenu>();
    QPointer<Mixer> self(this);
    std::weak_ptr<Slot> slot = rack->slots.at(size_t(index));
    auto add = [&](QMenu* into, const QString& title, std::function<void()> action) {
        auto* item = new views::ActionItem(title, into);
        item->performAction = std::move(action);
        into->addAction(item);
    };
    // Sources are kept per track, four slots to each: index 6 looks at sources[1]. The entry
    // appears only if that track has a source.
    if (rack->sources[size_t(index / 4)])
        add(menu.get(), tr("Remove Input"), [self, index, slot] {
            if (self) self->removeInput(index, slot);
        });
    for (const Device& device : availableDevices) {
        if (device.inputs < 1) continue;
        QMenu* submenu = menu->addMenu(QString::fromStdString(device.name));
        auto offer = [&](Source source) {
            add(submenu, sourceTitle(source), [self, device, source, index, slot] {
                if (self) self->chooseInput(device, source, index, slot);
            });
        };
        // Stereo pairs come first, then single channels, written as the same number twice. Three
        // inputs give {0,1}, then {0,0}, {1,1} and {2,2}, so an odd last channel is offered on its
        // own only.
        for (int32_t a = 0; a + 2 <= device.inputs; a += 2) offer({a, a + 1});
        for (int32_t a = 0; a < device.inputs; ++a) offer({a, a});
    }
    return menu;
}

void Mixer::removeInput(int32_t index, const std::weak_ptr<Slot>& slot) {
    if (!stillThere(*rack, index, slot)) return;
    // Neither a plug-in nor a source is passed, which takes the input out of the slot.
    rack->assign(index, std::nullopt, std::nullopt);
}

void Mixer::chooseInput(const Device& device, Source source, int32_t index,
                        const std::weak_ptr<Slot>& slot) {
    if (!stillThere(*rack, index, slot)) return;
    // Counts as a change already, before the permission is answered, so a device poll in flight
    // does not apply its older list.
    ++rack->revision;
    // The generation moves on only when the device differs from the last one asked for. Requests
    // for two tracks on one device can both finish, while choosing another device drops those
    // still waiting for the first.
    if (!requestedInput || *requestedInput != QString::fromStdString(device.uid)) {
        requestedInput = QString::fromStdString(device.uid);
        ++inputGeneration;
    }
    const int64_t generation = inputGeneration;
    // Numbers the requests of this slot, so a second choice outdates the first even on the same
    // device. The lock cannot be null here, since stillThere has just passed.
    const int64_t request = ++slot.lock()->monitorRequest;
    // Finished handles are cleared out at each new request, which keeps the list from growing.
    std::erase_if(inputRequests_, [](const platform::AnyTaskHandle& h) { return h.done(); });
    inputRequests_.push_back(
        platform::spawn(monitorInput(device, source, index, slot, generation, request)));
}

bool Mixer::inputRequestsPending() const {
    return std::any_of(inputRequests_.begin(), inputRequests_.end(),
                       [](const platform::AnyTaskHandle& h) { return !h.done(); });
}

// The arguments are taken by value, apart from what the mixer itself owns: the coroutine runs on
// after chooseInput has returned and its references may be gone.
platform::Task<void> Mixer::monitorInput(Device device, Source source, int32_t index,
                                         std::weak_ptr<Slot> slot, int64_t generation,
                                         int64_t request) {
    auto& microphone = host_.microphone;
    auto ask = [&microphone](std::function<void(bool)> done) { microphone.request(std::move(done)); };
    const bool granted = co_await platform::awaitCallback<bool>(ask);
    std::optional<std::vector<Device>> list;
    if (granted) {
        // Named, not made inside the co_await: GCC 12 would destroy it twice.
        auto scan = [&layer = host_.devices] { return scanDevices(layer, {}); };
        list = co_await platform::runInBackground(platform::Priority::userInitiated, std::move(scan));
    }
    // Anything may have changed during the two waits, so the request is checked again before it
    // touches the rack. stillThere must come before the lock, which would be null for a slot that
    // has gone. An outdated request ends without a message.
    if (rack->terminating || inputGeneration != generation ||
        !stillThere(*rack, index, slot) || slot.lock()->monitorRequest != request)
        co_return;
    if (!granted) {
        rack->message = tr("Allow microphone access in System Settings to monitor inputs");
        refresh();
        co_return;
    }
    // A failed scan is treated as an empty device list, so the check runs against no devices at
    // all.
    auto fresh = recheckInput(list.value_or(std::vector<Device>{}), device.uid, source);
    if (!fresh) {
        rack->message = tr("Input device or channels no longer available");
        refresh();
        co_return;
    }
    // The rack takes the device as just scanned, not the copy made when the menu was built, and
    // has it before the slot receives its source.
    rack->useInput(*fresh);
    rack->assign(index, std::nullopt, source);
}

}  // namespace tb

/*
 * Builds and tears down the rack, decides which process a plug-in is loaded into, and keeps the
 * tracks' sources in line with the input device. The constructor gives every place an empty Slot
 * and every strip a shared helper, so other code can use a slot without testing its pointer.
 */
#include "rack/Rack.h"

#include "platform/units/isolated/Helper.h"
#include "rack/Text.h"

namespace tb {

std::shared_ptr<Rack> Rack::create(std::unique_ptr<engine::Render> engine,
                                   platform::Registry& registry, platform::Clock& clock) {
    return std::shared_ptr<Rack>(new Rack(std::move(engine), registry, clock));
}

Rack::Rack(std::unique_ptr<engine::Render> e, platform::Registry& registry, platform::Clock& clock)
    : engine(std::move(e)), learn(*engine), message(rackText("Select an instrument")), registry_(registry), clock_(clock) {
    for (auto& slot : slots) slot = std::make_shared<Slot>();
    for (auto& helper : helpers_) helper = std::make_shared<platform::isolated::SharedHelper>();
}

platform::Hosting Rack::hostingFor(int32_t index, const Plugin& plugin, bool besidePlugins) {
    switch (isolation) {
    case Isolation::perStrip:
        if (isBuiltIn(plugin) && !besidePlugins) break;
        // Four slots share a helper: slot 6 gives 6 / 4 = 1.
        return {true, helpers_[size_t(index / 4)]};  // slots 16 to 18: the master's
    case Isolation::perPlugin: return {true, nullptr};
    case Isolation::inProcess: break;
    }
    return {};
}

bool Rack::besidePlugins(int32_t index) const {
    return pluginsBeside(index, [&](int32_t i) -> const std::optional<Plugin>& { return slots[size_t(i)]->plugin; });
}

Rack::~Rack() {
    // The engine stops first, and each unit is taken out of it before being unloaded, so that it
    // does not render a unit that is going away.
    engine->stop();
    for (int32_t i = 0; i < engine::slotCount; ++i) {
        engine->install(nullptr, i);
        slots[i]->unload();
    }
}

void Rack::endLoads() {
    for (const auto& slot : slots)
        if (slot->loadTask) slot->loadTask->cancel();
}

void Rack::useInput(const Device& device) {
    if (!input || input->uid != device.uid) sources.fill(std::nullopt);
    input = device;
}

bool Rack::updateInput(const std::optional<Device>& fresh) {
    // With no input chosen, a fresh record is ignored. A device that is gone clears the input and
    // every source.
    if (!input || (fresh && *fresh == *input)) return false;
    input = fresh;
    for (auto& source : sources)
        if (source && (!fresh || !fits(*source, *fresh))) source.reset();
    return true;
}

}  // namespace tb

#pragma once
// A launched Mixer on scripted devices, the built-in units and a manual clock.
#include <QSettings>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "app/Startup.h"
#include "app/WindowFrame.h"
#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "platform/audio/scripted/ScriptedMicrophoneAccess.h"
#include "platform/tasks/Clock.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "rack/Rack.h"
#include "support/EventLoop.h"

namespace tb::test {

using platform::audio::ScriptedDevice;

// Scripted devices whose device list can be held back, so that a test can act while
// a poll's scan is under way.
class GatedLayer : public platform::audio::ScriptedDeviceLayer {
public:
    void hold() { held_ = true; }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        wake_.notify_all();
    }
    bool waiting() const { return waiting_; }

    platform::Status propertySize(platform::audio::ObjectId object,
                                  const platform::audio::PropertyAddress& address,
                                  uint32_t& size) override {
        if (held_) {
            std::unique_lock lock(mutex_);
            waiting_ = true;
            wake_.wait(lock, [this] { return !held_; });
            waiting_ = false;
        }
        return ScriptedDeviceLayer::propertySize(object, address, size);
    }

private:
    std::atomic<bool> held_{false}, waiting_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// A device with `outputs` output and `inputs` input channels in one buffer each.
inline ScriptedDevice device(platform::audio::ObjectId id, std::string uid, std::string name,
                             uint32_t outputs, uint32_t inputs = 0) {
    ScriptedDevice d;
    d.id = id;
    d.uid = std::move(uid);
    d.name = std::move(name);
    if (outputs) d.outputBuffers = {outputs};
    if (inputs) {
        d.inputBuffers = {inputs};
        d.inputStreams = {platform::audio::floatStream(48000, inputs, false)};
    }
    return d;
}

inline ScriptedDevice outputDevice(platform::audio::ObjectId id, std::string uid, std::string name,
                                   uint32_t channels = 2) {
    return device(id, std::move(uid), std::move(name), channels);
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings settings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench"));
        settings.remove(frameName);
        settings.remove(QStringLiteral("isolation"));  // every test starts from the default
        layer.add(outputDevice(2, "speakers", "Speakers"));
        layer.setDefaultOutput(2);
    }
    void TearDown() override {
        // The rack goes once its cancelled loads have ended; until then they may still
        // call on this fixture's registry and clock.
        std::weak_ptr<Rack> left = mixer ? mixer->rack : nullptr;
        mixer.reset();
        ASSERT_TRUE(runUntil([&] { return left.expired(); }));
        ASSERT_TRUE(deliverPosted());
    }

    Host host() { return {.devices = layer, .registry = registry, .clock = clock, .microphone = microphone}; }

    // Starts the program and runs its event loop until the ready line is out; with
    // the plug-ins of `plugins` instead of the built-in units alone if given.
    void launch(platform::Registry* plugins = nullptr) {
        mixer = start(clock.now(), plugins ? Host{.devices = layer, .registry = *plugins, .clock = clock, .microphone = microphone}
                                           : host());
        ASSERT_TRUE(mixer);
        mixer->announce = [this](const std::string& line) { lines.push_back(line); };
        // Unsaved changes are let go unless a test answers otherwise: no modal question.
        mixer->askToSave = [](const QString&) { return SaveChoice::dontSave; };
        if (beforeLaunch) beforeLaunch(*mixer);
        ASSERT_TRUE(runUntil([&] { return !lines.empty(); }));
    }

    Rack& rack() { return *mixer->rack; }
    bool loads(int32_t index, const std::string& name) {
        rack().assign(index, findPlugin(name), std::nullopt);
        return loaded(index);
    }
    // Runs the loop with the clock moving on (loads poll it) until the slot is loaded.
    bool loaded(int32_t index) {
        for (int i = 0; i < 4000; ++i) {
            if (rack().slots[size_t(index)]->instance) return true;
            clock.advance(std::chrono::milliseconds(5));
            runFor(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::optional<Plugin> findPlugin(const std::string& name) {
        for (const Plugin& p : mixer->plugins)
            if (p.name == name) return p;
        ADD_FAILURE() << name << " is not in the catalog";
        return std::nullopt;
    }
    QWidget& content() { return *mixer->contentView(); }

    GatedLayer layer;
    platform::audio::ScriptedMicrophoneAccess microphone;
    platform::Registry registry{{platform::builtin::provider()}};
    platform::ManualClock clock;
    std::unique_ptr<Mixer> mixer;
    // Runs once the program is made, before it finishes launching.
    std::function<void(Mixer&)> beforeLaunch;
    std::vector<std::string> lines;
};

}  // namespace tb::test

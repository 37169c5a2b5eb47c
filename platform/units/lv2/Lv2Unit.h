#pragma once
// One instance of an LV2 plug-in as a unit with stereo buses.
//
// The lilv instance is created with the unit, at the output rate known then (48 kHz
// until a format is set), so that its full state can be read and set before the unit
// is initialized. initialize() creates a fresh instance when the rate has changed
// since, carrying the state over, and activates it. Reading the full state is safe
// while the unit renders; setting it, like initialize(), is not.
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/lv2/Lv2AtomRing.h"
#include "platform/units/lv2/Lv2Scan.h"
#include "platform/units/lv2/Lv2Worker.h"

namespace tb::platform::lv2 {

class Lv2Unit : public Unit, public std::enable_shared_from_this<Lv2Unit> {
public:
    // The largest block the plug-in is given; longer renders are split.
    static constexpr uint32_t maxBlock = 4096;
    static constexpr uint32_t sequenceBytes = 32768;

    // Creates the unit and its instance; null with `error` set when the plug-in fails.
    static std::shared_ptr<Lv2Unit> create(std::shared_ptr<World> world, const PluginInfo& info,
                                           std::optional<Error>& error);
    ~Lv2Unit() override;

    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                  BufferList& list) override;

    PropertyDict fullState() const override;
    std::optional<Error> setFullState(const PropertyDict& state) override;

    // Sets the plug-in's free-wheeling port, when it has one, from its next block on.
    void setOffline(bool offline) override { offline_.store(offline); }

    uint32_t latency() const override;
    std::vector<Parameter> parameters() const override;
    float parameter(uint32_t id) const override;
    void setParameter(uint32_t id, float value) override;

    const PluginInfo& info() const { return info_; }
    const std::shared_ptr<World>& world() const { return world_; }
    // The value of a control port: inputs as last set, outputs as of the last block.
    float controlValue(uint32_t port) const;

    // The plug-in's own interface when it has one the host can show: X11 ones here,
    // GTK and Qt 5 ones in a process of their own, GTK ones that need the instance on
    // this process's toolkit thread where it may have one (see Lv2UiThread.h).
    void requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) override;

    // Messages between the plug-in's own interface and its atom ports; main thread.
    // While an interface is attached, what the plug-in's atom outputs send is kept for
    // it, and events sent to the atom inputs reach the plug-in in its next block.
    void attachInterface(bool attached);
    bool sendToPlugin(uint32_t port, const LV2_Atom& atom);
    bool receiveForInterface(uint32_t& port, LV2_Atom* out, size_t capacity);

    // The plug-in's instance, for an interface that requires direct access to it (one
    // in this process). Main thread. `going` is called before the instance is replaced
    // or freed, on the thread doing it, and must let the interface drop it; it may
    // block a moment. Empty to stop being told.
    struct InstanceAccess {
        void* handle;
        const void* (*extensionData)(const char* uri);
    };
    std::optional<InstanceAccess> instanceAccess() const;
    void onInstanceGoing(std::function<void()> going) { instanceGoing_ = std::move(going); }

protected:
    Status prepare() override;
    void release() override;

private:
    Lv2Unit(std::shared_ptr<World> world, const PluginInfo& info);

    // With the world's lock held.
    bool instantiate(double rate);
    void freeInstance();
    void connectPorts();
    LilvState* captureState() const;
    void restoreState(const LilvState* state);

    const PortInfo* portBySymbol(const char* symbol) const;
    static const void* portValue(const char* symbol, void* self, uint32_t* size, uint32_t* type);
    static void setPortValue(const char* symbol, void* self, const void* value, uint32_t size,
                             uint32_t type);

    // Render-thread steps.
    void stageInterfaceEvents();
    void appendInterfaceEvents(uint32_t port);
    void publishOutputEvents();
    void collectMidi();
    void writeSequence(uint32_t offset, uint32_t frames, bool withPosition);
    bool positionChanged(uint32_t frames);

    std::shared_ptr<World> world_;
    const PluginInfo info_;
    LilvInstance* instance_ = nullptr;
    double instanceRate_ = 0;

    // Features.
    float optionRate_ = 0;
    int32_t optionMinBlock_ = 0;
    int32_t optionMaxBlock_ = int32_t(maxBlock);
    int32_t optionNominalBlock_ = 512;
    int32_t optionSequenceSize_ = int32_t(sequenceBytes);
    std::array<LV2_Options_Option, 6> options_{};
    LV2_Log_Log log_{};
    std::unique_ptr<Worker> worker_;
    std::array<LV2_Feature, 8> featureData_{};
    std::array<const LV2_Feature*, 9> features_{};

    // Port buffers, allocated once; indexed by port.
    std::vector<std::vector<float>> audio_;
    std::vector<std::vector<uint64_t>> atoms_;  // 64-bit aligned
    std::vector<float> controls_;
    // Control inputs, set from any thread; control outputs, published after each run.
    std::unique_ptr<std::atomic<float>[]> values_;
    mutable std::vector<float> saving_;             // values handed to a state save
    std::vector<float> silence_;
    std::vector<float> scratch_;
    std::vector<float*> audioIns_, audioOuts_;
    int32_t sequencePort_ = -1;  // the atom input that gets notes and the position
    // The control input designated free-wheeling: the host's to set, not a parameter.
    int32_t freeWheelPort_ = -1;
    std::atomic<bool> offline_{false};

    // The interface's messages, both ways, and those of one block for the plug-in.
    std::unique_ptr<AtomRing> toPlugin_, fromPlugin_;
    std::atomic<bool> interfaceAttached_{false};
    std::function<void()> instanceGoing_;
    std::vector<uint64_t> staged_;
    size_t stagedBytes_ = 0;
    LV2_URID sequenceType_ = 0;

    LV2_Atom_Forge forge_{};
    std::array<MidiEvent, MidiQueue::capacity> midi_{};
    uint32_t midiCount_ = 0;
    uint32_t blockFrames_ = 0;
    bool positionSent_ = false;
    double lastTempo_ = 0;
    bool lastMoving_ = false;
    double expectedSample_ = 0;
    double position_[3] = {};  // tempo, beat, sample of the current block
    bool moving_ = false;
};

}  // namespace tb::platform::lv2

#pragma once
// One instance of a VST3 plug-in as a unit with stereo buses: its component and
// controller (one object or two, connected to each other), its main audio buses
// adapted to stereo (a mono input gets the mean of left and right, a mono output
// feeds both), the block's notes as events at their frames, the controller's
// parameters and its program lists. Changes from the generic editor and from the
// plug-in's own editor reach the processor in its next block, queued changes (a
// controller's) at their frames in it; the state is the component's and the
// controller's streams.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/vst3/Module.h"
#include "platform/units/vst3/Objects.h"
#include "platform/units/vst3/Programs.h"

namespace tb::platform::vst3 {

class Vst3Unit : public Unit, public std::enable_shared_from_this<Vst3Unit>, private EditSink {
public:
    // The largest block the plug-in is given; longer renders are split.
    static constexpr uint32_t maxBlock = 4096;

    // Null with `error` set when the module, the class or its instance fails. Any
    // thread but the audio threads; loads the module.
    static std::shared_ptr<Vst3Unit> create(const std::string& file, const std::string& classId,
                                            std::optional<Error>& error);
    ~Vst3Unit() override;

    // Render thread: never allocates, locks or blocks.
    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                  BufferList& list) override;

    // Main thread or a background queue: {"component": data, "controller": data,
    // "parameters": {id: normalised value}}. The values are those the host has set,
    // which a component saved before its next block does not hold yet.
    PropertyDict fullState() const override;
    std::optional<Error> setFullState(const PropertyDict& state) override;

    // Taken at the next initialize(), as the plug-in's process mode.
    void setOffline(bool offline) override { offline_.store(offline); }

    // The controller's parameters in plain values, numbered in the order of their ids
    // (which may be any 32-bit numbers; the state keeps those). Not on the audio
    // threads; a value set reaches the processor in its next block.
    uint32_t latency() const override;
    std::vector<Parameter> parameters() const override;
    float parameter(uint32_t index) const override;
    void setParameter(uint32_t index, float value) override;

    // The programs of its program lists, by bank, as read when it was made; one is
    // selected through its program-change parameter, from the next block on. Not on
    // the audio threads.
    std::vector<UnitProgram> programs() const override;
    void selectProgram(size_t index) override;

    // The plug-in's own editor when its controller has a view that embeds into X11
    // windows; it keeps the unit alive. Not on the audio threads.
    void requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) override;
    // The edits the plug-in's own editor has ended. Any thread.
    uint64_t edits() const { return edits_.load(); }

protected:
    Status prepare() override;
    void release() override;

private:
    struct Slot {
        v3_param_id id = 0;
        Parameter described;
        std::atomic<double> normalised{0};
        std::atomic<bool> pending{false};
        // Whether the controller keeps the value; some report none for a parameter and
        // refuse it, which the host then keeps alone.
        bool tracked = true;
        // Selects one of the plug-in's programs, which sets other parameters.
        bool programChange = false;
    };
    struct Bus {
        std::vector<std::vector<float>> channels;
        std::vector<float*> pointers;
    };

    Vst3Unit(std::shared_ptr<Module> module, std::string name, v3_component** component, uint32_t inputBuses);
    // Everything after the component's start: processor, controller, connection,
    // buses, parameters.
    std::optional<Error> connect();
    void setUpBuses();
    void listParameters();
    void mapControllers();
    Slot* slot(v3_param_id id) const;
    // The controller's values, after a state reached it.
    // Audio thread: the queued controller moves, for this block at their frames.
    void takeParameterEvents(uint32_t frames);
    void readParameters();
    // Sets a value for the controller and the processor's next block.
    void change(Slot& s, double normalised);
    void sendComponentStateToController();

    // EditSink: the plug-in's own editor, on its thread.
    void beginEdit(v3_param_id id) override;
    void performEdit(v3_param_id id, double normalised) override;
    void endEdit(v3_param_id id) override;
    void restart(int32_t flags) override;

    // Render-thread steps.
    void collectEvents(uint32_t frames);
    void stageEvents(uint32_t offset, uint32_t chunk);
    void stageMoves(uint32_t offset, uint32_t chunk);
    void stageChanges();
    void fillContext(const TimeStamp& time, uint32_t offset);
    void takeOutputChanges();

    std::shared_ptr<Module> module_;
    std::string name_;
    ComponentHandler handler_;
    v3_component** component_ = nullptr;
    v3_audio_processor** processor_ = nullptr;
    v3_edit_controller** controller_ = nullptr;
    bool separateController_ = false;
    v3_connection_point** componentPoint_ = nullptr;
    v3_connection_point** controllerPoint_ = nullptr;
    bool active_ = false;
    std::atomic<bool> offline_{false};

    std::unique_ptr<Slot[]> slots_;  // by the plug-in's id, ascending
    size_t slotCount_ = 0;
    std::atomic<bool> anyPending_{false};
    std::atomic<uint64_t> edits_{0};
    // The parameter each MIDI controller moves, by channel and number (128: channel
    // pressure, 129: pitch bend); -1 where none.
    std::vector<int32_t> controllerMap_;
    std::vector<Program> programs_;

    std::vector<Bus> inputs_, outputs_;
    std::vector<v3_audio_bus_buffers> inputBuffers_, outputBuffers_;
    std::vector<float> silence_;

    EventList events_;
    std::array<MidiEvent, MidiQueue::capacity> midi_{};
    uint32_t midiCount_ = 0;
    // The block's queued parameter changes, in frame order.
    struct Move {
        uint32_t offset;
        v3_param_id id;
        double normalised;
    };
    std::array<Move, platform::ParameterQueue::capacity> moves_{};
    uint32_t moveCount_ = 0;
    std::unique_ptr<ParameterChanges> inputChanges_, outputChanges_;
    v3_process_context context_{};
};

// A unit of the plug-in an identifier names ("<file>\t<class id>"); null with `error`
// set when it fails. Any thread but the audio threads; loads the module.
std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error);

}  // namespace tb::platform::vst3

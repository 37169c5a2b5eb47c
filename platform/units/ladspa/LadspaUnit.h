#pragma once
// One instance of a LADSPA or DSSI plug-in as a unit with stereo buses: its control
// inputs are the parameters and the state, its audio ports adapted to stereo (a mono
// input gets the mean of left and right, a mono output feeds both). A DSSI plug-in
// also gets the block's notes as sequencer events at their frames, and its programs
// are one more parameter, "Program", selected at the start of the next block.
//
// The instance is made with the unit, at the output rate known then (48 kHz until a
// format is set); initialize() makes a fresh one when the rate has changed since, and
// activates it. The control values live in the unit, so nothing is lost in between.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dssi.h>
#include <ladspa.h>

#include "platform/units/Unit.h"

namespace tb::platform::ladspa {

// A plug-in's file stays loaded while a unit or descriptor of it lives.
struct Library {
    void* handle = nullptr;
    ~Library();
};

// The descriptors of a file: LADSPA's alone, or DSSI's with the LADSPA one it holds.
struct Descriptors {
    const LADSPA_Descriptor* ladspa = nullptr;
    const DSSI_Descriptor* dssi = nullptr;
};

// The descriptors at `index` of a file's entry point (`dssi_descriptor` when `dssi`,
// else `ladspa_descriptor`); none past the last. Any thread but the audio threads.
Descriptors descriptorsAt(void* entry, bool dssi, unsigned long index);

// The identity of a plug-in within its format: "<unique id>:<label>" for LADSPA,
// "<file name>:<label>" for DSSI. Any thread.
std::string identityOf(const std::string& file, const Descriptors& d);

// The descriptors of the plug-in `identity` in `file` (DSSI's when `dssi`), with the
// library that holds them; none with `error` set when there is none. Any thread but
// the audio threads; loads the file.
Descriptors findDescriptors(const std::string& file, const std::string& identity, bool dssi,
                            std::shared_ptr<Library>& library, std::optional<Error>& error);

class LadspaUnit : public Unit {
public:
    // The largest block the plug-in is given; longer renders are split.
    static constexpr uint32_t maxBlock = 4096;

    // Null with `error` set when the file, the plug-in or its instance fails.
    static std::shared_ptr<LadspaUnit> create(const std::string& file, const std::string& identity, bool dssi,
                                              std::optional<Error>& error);
    ~LadspaUnit() override;

    // Render thread: never allocates, locks or blocks.
    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                  BufferList& list) override;

    // Main thread or a background queue; the state is {"controls": {port index: value}},
    // and for DSSI "program" (its place in the list) and "configure" (key: value).
    PropertyDict fullState() const override;
    std::optional<Error> setFullState(const PropertyDict& state) override;

    // Any thread; a value set reaches the plug-in in its next block.
    uint32_t latency() const override { return latencyFrames(latency_.load()); }
    std::vector<Parameter> parameters() const override;
    float parameter(uint32_t id) const override;
    void setParameter(uint32_t id, float value) override;
    // A DSSI plug-in's programs, in the order of the "Program" parameter. Any thread.
    std::vector<std::string> programNames() const;
    // The same with their banks, named where the plug-in has more than one.
    std::vector<UnitProgram> programs() const override;
    void selectProgram(size_t index) override { setParameter(programParameter(), float(index)); }
    // That parameter, which selects a program by its place in the list: the id after
    // the last port's.
    uint32_t programParameter() const { return descriptor_->PortCount; }

protected:
    Status prepare() override;
    void release() override;

private:
    struct Program {
        unsigned long bank = 0, program = 0;
        std::string name;
    };

    LadspaUnit(std::shared_ptr<Library> library, Descriptors descriptors);
    // Makes the instance and gives it the configure values and program it had.
    bool instantiate(double rate);
    void listPrograms();
    // Gives the plug-in a configure value and keeps it for the state; false when it
    // refuses. Not on the audio threads.
    bool configured(const std::string& key, const std::string& value);
    // Render-thread steps. Parameter changes take effect per block.
    void applyParameterEvents();
    void selectPendingProgram();
    void collectEvents(uint32_t frames);
    void runChunk(uint32_t offset, uint32_t chunk);
    void runPlugin(uint32_t offset, uint32_t chunk);
    bool isControlInput(uint32_t port) const;
    Parameter describe(uint32_t port, double rate) const;

    std::shared_ptr<Library> library_;
    const LADSPA_Descriptor* descriptor_;
    const DSSI_Descriptor* dssi_;
    std::string name_;
    LADSPA_Handle handle_ = nullptr;
    double handleRate_ = 0;
    bool active_ = false;

    std::vector<float> controls_;                    // connected to the control ports
    std::unique_ptr<std::atomic<float>[]> values_;   // control inputs, set from any thread
    std::vector<std::array<float, 2>> bounds_;       // control inputs' ranges, set in prepare
    std::vector<std::vector<float>> audio_;          // by port; empty for control ports
    std::vector<float*> audioIns_, audioOuts_;
    std::vector<float> silence_;
    int32_t latencyPort_ = -1;  // the control output named "latency" by convention
    std::atomic<float> latency_{0};

    std::vector<Program> programs_;
    std::atomic<int32_t> program_{-1};         // the program selected, as the plug-in has it
    std::atomic<int32_t> pendingProgram_{-1};  // to select at the next block
    // Whether the controls stay as they are when it is selected (a restored state, a new
    // instance) rather than taking the values the program gives them.
    std::atomic<bool> keepControls_{false};
    std::map<std::string, std::string> configured_;  // main thread only
    std::array<snd_seq_event_t, MidiQueue::capacity> events_{};
    uint32_t eventCount_ = 0;
};

// A unit of the plug-in an identifier names ("<file>\t<identity>"); null with `error`
// set when it fails. Any thread but the audio threads; loads the file.
std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error);
std::shared_ptr<Unit> makeDssi(const std::string& identifier, std::optional<Error>& error);

}  // namespace tb::platform::ladspa

#pragma once
// One instance of a LADSPA plug-in as a unit with stereo buses: its control inputs are
// the parameters and the state, its audio ports adapted to stereo (a mono input gets
// the mean of left and right, a mono output feeds both).
//
// The instance is made with the unit, at the output rate known then (48 kHz until a
// format is set); initialize() makes a fresh one when the rate has changed since, and
// activates it. The control values live in the unit, so nothing is lost in between.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ladspa.h>

#include "platform/units/Unit.h"

namespace tb::platform::ladspa {

// A plug-in's file stays loaded while a unit or descriptor of it lives.
struct Library {
    void* handle = nullptr;
    ~Library();
};

// The descriptor of the plug-in `identity` ("<unique id>:<label>") in `file`, with
// the library that holds it; null with `error` set when there is none. Any thread but
// the audio threads; loads the file.
const LADSPA_Descriptor* findDescriptor(const std::string& file, const std::string& identity,
                                        std::shared_ptr<Library>& library, std::optional<Error>& error);

class LadspaUnit : public Unit {
public:
    // The largest block the plug-in is given; longer renders are split.
    static constexpr uint32_t maxBlock = 4096;

    // Null with `error` set when the file, the plug-in or its instance fails.
    static std::shared_ptr<LadspaUnit> create(const std::string& file, const std::string& identity,
                                              std::optional<Error>& error);
    ~LadspaUnit() override;

    // Render thread: never allocates, locks or blocks.
    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                  BufferList& list) override;

    // Main thread or a background queue; the state is {"controls": {port index: value}}.
    PropertyDict fullState() const override;
    std::optional<Error> setFullState(const PropertyDict& state) override;

    // Any thread; a value set reaches the plug-in in its next block.
    std::vector<Parameter> parameters() const override;
    float parameter(uint32_t id) const override;
    void setParameter(uint32_t id, float value) override;

protected:
    Status prepare() override;
    void release() override;

private:
    LadspaUnit(std::shared_ptr<Library> library, const LADSPA_Descriptor* descriptor);
    bool instantiate(double rate);
    bool isControlInput(uint32_t port) const;
    Parameter describe(uint32_t port, double rate) const;

    std::shared_ptr<Library> library_;
    const LADSPA_Descriptor* descriptor_;
    std::string name_;
    LADSPA_Handle handle_ = nullptr;
    double handleRate_ = 0;
    bool active_ = false;

    std::vector<float> controls_;                    // connected to the control ports
    std::unique_ptr<std::atomic<float>[]> values_;   // control inputs, set from any thread
    std::vector<std::vector<float>> audio_;          // by port; empty for control ports
    std::vector<float*> audioIns_, audioOuts_;
    std::vector<float> silence_;
};

// A unit of the plug-in an identifier names ("<file>\t<identity>").
std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error);

}  // namespace tb::platform::ladspa

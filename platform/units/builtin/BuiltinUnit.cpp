/*
 * Implements the part of rendering that the built-in units share. prepare() sizes the fallback
 * output buffers and lets the unit allocate; render() then validates the call, settles where
 * output goes, pulls input for effects, applies queued parameter changes and hands over to the
 * unit's process(). The checks come first, so a rejected call has changed neither buffers nor
 * parameters.
 */
#include "platform/units/builtin/BuiltinUnit.h"

#include "platform/units/builtin/Denormals.h"

namespace tb::platform::builtin {

BuiltinUnit::BuiltinUnit(std::string name, uint32_t inputBuses,
                         std::span<const ParameterSpec> specs)
    : Unit(inputBuses, 1), name_(std::move(name)), parameters_(specs) {}

std::optional<Error> BuiltinUnit::acceptFormat(bool input, uint32_t bus, double rate,
                                               uint32_t channels) {
    // Written as a negated range so that a NaN rate, which fails both comparisons, is refused too.
    if (!(rate >= 8000 && rate <= 768000) || channels != 2)
        return Error{name_ + " supports only stereo at 8 to 768 kHz.", status::formatNotSupported};
    return std::nullopt;
}

Status BuiltinUnit::prepare() {
    for (auto& channel : output_) channel.assign(maximumFramesToRender(), 0.0f);
    prepareProcessing(sampleRate(), maximumFramesToRender());
    return status::ok;
}

void BuiltinUnit::release() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    for (auto& channel : output_) std::vector<float>().swap(channel);
}

Status BuiltinUnit::render(RenderFlags* flags, const TimeStamp& time, uint32_t bus,
                           uint32_t frames, BufferList& list) {
    if (!initialized()) return status::uninitialized;
    if (bus != 0) return status::invalidElement;
    // output_ holds exactly this many frames, so a longer block would overrun it.
    if (frames > maximumFramesToRender()) return status::tooManyFramesToProcess;
    if (list.count != 2 || !list.buffers) return status::paramError;
    const uint32_t bytes = frames * sizeof(float);
    for (uint32_t c = 0; c < 2; ++c)
        if (list.buffers[c].data && list.buffers[c].bytes < bytes) return status::paramError;

    float* out[2];
    for (uint32_t c = 0; c < 2; ++c) {
        AudioBuffer& b = list.buffers[c];
        // A null pointer asks the unit to supply the memory, which stays valid until release() or
        // the next prepare().
        if (!b.data) b.data = output_[c].data();
        b.bytes = bytes;
        b.channels = 1;
        out[c] = static_cast<float*>(b.data);
    }

    // Instruments keep this aliasing and have no input to read; effects replace both pointers
    // below.
    const float* in[2] = {out[0], out[1]};
    if (isEffect()) {
        // Offering the output buffers lets a copying host fill them for in-place
        // processing; a host that hands over its own buffers replaces the pointers.
        BufferListStorage<2> input;
        for (uint32_t c = 0; c < 2; ++c) input.buffers[c] = {1, bytes, out[c]};
        // Returning here leaves queued parameter changes in place for the next block that gets its
        // input.
        if (Status s = pullInput(flags, time, frames, input.list); s != status::ok) return s;
        for (uint32_t c = 0; c < 2; ++c) {
            const AudioBuffer& b = input.buffers[c];
            if (!b.data || b.bytes < bytes) return status::paramError;
            in[c] = static_cast<const float*>(b.data);
        }
    }

    // The block renders with the values it starts with: changes take effect per block.
    for (ParameterEvent e; popParameter(e);) parameters_.set(e.id, e.value);
    DenormalGuard guard;
    process(in, out, frames, time);
    // The flags also went through the pull, and silent input does not mean silent output: a delay
    // may still be echoing.
    if (flags) *flags &= ~renderFlag::outputIsSilence;
    return status::ok;
}

}  // namespace tb::platform::builtin

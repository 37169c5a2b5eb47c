/*
 * Builds the two callbacks through which a unit asks for tempo, position and transport state,
 * answered from the atomics of a HostClock. Each callback holds shared ownership of its clock, so
 * the clock lives as long as the callback. A thread-local override, null by default, takes
 * precedence in both and affects only the thread that set it.
 */
#include "engine/HostClock.h"

#include <cmath>

namespace tb::engine {

namespace {
thread_local const HostClock* substitute = nullptr;

const HostClock& read(const std::shared_ptr<HostClock>& own) { return substitute ? *substitute : *own; }
}  // namespace

void readClockInstead(const HostClock* clock) { substitute = clock; }

platform::MusicalContextQuery musicalContextQuery(std::shared_ptr<HostClock> clock) {
    return [clock = std::move(clock)](double* tempo, double* numerator, long* denominator,
                                      double* beat, long* offsetToNextBeat, double* downbeat) {
        const HostClock& c = read(clock);
        // Loaded once, so that the beat and the downbeat derived from it agree: beat 9.5 gives
        // downbeat 8.
        const double b = c.beat.load();
        if (tempo) *tempo = c.bpm.load();
        if (numerator) *numerator = 4.0;  // the meter is always 4/4
        if (denominator) *denominator = 4;
        if (beat) *beat = b;
        if (offsetToNextBeat) *offsetToNextBeat = long(c.offset.load());
        if (downbeat) *downbeat = std::floor(b * 0.25) * 4;
        return true;
    };
}

platform::TransportStateQuery transportStateQuery(std::shared_ptr<HostClock> clock) {
    return [clock = std::move(clock)](uint32_t* flags, double* sample, double* cycleStart,
                                      double* cycleEnd) {
        const HostClock& c = read(clock);
        if (flags) *flags = uint32_t(c.flags.load());
        if (sample) *sample = c.sample.load();
        if (cycleStart) *cycleStart = 0;
        if (cycleEnd) *cycleEnd = 0;
        return true;
    };
}

}  // namespace tb::engine

#include "engine/HostClock.h"

#include <cmath>

namespace tb::engine {

platform::MusicalContextQuery musicalContextQuery(std::shared_ptr<HostClock> clock) {
    return [clock = std::move(clock)](double* tempo, double* numerator, long* denominator,
                                      double* beat, long* offsetToNextBeat, double* downbeat) {
        const double b = clock->beat.load();
        if (tempo) *tempo = clock->bpm.load();
        if (numerator) *numerator = 4.0;  // the meter is always 4/4
        if (denominator) *denominator = 4;
        if (beat) *beat = b;
        if (offsetToNextBeat) *offsetToNextBeat = long(clock->offset.load());
        if (downbeat) *downbeat = std::floor(b * 0.25) * 4;
        return true;
    };
}

platform::TransportStateQuery transportStateQuery(std::shared_ptr<HostClock> clock) {
    return [clock = std::move(clock)](uint32_t* flags, double* sample, double* cycleStart,
                                      double* cycleEnd) {
        if (flags) *flags = uint32_t(clock->flags.load());
        if (sample) *sample = clock->sample.load();
        if (cycleStart) *cycleStart = 0;
        if (cycleEnd) *cycleEnd = 0;
        return true;
    };
}

}  // namespace tb::engine

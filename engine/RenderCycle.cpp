// The render cycle: called by the output device once per block. Works only on the
// state block and the units' render and MIDI calls; never allocates, locks or blocks.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/LiveMidi.h"
#include "engine/StripChains.h"
#include "engine/Render.h"
#include "engine/TrackThreads.h"
#include "platform/units/WideVectors.h"

namespace tb::engine {
namespace {

using platform::BufferList;
using platform::TimeStamp;

constexpr double nextBeatTolerance = 1e-9;
constexpr double driftGain = 0.01;
constexpr double driftClamp = 0.003;
constexpr double driftSmoothing = 0.005;
constexpr double gridTolerance = 1e-8;
constexpr double offsetTolerance = 5e-9;
constexpr uint8_t sequenceNotes[4] = {60, 64, 67, 72};
constexpr uint8_t sequenceVelocity = 96;
constexpr uint8_t noteOn = 0x90;
constexpr uint8_t noteOff = 0x80;
constexpr uint32_t captureMask = captureFrames - 1;
constexpr uint32_t tapMask = tapFrames - 1;

// Where this block reads the capture rings: base frame, input frames per output
// frame, and start phase. A step of 0 means no input this block.
struct CapturePlan {
    uint64_t base = 0;
    double step = 0;
    double phase = 0;
};

void advanceTransport(Graph& g, double t, uint32_t n, double tempo, uint32_t run) {
    TransportSection& tr = g.transport;
    tr.runChanged = run != tr.lastRun;
    if (run != 0 && run != tr.lastRun) {
        tr.beat = 0;
        tr.sample = 0;
    } else if (tr.lastRun != 0) {
        double advance = tr.lastFrames;
        if (!tr.restart) advance += std::max(t - tr.expected, 0.0);  // frames the device skipped
        tr.beat += advance * tr.beatsPerSample;
        tr.sample += advance;
    }
    tr.restart = false;
    tr.expected = t + n;
    tr.beatsPerSample = g.rate > 0 ? tempo / (g.rate * 60.0) : 0;
    tr.lastFrames = n;
    tr.lastRun = run;
    tr.moving = run != 0;
}

// JACK's position for the block at t, when the device's cycle handed one over; else
// (a cycle cut into several blocks) the last one moved on. The beat carries on along
// the last block's grid, to JACK's frame, as long as that stays within the master's
// tick of what JACK says, so that beats fall on their frames even after a skipped
// cycle or one the master missed; else it is JACK's as it is. Without a master the
// grid goes on at the last tempo, and frame 0 is bar 1. Returns the block's tempo:
// leading, the rack's own.
double followTransport(Graph& g, double t, uint32_t n, bool lead) {
    TransportSection& tr = g.transport;
    const double perMinute = g.rate > 0 ? 1.0 / (g.rate * 60.0) : 0;
    const double advance = tr.moving ? tr.lastFrames : 0;
    if (!tr.external) tr.externalTempo = g.tempo.load();
    if (!tr.positioned) {
        tr.runChanged = !tr.external;
        tr.beat += advance * tr.beatsPerSample;
        tr.sample += advance;
    } else {
        const platform::audio::TransportPosition& p = tr.position;
        tr.positioned = false;
        const double frame = double(p.frame);
        const double along = tr.beat + (frame - tr.sample) * tr.beatsPerSample;
        double beat = along;
        if (!tr.external) {
            beat = p.hasTempo ? p.beat : frame * tr.externalTempo * perMinute;
        } else if (p.hasTempo) {
            // A master that missed the cycle left its last bar and beat for a new frame.
            const bool stale = p.beat == tr.reportedBeat && frame != tr.sample;
            const double lag = along - p.beat;
            if (!stale && !(lag > -gridTolerance && lag < p.beatPrecision + gridTolerance)) beat = p.beat;
        } else if (p.frame == 0) {
            beat = 0;
        }
        tr.runChanged = frame != tr.sample + advance || beat != along || p.rolling != tr.moving;
        if (lead) tr.externalTempo = g.tempo.load();
        else if (p.hasTempo) tr.externalTempo = p.bpm;
        tr.beat = beat;
        tr.sample = frame;
        tr.moving = p.rolling;
        tr.reportedBeat = p.hasTempo ? p.beat : std::numeric_limits<double>::quiet_NaN();
        g.timebase.store(p.hasTempo);
    }
    tr.external = true;
    tr.restart = false;
    tr.expected = t + n;
    tr.beatsPerSample = tr.externalTempo * perMinute;
    tr.lastFrames = n;
    // What the run token continues from once following ends.
    tr.lastRun = tr.moving ? g.run.load() : 0;
    return tr.externalTempo;
}

int32_t roundToInt32(double x) {
    if (!(std::fabs(x) < 2147483647.0)) return 0;
    return int32_t(std::round(x));  // halves away from zero
}

void publishClock(Graph& g, double tempo) {
    const TransportSection& tr = g.transport;
    HostClock& clock = *g.clock;
    clock.bpm.store(tempo);
    clock.beat.store(tr.beat);
    clock.sample.store(tr.sample);
    double toNext = std::ceil(tr.beat - nextBeatTolerance) - tr.beat;
    clock.offset.store(tr.beatsPerSample > 0 ? roundToInt32(toNext / tr.beatsPerSample) : 0);
    clock.flags.store((tr.runChanged ? platform::transport::changed : 0) |
                      (tr.moving ? platform::transport::moving : 0));
}

CapturePlan planCapture(CaptureSection& c, uint32_t n) {
    if (n == 0 || c.target == 0) return {};
    uint64_t base = c.consumed.load();
    const uint64_t written = c.written.load();
    double fill = double(written - base);
    const double target = c.target;
    if (!c.primed) {
        if (fill < target) return {};  // still filling
        // Reading starts the target behind the newest frame. Frames captured before the
        // output began (a start the machine held up) would lengthen the delay, and the
        // drift correction winning them back would leave the reading between frames for
        // good: an input on the output's own clock would stay interpolated.
        base = written - c.target;
        fill = target;
    }
    const double correction = std::clamp(driftGain * (fill - target) / target, -driftClamp, driftClamp);
    c.drift += driftSmoothing * (correction - c.drift);
    const double step = c.ratio * (1 + c.drift);
    const double phase = c.phase;
    const double end = n * step + phase;
    if (fill < std::floor((n - 1) * step + phase) + 2 || fill < std::floor(end)) {
        if (c.primed) c.dropouts.fetch_add(1);
        c.primed = false;
        return {};
    }
    c.primed = true;
    c.phase = end - std::floor(end);
    return {base, step, phase};
}

void readInput(Graph& g, int32_t strip, const CapturePlan& plan, uint32_t n) {
    for (int c = 0; c < 2; ++c) {
        float* out = g.work[strip][c];
        const int32_t ring = 2 * strip + c;
        if (plan.step == 0 || g.capture.map[ring] < 0) {
            std::memset(out, 0, n * sizeof(float));
            continue;
        }
        const float* samples = g.captureRings[ring];
        for (uint32_t k = 0; k < n; ++k) {
            const double x = k * plan.step + plan.phase;
            const uint64_t j = plan.base + uint64_t(x);
            const float a0 = samples[j & captureMask];
            const float a1 = samples[(j + 1) & captureMask];
            out[k] = a0 + (a1 - a0) * float(x - std::floor(x));
        }
    }
}

void playSequence(Graph& g, int32_t strip, uint32_t n) {
    SlotCell& cell = g.slots[4 * strip];
    if (cell.status.load() != 0 || !cell.unit) return;
    StripCell& s = g.strips[strip];
    platform::Unit& unit = *cell.unit;
    const TransportSection& tr = g.transport;
    if (!tr.moving || !s.sequence.load()) {
        if (s.note != 0) {
            unit.midiEvent(noteOff, uint8_t(s.note), 0, 0);
            s.note = 0;
        }
        return;
    }
    if (tr.runChanged && s.note != 0) {
        unit.midiEvent(noteOff, uint8_t(s.note), 0, 0);
        s.note = 0;
    }
    if (!(tr.beatsPerSample > 0)) return;
    int64_t h = int64_t(std::ceil(2 * tr.beat - gridTolerance));
    auto offsetOf = [&](int64_t point) {
        return std::floor(std::max((point * 0.5 - tr.beat + offsetTolerance) / tr.beatsPerSample, 0.0));
    };
    for (double o = offsetOf(h); o < n; o = offsetOf(++h)) {
        if (h % 2 != 0) {
            if (s.note != 0) {
                unit.midiEvent(noteOff, uint8_t(s.note), 0, uint32_t(o));
                s.note = 0;
            }
        } else {
            s.note = sequenceNotes[((h / 2) % 4 + 4) % 4];
            unit.midiEvent(noteOn, uint8_t(s.note), sequenceVelocity, uint32_t(o));
        }
    }
}

// The tracks of one block, that of `g.ahead`, on a track thread: each track renders
// its whole chain on the thread that takes it.
void renderTrack(void* context, int32_t track) {
    Graph& g = *static_cast<Graph*>(context);
    renderInTurn(g, 1u << track, g.ahead.time, g.ahead.frames);
}

// The tracks with anything to render.
uint32_t busyTracks(const Graph& g) {
    uint32_t busy = 0;
    for (int32_t slot = 0; slot < 4 * masterStrip; ++slot) {
        if (active(g.slots[slot])) busy |= 1u << (slot / 4);
    }
    return busy;
}

// Offline, with track threads, every busy track renders on them, and the round may
// start before the block is asked for (see startNextTracks).
void startTracks(Graph& g, const TimeStamp& time, uint32_t n) {
    g.ahead.time = time;
    g.ahead.frames = n;
    g.ahead.rendered = true;
    if (!g.threads || !g.offline) return;
    g.threads->start(&renderTrack, &g, busyTracks(g));
    g.ahead.pending = true;
}

// Waits for a round started on the track threads.
void settleTracks(Graph& g) {
    if (!g.ahead.pending) return;
    g.ahead.pending = false;
    g.threads->finish();
}

// Live, the tracks whose own units render here go to the track threads where that
// pays; this thread renders the others in turn meanwhile, whose units all render in
// helper processes, so that their runs overlap with each other and with the threads'.
void finishTracks(Graph& g) {
    g.ahead.rendered = false;
    if (std::exchange(g.ahead.settled, false)) return;
    if (g.ahead.pending) return settleTracks(g);
    const TimeStamp& time = g.ahead.time;
    const uint32_t n = g.ahead.frames;
    const uint32_t busy = busyTracks(g);
    uint32_t local = 0;
    for (int32_t track = 0; track < masterStrip; ++track)
        if ((busy & (1u << track)) && rendersHere(g, track)) local |= 1u << track;
    float costs[masterStrip];
    for (int32_t track = 0; track < masterStrip; ++track) costs[track] = g.strips[track].localCost.load();
    if (!g.threads || !parallelPays(costs, local, 1, g.tracksSideBySide)) return renderInTurn(g, busy, time, n);
    g.threads->start(&renderTrack, &g, local);
    renderInTurn(g, busy & ~local, time, n);
    g.threads->finish();
}

void mergePeak(std::atomic<float>& peak, float value) {
    float current = peak.load();
    while (value > current && !peak.compare_exchange_weak(current, value)) {
    }
}

// The gain stage on a vector of samples at a time (GCC vector extensions, portable
// across targets): y = gain × x with non-finite results zeroed, and the running peak
// of |y|.
// The helpers are always inlined, so their vector arguments never cross a call.
#pragma GCC diagnostic ignored "-Wpsabi"
using Floats = float __attribute__((vector_size(32)));
constexpr uint32_t lanes = sizeof(Floats) / sizeof(float);

inline Floats load(const float* p) {
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(float* p, Floats v) { std::memcpy(p, &v, sizeof v); }

inline Floats guarded(Floats y) {
    const Floats zero = {};
    return y - y == zero ? y : zero;  // inf - inf and NaN - NaN are NaN
}

inline float guarded(float y) { return y - y == 0.0f ? y : 0.0f; }

// Peaks start at +0 and grow only on a strictly larger |y|, so the order in which
// lanes and samples are merged cannot change the result.
inline Floats larger(Floats a, Floats b) { return a < b ? b : a; }

inline Floats gainStep(Floats x, float gain, Floats& peak) {
    const Floats y = guarded(x * gain);
    peak = larger(peak, y < 0 ? -y : y);
    return y;
}

// Two vectors per step with their own peaks, so the compare chains overlap.
// `Accumulate` adds y to `bus` (tracks, whose own signal stays unscaled), otherwise y
// replaces the samples (master). Returns the peak.
template <bool Accumulate>
[[gnu::always_inline]] inline float gainStage(float* samples, float* bus, float gain, uint32_t n) {
    Floats p0 = {}, p1 = {};
    auto put = [&](uint32_t at, Floats y) {
        if constexpr (Accumulate) store(bus + at, load(bus + at) + y);
        else store(samples + at, y);
    };
    uint32_t k = 0;
    for (; k + 2 * lanes <= n; k += 2 * lanes) {
        const Floats y0 = gainStep(load(samples + k), gain, p0);
        const Floats y1 = gainStep(load(samples + k + lanes), gain, p1);
        put(k, y0);
        put(k + lanes, y1);
    }
    for (; k + lanes <= n; k += lanes) put(k, gainStep(load(samples + k), gain, p0));
    p0 = larger(p0, p1);
    float peak = 0;
    for (uint32_t l = 0; l < lanes; ++l) peak = std::max(peak, p0[l]);
    for (; k < n; ++k) {
        const float y = guarded(samples[k] * gain);
        if constexpr (Accumulate) bus[k] += y;
        else samples[k] = y;
        peak = std::max(peak, std::fabs(y));
    }
    return peak;
}

// Eight lanes per instruction where the processor has AVX2, the same results either way.
TONEBENCH_WIDE_VECTORS float trackGain(float* samples, float* bus, float gain, uint32_t n) {
    return gainStage<true>(samples, bus, gain, n);
}
TONEBENCH_WIDE_VECTORS float masterGain(float* samples, float gain, uint32_t n) {
    return gainStage<false>(samples, nullptr, gain, n);
}

void applyGain(Graph& g, int32_t strip, uint32_t n) {
    StripCell& s = g.strips[strip];
    const float level = s.level.load();
    const float pan = s.pan.load();
    const float gains[2] = {level * (1 - std::max(pan, 0.0f)), level * (1 - std::max(-pan, 0.0f))};
    for (int c = 0; c < 2; ++c) {
        float* work = g.work[strip][c];
        const float peak = strip == masterStrip ? masterGain(work, gains[c], n)
                                                : trackGain(work, g.bus[c], gains[c], n);
        mergePeak(s.peaks[c], peak);
    }
}

void tapRecording(Graph& g, uint32_t n) {
    TapSection& tap = g.tap;
    if (!tap.recording.load()) return;
    const uint64_t w = tap.written.load();
    const uint64_t r = tap.read.load();
    if (w + n - r > tapFrames) {
        tap.overflow.store(true);
        tap.recording.store(false);
        return;
    }
    for (int c = 0; c < 2; ++c) {
        // At most two runs: up to the ring's end, then from its start.
        const uint32_t start = uint32_t(w & tapMask);
        const uint32_t first = std::min(n, tapFrames - start);
        const float* master = g.work[masterStrip][c];
        std::memcpy(&g.tapRing[c][start], master, first * sizeof(float));
        std::memcpy(&g.tapRing[c][0], master + first, (n - first) * sizeof(float));
    }
    tap.written.store(w + n);
}

// The tracks' inputs and test sequences for a block of n frames.
void prepareTracks(Graph& g, const CapturePlan& plan, uint32_t n) {
    for (int32_t strip = 0; strip < masterStrip; ++strip) {
        readInput(g, strip, plan, n);
        playSequence(g, strip, n);
    }
}

// The rendered tracks' gains, summed on the master in strip order, as if the tracks had
// been rendered one after the other.
void sumTracks(Graph& g, uint32_t n) {
    std::memset(g.bus[0], 0, n * sizeof(float));
    std::memset(g.bus[1], 0, n * sizeof(float));
    for (int32_t strip = 0; strip < masterStrip; ++strip) applyGain(g, strip, n);
    std::memcpy(g.work[masterStrip][0], g.bus[0], n * sizeof(float));
    std::memcpy(g.work[masterStrip][1], g.bus[1], n * sizeof(float));
}

// The transport and clock moved on to the block at t, its live MIDI delivered; the
// capture plan it reads its inputs by.
CapturePlan beginBlock(Graph& g, double t, uint32_t n) {
    double tempo = g.tempo.load();
    const platform::audio::TransportMode jack = g.jack.load();
    if (jack != platform::audio::TransportMode::off) {
        tempo = followTransport(g, t, n, jack == platform::audio::TransportMode::lead);
    } else {
        g.transport.external = false;
        g.transport.positioned = false;
        advanceTransport(g, t, n, tempo, g.run.load());
    }
    publishClock(g, tempo);
    const CapturePlan plan = planCapture(g.capture, n);
    deliverLiveMidi(g, t, n);
    g.now = t;
    g.frames = n;
    return plan;
}

// When the driver has said the next block ahead and the track threads can take it:
// the master's clock keeps this block, and the next block begins and its tracks start,
// to render while this block's master mixes. Not with inputs: their reading follows
// each block's consumption.
bool startNextTracks(Graph& g, const TimeStamp& time, uint32_t n) {
    const uint32_t next = std::exchange(g.ahead.nextFrames, 0);
    if (next == 0 || !g.threads || g.capture.target != 0 || next > maxFrames) return false;
    HostClock& master = *g.masterClock;
    const HostClock& clock = *g.clock;
    master.bpm.store(clock.bpm.load());
    master.beat.store(clock.beat.load());
    master.sample.store(clock.sample.load());
    master.offset.store(clock.offset.load());
    master.flags.store(clock.flags.load());
    const double t = time.sampleTime + n;
    prepareTracks(g, beginBlock(g, t, next), next);
    // The device gives the host time only with the block; no unit reads it, and this
    // one follows at the engine's rate.
    const uint64_t host = time.hostTime + (g.rate > 0 ? uint64_t(n / g.rate * 1e9) : 0);
    startTracks(g, {t, host, time.flags}, next);
    return true;
}

}  // namespace

Status Render::renderOutput(void* context, platform::RenderFlags*, const TimeStamp* time,
                            uint32_t, uint32_t n, BufferList* list) {
    Graph& g = *static_cast<Graph*>(context);
    if (n > maxFrames || !time || !list || list->count != 2 || !list->buffers)
        return platform::status::paramError;
    const double t = time->sampleTime;
    // The tracks of this block may have rendered ahead, during the last block's master.
    const bool ahead = g.ahead.rendered && g.ahead.time.sampleTime == t && g.ahead.frames == n;
    if (g.ahead.rendered && !ahead) {  // not the block announced: what it rendered goes
        settleTracks(g);
        g.ahead.settled = false;
    }
    // One deadline for every wait on a helper in this block, whichever stage it is in.
    g.cycleDeadline = g.offline || !(g.rate > 0) ? 0 : nanoseconds() + int64_t(platform::cycleDeadlineShare * 1e9 * n / g.rate);
    const CapturePlan plan = ahead ? CapturePlan{} : beginBlock(g, t, n);
    g.masterNow = t;
    g.masterFrames = n;
    // With no unit, no input and no take, every strip is silence and no meter moves:
    // a rack at rest plays silence without mixing it, and its state stays out of the
    // processor's cache.
    const bool resting = plan.step == 0 && !g.tap.recording.load() &&
                         std::all_of(std::begin(g.slots), std::end(g.slots), [](const SlotCell& c) { return !c.unit; });
    if (!resting) {
        if (!ahead) {
            prepareTracks(g, plan, n);
            startTracks(g, *time, n);
        }
        finishTracks(g);
        sumTracks(g, n);
        const bool next = startNextTracks(g, *time, n);
        readClockInstead(next ? g.masterClock : nullptr);
        renderInTurn(g, 1u << masterStrip, *time, n);
        readClockInstead(nullptr);
        applyGain(g, masterStrip, n);
        if (plan.step != 0)
            g.capture.consumed.store(plan.base + uint64_t(n * plan.step + plan.phase));
        tapRecording(g, n);
    }
    g.rendered.fetch_add(n);

    const bool faded = g.fade.faded.load();
    const bool falling = !faded && g.fade.out.load();
    for (int c = 0; c < 2; ++c) {
        auto* out = static_cast<float*>(list->buffers[c].data);
        if (!out) continue;
        if (g.silent || faded || resting) std::memset(out, 0, n * sizeof(float));
        else std::memcpy(out, g.work[masterStrip][c], n * sizeof(float));
        if (!faded && (falling || g.fade.in))
            for (uint32_t k = 0; k < n; ++k) out[k] *= falling ? float(n - 1 - k) / float(n) : float(k + 1) / float(n);
    }
    g.fade.in = false;
    if (falling) g.fade.faded.store(true);
    return platform::status::ok;
}

void Render::settleAhead(Graph& g) {
    // The round's block keeps the tracks it rendered, rather than rendering them twice.
    if (g.ahead.pending) g.ahead.settled = true;
    settleTracks(g);
}

Status Render::renderEffectInput(void* context, platform::RenderFlags*, const TimeStamp* time,
                                 uint32_t bus, uint32_t n, BufferList* list) {
    const StripInput& input = *static_cast<const StripInput*>(context);
    Graph& g = *input.graph;
    if (!time || !list) return platform::status::paramError;
    // The master's block may be the one before the tracks'.
    const bool master = input.strip == masterStrip;
    const double now = master ? g.masterNow : g.now;
    const uint32_t frames = master ? g.masterFrames : g.frames;
    if (frames < n) return platform::status::paramError;
    if (bus != 0) return platform::status::paramError;
    if (list->count != 2 || !list->buffers) return platform::status::paramError;
    const double d = time->sampleTime - now;
    if (!std::isfinite(d) || d < 0 || d > double(frames - n)) return platform::status::paramError;
    const uint32_t o = uint32_t(std::round(d));
    for (int c = 0; c < 2; ++c) {
        platform::AudioBuffer& b = list->buffers[c];
        float* signal = &g.work[input.strip][c][o];
        if (!b.data) {
            b.data = signal;  // hand over without a copy
        } else {
            if (b.bytes < n * sizeof(float)) return platform::status::paramError;
            std::memcpy(b.data, signal, n * sizeof(float));
        }
        b.bytes = n * sizeof(float);
    }
    return platform::status::ok;
}

}  // namespace tb::engine

// Every built-in unit still sounds exactly as recorded: a long, varied run (blocks of
// every size, parameter and tempo jumps, notes, pedal, bend and panic, silence and
// loud bursts, in-place and handed-over buffers, several rates) hashed bit for bit.
// Speed work on the DSP must leave these figures alone; a change meant to alter a
// unit's sound records its new figure here, said so in its commit.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "units/builtin/BuiltinFixture.h"

namespace tb::test {
namespace {

// A small deterministic generator, so the run is the same on every machine.
struct Random {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    float unit() { return float(next() >> 8) * (1.0f / 8388608.0f); }  // [0, 1)
};

struct Hash {
    uint64_t value = 1469598103934665603ull;  // FNV-1a
    void add(const std::vector<float>& samples) {
        for (float x : samples) {
            uint32_t bits;
            std::memcpy(&bits, &x, 4);
            for (int b = 0; b < 4; ++b) value = (value ^ ((bits >> (8 * b)) & 0xFF)) * 1099511628211ull;
        }
    }
};

// Block sizes: mostly short and odd, some empty, some long, a few at the maximum.
uint32_t blockSize(Random& r) {
    switch (r.below(10)) {
    case 0: return r.below(3);
    case 1: return 4096;
    case 2: return 257 + r.below(2000);
    default: return 1 + r.below(300);
    }
}

// A value anywhere in the parameter's range, often at one of its ends.
float jump(const Parameter& p, Random& r) {
    switch (r.below(5)) {
    case 0: return p.minimum;
    case 1: return p.maximum;
    default: return p.minimum + (p.maximum - p.minimum) * r.unit();
    }
}

// The effects' input: noise, a sine, silence long enough for tails to die away, or
// bursts well over full scale, changing every few thousand frames.
float signal(int channel, int64_t frame) {
    const int64_t section = frame / 6000;
    const uint32_t seed = uint32_t(frame * 2654435761u + uint32_t(channel) * 40503u);
    const float noise = float(int32_t(seed * 1664525u + 1013904223u)) * (1.0f / 2147483648.0f);
    switch (section % 5) {
    case 0: return 0.5f * noise;
    case 1: return 0.7f * std::sin(0.031f * float(frame % 6000) * float(channel + 1));
    case 2: return 0;
    case 3: return 3.0f * noise;
    default: return frame % 997 == 0 ? 1.0f : 0.0f;
    }
}

void playNotes(Unit& synth, Random& r, uint32_t frames) {
    const uint32_t events = r.below(4) == 0 ? r.below(40) : r.below(3);
    for (uint32_t i = 0; i < events; ++i) {
        const uint8_t note = uint8_t(24 + r.below(80)), velocity = uint8_t(r.below(128));
        const uint32_t offset = r.below(frames + 8);  // some past the block's end
        switch (r.below(12)) {
        case 0: synth.midiEvent(0xE0, uint8_t(r.below(128)), uint8_t(r.below(128)), offset); break;
        case 1: synth.midiEvent(0xB0, 64, r.below(2) ? 127 : 0, offset); break;
        case 2: synth.midiEvent(0xB0, uint8_t(r.below(2) ? 120 : 123), 0, offset); break;
        case 3: case 4: case 5: synth.midiEvent(0x80, note, 0, offset); break;
        default: synth.midiEvent(0x90, note, velocity, offset); break;
        }
    }
}

struct Recording {
    uint64_t hash = 0;
    float peak = 0;
};

Recording recordedRun(const char* subtype, double rate, uint64_t seed) {
    auto unit = instantiateBuiltin(code(subtype));
    EXPECT_TRUE(unit);
    if (!unit) return {};
    prepareUnit(*unit, rate);
    TestInput input;
    input.signal = signal;
    if (unit->inputBusCount()) input.attach(*unit);
    double tempo = 120;
    unit->setMusicalContextQuery([&tempo](double* bpm, double*, long*, double*, long*, double*) {
        if (bpm) *bpm = tempo;
        return true;
    });
    const std::vector<Parameter> parameters = unit->parameters();
    Random r{seed};
    Hash hash;
    Recording run;
    for (int block = 0; block < 700; ++block) {
        if (r.below(8) == 0) {
            const Parameter& p = parameters[r.below(uint32_t(parameters.size()))];
            unit->setParameter(p.id, jump(p, r));
        }
        if (r.below(30) == 0) {
            // Sometimes so fast that a delay is shorter than a block, once absurdly so.
            const float tempi[] = {20, 90, 120, 133.3f, 174, 300, 2000, 40000};
            tempo = tempi[r.below(8)];
        }
        const uint32_t frames = blockSize(r);
        if (!unit->inputBusCount()) playNotes(*unit, r, frames);
        input.handOver = r.below(2) == 0;
        Stereo out = render(*unit, frames, &input);
        hash.add(out.left);
        hash.add(out.right);
        run.peak = std::max({run.peak, peak(out.left), peak(out.right)});
    }
    run.hash = hash.value;
    return run;
}

std::string hex(uint64_t x) {
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llx", (unsigned long long)x);
    return text;
}

TEST(RecordedOutput, EveryUnitSoundsBitForBitAsRecorded) {
    struct Case {
        const char* subtype;
        double rate;
        uint64_t seed, recorded;
    };
    const Case cases[] = {
        {"syn1", 48000, 1, 0xc85116cca8b5b8db}, {"syn1", 48000, 2, 0x99519cafaf3e7df7},
        {"syn1", 8000, 1, 0xf073ee8a52c9f3ef},  {"syn1", 8000, 2, 0xc4735d645e48154b},
        {"dly1", 48000, 1, 0xe794c2fd84c87d61}, {"dly1", 48000, 2, 0xc6d9d32aa633efd5},
        {"dly1", 8000, 1, 0xd1b2d1f860fdecff},  {"dly1", 8000, 2, 0x56f14c18165b8532},
        {"rvb1", 48000, 1, 0x3101d42b37079d06}, {"rvb1", 48000, 2, 0xf3c65f448e67cff1},
        {"rvb1", 8000, 1, 0x99a9d3893ed4668a},  {"rvb1", 8000, 2, 0xad72fbcc77236303},
        {"rvb1", 96000, 1, 0xeb1358a9c285fc83}, {"rvb1", 96000, 2, 0x8068b3ffd1c1c208},
        {"flt1", 48000, 1, 0x3b768e8d8f44d276}, {"flt1", 48000, 2, 0xcc2e9c8b0a6ce85f},
        {"flt1", 44100, 1, 0x1af53b43560c0f58}, {"flt1", 44100, 2, 0xcb5059eb3ce1444f},
        {"cmp1", 48000, 1, 0x258cccdfc45b8a2b}, {"cmp1", 48000, 2, 0x1905f33164d0b9fd},
        {"cmp1", 8000, 1, 0x74e543f21e432a56},  {"cmp1", 8000, 2, 0x9a61033f460a379e},
        {"gan1", 48000, 1, 0x5d9e382b4fd8ecec}, {"gan1", 48000, 2, 0xe98bee92f37df8db},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subtype) + " at " + std::to_string(int(c.rate)) + " Hz, run " +
                     std::to_string(c.seed));
        const Recording run = recordedRun(c.subtype, c.rate, c.seed);
        EXPECT_GT(run.peak, 0.01f) << "a silent run proves nothing";
        EXPECT_EQ(hex(run.hash), hex(c.recorded));
    }
}

}  // namespace
}  // namespace tb::test

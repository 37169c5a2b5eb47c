// The audio threads' rules: no allocation in a full render cycle, and the lock-free
// sharing with the main thread, the recorder and the input thread holds under TSan.
#include <atomic>
#include <thread>

#include "EngineFixture.h"
#include "TestUnits.h"
#include "support/AllocationCounter.h"

namespace tb::test {
namespace {

using engine::Render;

// A rack with all its parts at work: every slot filled, the tracks sequenced, input resampled and
// the recording on, so that a render cycle takes as many paths as possible.
class BusyRack : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        for (int s = 0; s < engine::slotCount; ++s) {
            // Four slots make a strip, so slot 8 sequences track 2. Effects take turns between the
            // two settings of GainEffect's flag by even and odd slot.
            if (engine::isInstrumentSlot(s)) {
                instruments.push_back(std::make_unique<ToneUnit>(0.1f));
                engine->install(instruments.back().get(), s);
                engine->sequence(true, s / 4);
            } else {
                effects.push_back(std::make_unique<GainEffect>(0.99f, s % 2 == 0));
                engine->install(effects.back().get(), s);
            }
            ASSERT_EQ(engine->failure(s), 0);
        }
        auto& c = engine->graph().capture;
        // Gives each of the four tracks input channel 0 on the left and 1 on the right.
        for (int k = 0; k < 8; ++k) c.map[k] = k % 2;
        // 0.91875 input frames per output frame, so reading has to interpolate instead of copying.
        c.ratio = 44100.0 / 48000.0;
        c.target = 1536;
        engine->setRun(1);
        engine->setRecording(true);
    }
    // Passes two separate mono buffers of silence. m may be at most 4096, the length of the input
    // arrays.
    void capture(uint32_t m) {
        platform::BufferListStorage<2> in;
        in.buffers[0] = {1, m * 4, input[0]};
        in.buffers[1] = {1, m * 4, input[1]};
        Render::captureInput(0, nullptr, &in.list, nullptr, nullptr, nullptr, &engine->graph());
    }
    std::vector<std::unique_ptr<ToneUnit>> instruments;
    std::vector<std::unique_ptr<GainEffect>> effects;
    float input[2][4096] = {};
};

TEST_F(BusyRack, RenderCycleNeverAllocates) {
    // Prepare everything the loop touches before counting starts.
    float left[4096], right[4096];
    std::vector<float> device[2] = {std::vector<float>(4096), std::vector<float>(4096)};
    platform::BufferListStorage<2> list;
    for (int c = 0; c < 2; ++c) list.buffers[c] = {1, 4096 * 4, device[c].data()};
    // More than the target of 1536, so reading the input can begin with the first block.
    capture(2048);

    uint64_t count;
    {
        AllocationCounter counter;
        double t = 0;
        for (int b = 0; b < 400; ++b) {
            // Every third block is large, so the cycle also has to cope with a changing size.
            const uint32_t n = b % 3 == 0 ? 4096 : 256;
            // Keeps the input close to what the ratio uses up: 3768 frames for 4096, where 3763.2
            // are needed, and 235 for 256, where 235.2 are.
            capture(uint32_t(n * 0.92));
            platform::TimeStamp stamp{t, 0, 1};
            ASSERT_EQ(Render::renderOutput(&engine->graph(), nullptr, &stamp, 0, n, &list.list), 0);
            t += n;
            // Empties the recording as it grows, and puts the recorder's side under the count too.
            engine->drain(left, right, 4096);
            instruments[0]->midiEvent(0x90, 62, 100, 0);
        }
        // Taken inside the scope, before the checks below can allocate anything of their own.
        count = counter.count();
    }
    EXPECT_EQ(count, 0u);
    // A failed unit would make the count of zero mean little, so each slot must still be working.
    for (int s = 0; s < engine::slotCount; ++s) EXPECT_EQ(engine->failure(s), 0);
    EXPECT_GT(engine->rendered(), 0u);
    // The loop sends MIDI to instrument 0 alone, so what instrument 1 received came from the
    // sequencer. The 400 blocks hold 616960 frames, almost 13 seconds at 48000 Hz.
    EXPECT_GT(instruments[1]->received.size(), 10u);
}

// Four threads share the engine: this one turns the controls, the others render, record and
// capture. The render thread sets the pace, and its last block ends the other loops.
TEST_F(BusyRack, ControlsRecorderAndInputRunBesideTheRenderThread) {
    std::atomic<bool> done{false};
    std::thread render([&] {
        std::vector<float> device[2] = {std::vector<float>(256), std::vector<float>(256)};
        platform::BufferListStorage<2> list;
        for (int c = 0; c < 2; ++c) list.buffers[c] = {1, 256 * 4, device[c].data()};
        double t = 0;
        for (int b = 0; b < 3000; ++b) {
            platform::TimeStamp stamp{t, 0, 1};
            Render::renderOutput(&engine->graph(), nullptr, &stamp, 0, 256, &list.list);
            t += 256;
        }
        done = true;
    });
    std::thread recorder([&] {
        float left[1024], right[1024];
        // Blocks may arrive between the last drain and the end of rendering, so a second loop
        // empties what is left.
        uint64_t drained = 0;
        while (!done) drained += engine->drain(left, right, 1024);
        while (uint32_t n = engine->drain(left, right, 1024)) drained += n;
        EXPECT_GT(drained, 0u);
    });
    std::thread device([&] {
        while (!done) {
            // About what 256 output frames use, but not timed to the render thread, so the input
            // can run ahead or fall behind.
            capture(235);
            std::this_thread::yield();
        }
    });
    float loudest = 0;
    bool finite = true;
    // The differing remainders keep changing the combination of controls. Pan runs from -1 to 1,
    // the tempo from 60 to 259, and every 500 passes a new run token is set.
    for (int i = 0; !done; ++i) {
        const int strip = i % 5;
        engine->level(float(i % 10) / 10, float(i % 7) / 3 - 1, strip);
        engine->bypass(i % 2 == 0, 1 + (i % 3));
        engine->setTempo(60 + i % 200);
        engine->sequence(i % 3 != 0, i % 4);
        instruments[i % 4]->midiEvent(0x90, 60 + i % 12, 90, 0);
        const float peak = engine->peak(strip, i % 2);
        // Results are gathered here and checked once at the end, as the number of passes depends
        // on scheduling.
        finite = finite && std::isfinite(peak) && peak >= 0;
        loudest = std::max(loudest, peak);
        if (i % 500 == 0) engine->setRun(i / 500 + 1);
        std::this_thread::yield();
    }
    // The threads use this function's variables by reference, so all three must end before it
    // returns.
    render.join();
    recorder.join();
    device.join();
    EXPECT_EQ(engine->rendered(), 3000u * 256);
    // The meters read from this thread saw the tones the render thread made.
    EXPECT_TRUE(finite);
    // Shows that the loop really read meters while sound was playing, and not just zeros.
    EXPECT_GT(loudest, 0.0f);
}

}  // namespace
}  // namespace tb::test

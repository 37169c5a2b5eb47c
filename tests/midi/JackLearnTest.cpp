// A controller stream sent into Tonebench:Keys by another JACK client moves the
// parameter it is bound to in the cycle each message arrives in: the output of a
// built-in and of an LV2 plug-in, in process and isolated, changes from the start of
// that cycle, by what the controller's value says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>

#include "JackNotes.h"
#include "devices/Enumeration.h"
#include "devices/Waiting.h"
#include "engine/Render.h"
#include "engine/TestUnits.h"
#include "midi/MidiInput.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/jack/JackClient.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/midi/system/SystemMidi.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/isolated/Helper.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "rack/MidiLearn.h"

namespace tb::test {
namespace {

using testing::eventually;

// One audio input port keeping the last samples it heard by server frame, and the
// frames its cycles began on.
class SampleListener {
public:
    // A power of two lets a mask replace the modulo and keeps the ring in step when the 32-bit
    // frame counter wraps. At 48000 Hz it holds about 5.5 seconds.
    static constexpr uint32_t capacity = 1 << 18;  // frames, a power of two

    // The buffers are full size before jack_activate, after which the process callback may run at
    // any moment. Without a running server the client stays null, which open() reports.
    explicit SampleListener(const char* name) : samples_(capacity), starts_(capacity) {
        client_ = jack_client_open(name, JackNoStartServer, nullptr);
        if (!client_) return;
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &SampleListener::process, this);
        jack_set_xrun_callback(client_, &SampleListener::xrun, this);
        jack_activate(client_);
    }
    ~SampleListener() {
        // Closing the client ends the callbacks before the vectors they write to are destroyed.
        if (client_) jack_client_close(client_);
    }
    bool open() const { return client_ && port_; }
    bool listen(const std::string& from) {
        return jack_connect(client_, from.c_str(), jack_port_name(port_)) == 0;
    }
    // Valid only for frames already heard and less than one capacity old; beyond that the slot
    // holds another frame's sample.
    float at(jack_nframes_t frame) const { return samples_[frame & (capacity - 1)]; }
    // The start of the cycle that played `frame`.
    jack_nframes_t cycleOf(jack_nframes_t frame) const {
        // Walks back to the nearest frame marked as a start. With a cycle begun at 1024, frame
        // 1100 steps down to 1024, whose slot holds 1025. A mark from an earlier pass round the
        // ring holds a different number and does not match. The frame must already have been
        // heard, since only a match ends the loop.
        for (jack_nframes_t f = frame;; --f)
            if (starts_[f & (capacity - 1)] == f + 1) return f;
    }
    jack_nframes_t heardUntil() const { return heardUntil_.load(); }
    jack_nframes_t period() const { return jack_get_buffer_size(client_); }
    int xruns() const { return xruns_.load(); }

private:
    static int xrun(void* self) {
        static_cast<SampleListener*>(self)->xruns_.fetch_add(1);
        return 0;
    }
    static int process(jack_nframes_t n, void* self) {
        auto& l = *static_cast<SampleListener*>(self);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(l.port_, n));
        // The server's frame time for the start of this cycle, so samples are filed by server
        // frame and not by a count of its own.
        const jack_nframes_t start = jack_last_frame_time(l.client_);
        for (jack_nframes_t i = 0; i < n; ++i) l.samples_[(start + i) & (capacity - 1)] = in[i];
        l.starts_[start & (capacity - 1)] = start + 1;  // 0 marks no start
        // Stored last: a thread that sees the new value also sees the samples and the start mark
        // written before it.
        l.heardUntil_.store(start + n);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::vector<float> samples_;
    std::vector<jack_nframes_t> starts_;
    std::atomic<jack_nframes_t> heardUntil_{0};
    std::atomic<int> xruns_{0};
};

struct Case {
    const char* name;
    std::shared_ptr<platform::ComponentProvider> provider;
    const char* identifier;
    uint32_t parameter;
    bool isolated;
};

std::shared_ptr<platform::ComponentProvider> lv2() {
    static auto provider = std::make_shared<platform::lv2::Lv2Provider>(std::string(std::getenv("LV2_PATH") ?: ""));
    return provider;
}

// Waits on a promise, so the caller gets the unit as if instantiation were synchronous. Only an
// isolated case is handed the shared helper.
std::shared_ptr<platform::Unit> load(const Case& c) {
    auto shared = std::make_shared<platform::isolated::SharedHelper>();
    for (const platform::Component& component : c.provider->components()) {
        if (component.identifier != c.identifier) continue;
        std::promise<std::shared_ptr<platform::Unit>> done;
        c.provider->instantiate(component, platform::Hosting{c.isolated, c.isolated ? shared : nullptr},
                                [&](std::shared_ptr<platform::Unit> unit, std::optional<platform::Error>) {
                                    done.set_value(std::move(unit));
                                });
        return done.get_future().get();
    }
    ADD_FAILURE() << c.identifier << " is not installed";
    return nullptr;
}

class JackLearn : public ::testing::TestWithParam<Case> {
protected:
    // Builds the chain from the tone in slot 0 through the effect in slot 1 to the JACK output the
    // listener hears, with the sender feeding Keys. Formats and clock are set before the units are
    // installed, and the engine starts before the ports are connected.
    void SetUp() override {
        layer = platform::audio::createSystemDeviceLayer(&jack);
        std::optional<Device> system = testing::scannedDevice(*layer, "jack:system");
        ASSERT_TRUE(system);
        midi = std::make_unique<platform::midi::SystemMidi>(*jack);
        engine = engine::Render::create(*layer);
        ASSERT_TRUE(engine);
        effect = load(GetParam());
        ASSERT_TRUE(effect);
        EXPECT_EQ(effect->loadedInProcess(), !GetParam().isolated);
        ASSERT_FALSE(effect->setInputFormat(0, system->rate, 2));
        ASSERT_FALSE(effect->setOutputFormat(0, system->rate, 2));
        engine->bindClock(*effect);
        engine->install(&tone, 0);
        engine->install(effect.get(), 1);
        midi->deliverTo(engine->midiDelivery());
        input = std::make_shared<midi::MidiInput>(*midi, *engine);
        learn = std::make_unique<MidiLearn>(*engine);
        ASSERT_EQ(engine->start(system->id, 0, system->rate), 0);
        ASSERT_TRUE(listener.open() && sender.open());
        ASSERT_TRUE(listener.listen(jack->client()->outputPortName(0)));
        // Counted before connecting, so that a notice arriving at once is not missed by the wait
        // below.
        const uint64_t notices = jack->client()->keysNotices();
        ASSERT_EQ(jack_connect(sender.handle(), sender.port().c_str(), "Tonebench:Keys"), 0);
        // Keys plays once the program has the server's notice of the connection.
        ASSERT_TRUE(eventually([&] { return jack->client()->keysNotices() > notices; }));
    }
    // Stops the engine before the MIDI delivery and the effect are taken away. The null checks are
    // needed because a failed assertion in SetUp leaves later members unset.
    void TearDown() override {
        if (engine) engine->stop();
        if (midi) midi->deliverTo({});
        if (engine) engine->install(nullptr, 1);
    }

    // Sends `events` and waits until their cycles have been heard, with some to spare.
    bool send(const std::vector<NoteSender::Event>& events, jack_nframes_t spare) {
        sender.play(events);
        if (!eventually([&] { return sender.sent() == events.size(); })) return false;
        // The last event sets the wait, so the list must not be empty and must be in frame order.
        const jack_nframes_t until = events.back().frame + spare;
        // The signed difference stays right when the frame counter wraps: heard until 5 against a
        // target of 0xFFFFFFFE gives 7.
        return eventually([&] { return int32_t(listener.heardUntil() - until) > 0; });
    }

    platform::audio::JackBackend* jack = nullptr;
    std::unique_ptr<platform::audio::SystemDeviceLayer> layer;
    std::unique_ptr<platform::midi::SystemMidi> midi;
    // Declared before the engine, and so destroyed after it, because the engine is given its
    // address.
    ToneUnit tone{0.25f};
    std::shared_ptr<platform::Unit> effect;
    std::unique_ptr<engine::Render> engine;
    std::shared_ptr<midi::MidiInput> input;
    std::unique_ptr<MidiLearn> learn;
    SampleListener listener{"tb-samples"};
    NoteSender sender{"tb-controller"};
};

// Binds a controller by learning it, then sends two values and looks in the recorded output for
// the exact frame where each one takes hold. Runs with a missed cycle prove nothing and are
// repeated, up to five times.
TEST_P(JackLearn, AControllerStreamMovesTheParameterFromTheCycleItArrivesIn) {
    const Case& c = GetParam();
    platform::Parameter parameter;
    for (const platform::Parameter& p : effect->parameters())
        if (p.id == c.parameter) parameter = p;
    const engine::Control control{engine::ControlKind::parameter, 1, c.parameter};
    const engine::ControlRange range{parameter.minimum, parameter.maximum, parameter.scale};

    // Learned from the stream itself: the first controller change binds. A cycle the
    // server missed loses what it carried, so a change lost that way is sent again.
    learn->learn(control, range);
    bool learned = false;
    for (int attempt = 0; attempt < 3 && !learned; ++attempt) {
        const int xruns = listener.xruns();
        // 0xB2 is a control change on the third channel, here for controller 20 with value 0. It
        // is dated 4096 frames ahead, so that it is queued before its cycle comes.
        ASSERT_TRUE(send({{sender.now() + 4096, {0xB2, 20, 0}}}, 512));
        learned = eventually([&] { return learn->poll(); });
        if (listener.xruns() == xruns) break;  // lost in a clean run: that is no busy server
    }
    ASSERT_TRUE(learned) << "the controller change was not learned";
    // Channels count from 0, so the low half of 0xB2 gives 2.
    ASSERT_EQ(learn->controllerOf(control), (engine::Controller{20, 2}));

    // Both differ from the 0 sent while learning and from each other, so each message has to
    // change the output.
    const uint8_t values[2] = {40, 100};
    const double rate = 48000;
    const jack_nframes_t period = listener.period(), hold = jack_nframes_t(0.3 * rate);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int xruns = listener.xruns();
        const jack_nframes_t first = sender.now() + 8192 + 37;
        // The extra half period moves the second change to another place in its cycle. With a
        // period of 256, the hold of 14400 frames is 56 cycles and 64 frames, so it lands 192
        // frames further round.
        const jack_nframes_t frames[2] = {first, first + hold + period / 2};
        // Waiting a full hold past the last event ensures the settled sample read below has been
        // recorded.
        ASSERT_TRUE(send({{frames[0], {0xB2, 20, values[0]}}, {frames[1], {0xB2, 20, values[1]}}}, hold));
        if (listener.xruns() != xruns) continue;  // a missed cycle loses what it carried

        float settled[2];
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            // Still before the cycle, moving from its first frame.
            const jack_nframes_t start = listener.cycleOf(frames[k]);
            // Checks that the frame lies inside the cycle found; a start further back would mean
            // the cycle's own mark is not there.
            EXPECT_GT(start + period, frames[k]);
            const float before = listener.at(start - 1);
            EXPECT_NEAR(listener.at(start - 2), before, 1e-5f * std::fabs(before));
            // The step must be over ten times what the stillness check above lets through, so
            // leftover drift cannot pass for a change. A parameter moving one cycle late would
            // fail here.
            EXPECT_GT(std::fabs(listener.at(start) - before), 1e-4f * std::fabs(before));
            // Late enough for a smoothed change to settle, yet ahead of the next one: the second
            // event comes hold plus half a period after the first, so its cycle starts after this
            // sample.
            settled[k] = listener.at(start + hold - period);
        }
        // In dB on both, as the controller's values spread over the range.
        const float dB[2] = {engine::parameterValue(values[0], range), engine::parameterValue(values[1], range)};
        // Dividing the two levels cancels the tone's own level and leaves the gain change: 6 dB
        // more should give a ratio of about 1.995. The tolerance is 0.2 percent of the ratio.
        EXPECT_NEAR(settled[1] / settled[0], std::pow(10.0f, (dB[1] - dB[0]) / 20.0f), 2e-3f * settled[1] / settled[0]);
        // Near silence the ratio above would say nothing about the gain.
        EXPECT_GT(std::fabs(settled[0]), 1e-4f);
        EXPECT_EQ(tone.received.size(), 0u) << "a bound controller reached the instrument";
        return;
    }
    // Reached only when every attempt had a missed cycle, so a busy server skips the test instead
    // of failing it.
    GTEST_SKIP() << "the server missed cycles in every run";
}

// Each format runs in process and isolated with the same test body; the name becomes the test's
// suffix, so it must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Formats, JackLearn,
    ::testing::Values(Case{"BuiltinInProcess", platform::builtin::provider(), "tonebench.gain", 0, false},
                      Case{"BuiltinIsolated", platform::builtin::provider(), "tonebench.gain", 0, true},
                      Case{"Lv2InProcess", lv2(), "http://lv2plug.in/plugins/eg-amp", 0, false},
                      Case{"Lv2Isolated", lv2(), "http://lv2plug.in/plugins/eg-amp", 0, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tb::test

#pragma once
// The real-time engine: owns the state block and the host clock, mixes 19 slots in
// 5 strips inside the output device's callback and captures up to 8 input channels.
// Every control operation runs on the main thread unless noted.
#include <array>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/Graph.h"
#include "engine/HostClock.h"
#include "engine/MidiLearn.h"
#include "platform/audio/DeviceLayer.h"
#include "platform/midi/Delivery.h"

namespace tb::engine {

using platform::Status;
class TrackThreads;

class Render {
public:
    // Null when the state block or the clock cannot be allocated. The allocator must
    // return zero-filled memory that std::free releases; tests pass one that fails.
    using Allocator = void* (*)(size_t count, size_t size);
    static std::unique_ptr<Render> create(platform::audio::DeviceLayer& devices,
                                          Allocator allocate = &std::calloc);
    ~Render();
    Render(const Render&) = delete;
    Render& operator=(const Render&) = delete;

    // Slots (only while the output is stopped) and mix controls.
    void install(platform::Unit* unit, int32_t slot);
    // Units installed from now on are told that they render offline before they are
    // initialized, so that they can prepare for it. Main thread; installing then
    // blocks while an isolated unit's helper takes the news.
    void setOffline(bool offline);
    void bypass(bool on, int32_t slot);
    int32_t failure(int32_t slot) const;
    float peak(int32_t strip, int32_t channel);
    void level(float level, float pan, int32_t strip);
    void sequence(bool on, int32_t strip);
    double tempo() const;
    void setTempo(double tempo);
    uint32_t run() const;
    void setRun(uint32_t run);
    // Whether the last block's transport rolled, however it is driven, and whether the
    // transport plays: the run token's, or with JACK's the last block's.
    bool moving() const;
    bool playing() const;
    // Following or leading JACK, the clock and the test sequences take JACK's position,
    // handed over through the link, instead of the run token's. Following, the tempo is
    // JACK's (the last one known while no client is timebase master); leading, it is
    // `tempo`. Back to off, the clock continues from where JACK was if the run token is
    // left as it was. Main thread; none blocks; the link's functions run on the audio
    // thread.
    platform::audio::TransportLink transportLink();
    void setJackTransport(platform::audio::TransportMode mode);
    platform::audio::TransportMode jackTransport() const;
    // Whether a timebase master gave the last followed block its tempo (until a block
    // has been followed: yes).
    bool hasTimebase() const;
    bool silent() const;
    void setSilent(bool silent);
    uint64_t rendered() const;

    // Live MIDI (JACK's Keys port): the audio thread's delivery into the engine, the
    // connection generation a message must carry to play, and the focused track whose
    // instrument gets it. Main thread; none blocks.
    platform::midi::Delivery midiDelivery();
    void setMidiGeneration(int64_t generation);
    void setFocus(int32_t track);

    // MIDI learn: a controller bound to a control acts on it from whichever thread its
    // message comes (see controlChange). Main thread; none blocks or allocates.
    // Binding a controller replaces what it was bound to.
    void bind(Controller controller, Control control, ControlRange range);
    void unbind(Controller controller);
    // While learning, the next controller change is caught instead of played.
    void learn(bool on);
    // The controller caught since learning began, once.
    std::optional<Controller> takeLearned();
    // What a strip's fader and mute stand at, for a controller that moves the other.
    void faderState(float decibels, bool muted, int32_t strip);
    // The strip controls controllers moved since the last call: bit strip * 3 + k set
    // for fader dB (k 0), pan (1) and mute (2, 0 or 1), their values in `values`.
    uint32_t takeMoves(float (&values)[stripCount][3]);
    // How many parameter changes controllers made, ever.
    uint64_t parameterMoves() const;

    // Renders the tracks on `count` threads, this engine's render thread among them
    // (1: on the render thread alone, as at creation). Each track's chain stays on one
    // thread, so the output is the same. Live, the tracks whose units render in this
    // process go to the threads where that pays, at the device thread's priority;
    // offline every track does, and with the next block said ahead the render thread
    // mixes the master while the others start on the next block's tracks. Main
    // thread, output stopped; starts or stops threads (blocks, allocates).
    void setTrackThreads(uint32_t count);
    // Says that the block after the coming one follows it at once with `frames` frames
    // (0: none, or not known). With track threads, that block's tracks then render
    // while the coming block's master mixes; its call must then be that block. For the
    // offline driver, which asks for the blocks itself: the render thread, before each
    // call of the render cycle; never blocks.
    void announceNext(uint32_t frames) { graph_->ahead.nextFrames = frames; }

    // Gives a plug-in the musical-context and transport-state queries.
    void bindClock(platform::Unit& unit);

    // Device streams.
    Status start(uint32_t device, uint32_t pair, double rate);
    void stop();
    // Lets the output fall to silence over its next block, so that a stop for a
    // settings change does not click; the start after it rises from silence. Main
    // thread; blocks until that block has been rendered, at most two blocks' time.
    void fadeOut();
    Status input(uint32_t device, double ratio, uint32_t target,
                 const std::array<int32_t, captureChannels>& map);
    uint64_t inputFrames() const;
    uint64_t consumed() const;
    uint32_t dropouts() const;

    // Recording tap; the recorder's worker queue calls drain, overflow and setRecording.
    bool recording() const;
    bool overflow() const;
    void setRecording(bool on);
    uint32_t drain(float* left, float* right, uint32_t count);

    Graph& graph() { return *graph_; }
    const Graph& graph() const { return *graph_; }
    const std::shared_ptr<HostClock>& clock() const { return clock_; }

    // Audio-thread entry points; context is the Graph, for the effect input the strip's
    // StripInput.
    static Status renderOutput(void* context, platform::RenderFlags* flags,
                               const platform::TimeStamp* time, uint32_t bus, uint32_t frames,
                               platform::BufferList* list);
    static Status renderEffectInput(void* context, platform::RenderFlags* flags,
                                    const platform::TimeStamp* time, uint32_t bus,
                                    uint32_t frames, platform::BufferList* list);
    // Audio thread (the producer of the inlet); drops the message when the inlet is full.
    static void receiveMidi(void* context, const platform::midi::Message& message,
                            int64_t reference, double sampleTime);
    // Audio thread, before the block the position is for.
    static void followTransport(void* context, const platform::audio::TransportPosition& position);
    static Status captureInput(platform::audio::ObjectId device, const platform::TimeStamp* now,
                               const platform::BufferList* input,
                               const platform::TimeStamp* inputTime, platform::BufferList* output,
                               const platform::TimeStamp* outputTime, void* context);

private:
    Render(platform::audio::DeviceLayer& devices, Graph* graph, std::shared_ptr<HostClock> clock,
           std::unique_ptr<HostClock> masterClock);
    // Waits for a round of tracks started ahead, whose block then keeps what it
    // rendered; the render thread, or any thread while none renders.
    static void settleAhead(Graph& graph);

    platform::audio::DeviceLayer& devices_;
    std::unique_ptr<platform::audio::OutputStream> output_;  // null when stopped
    uint32_t device_ = 0;                                    // the capturing input device
    bool capturing_ = false;
    uint64_t blockNanoseconds_ = 0;  // the output's block, for the fade-out's wait
    platform::audio::IOProcId input_ = 0;
    Graph* graph_;
    std::shared_ptr<HostClock> clock_;
    std::unique_ptr<HostClock> masterClock_;
    std::unique_ptr<TrackThreads> threads_;
    bool offline_ = false;
};

}  // namespace tb::engine

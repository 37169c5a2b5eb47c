#pragma once
// A plug-in unit as the host sees it: the real-time calls the engine makes, and the
// object interface (state, buses, clock queries, parameters, editor, invalidation)
// the rack uses on the main thread or a background queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/Property.h"
#include "platform/units/ChainRenderer.h"
#include "platform/units/MidiQueue.h"
#include "platform/units/Types.h"

namespace tb::platform {

// An error with a readable description, as the host layer reports it.
struct Error {
    Error() = default;
    Error(std::string description, Status code = 0, std::string detail = {})
        : description(std::move(description)), code(code), detail(std::move(detail)) {}
    std::string description;
    Status code = 0;
    std::string detail;  // why, where it is known: for the log and a tooltip, not the status line
};

// What fullState throws when a unit cannot give its state (its helper is gone, or its
// answer cannot be read): the caller fails visibly rather than keep an older state.
struct StateUnavailable : std::exception {
    explicit StateUnavailable(Error e) : error(std::move(e)) {}
    const char* what() const noexcept override { return error.description.c_str(); }
    Error error;
};

struct Parameter {
    uint32_t id = 0;
    std::string name;
    float minimum = 0;
    float maximum = 1;
    float defaultValue = 0;
    std::string unit;  // "dB", "Hz", "ms", "%" or empty
    Scale scale = Scale::linear;
};

// A program a unit keeps itself (a DSSI synth's patches).
struct UnitProgram {
    std::string bank;  // empty where the unit has one bank only
    std::string name;
};

// The unit's answers about the musical position; every pointer may be null.
using MusicalContextQuery =
    std::function<bool(double* tempo, double* numerator, long* denominator, double* beat,
                       long* offsetToNextBeat, double* downbeat)>;
using TransportStateQuery =
    std::function<bool(uint32_t* flags, double* sample, double* cycleStart, double* cycleEnd)>;

// A plug-in's own editor; the editor windows know the concrete kinds.
class EditorView {
public:
    virtual ~EditorView() = default;
};

// An editor that lives in a native (X11) window the host gives it, whichever process
// draws it. Main thread only.
class EmbeddableEditor : public EditorView {
public:
    // Creates the interface inside the native window `parent`, which must stay alive
    // as long as this editor.
    virtual std::optional<Error> embed(uint64_t parent) = 0;
    // The interface's own native window; 0 before embed().
    virtual uint64_t widget() const = 0;
    // The size the interface asked for; 0 × 0 when it did not say.
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Lets the interface handle its events and show new values; false once it asks
    // to be closed or can no longer be shown.
    virtual bool idle() = 0;
    // Told when the interface asks for another size.
    std::function<void(int width, int height)> onResize;
    // Told, from idle(), when the player has changed the plug-in in the interface.
    std::function<void()> onEdited;
};

// A latency a plug-in reports as a number, in whole frames; 0 for nonsense.
inline uint32_t latencyFrames(double reported) {
    return reported >= 1 && reported < 1e7 ? uint32_t(reported) : 0;
}

// What a plug-in may ask of its host besides reading new parameter values.
namespace hostRequest {
constexpr uint32_t latency = 1;  // its latency changed: read it again
constexpr uint32_t reload = 2;   // its buses changed, or it wants a new instance with its state
constexpr uint32_t showEditor = 4;  // open its editor window, as the slot's name does
constexpr uint32_t hideEditor = 8;  // close it
}  // namespace hostRequest

class Unit {
public:
    Unit(uint32_t inputBuses, uint32_t outputBuses);
    virtual ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // ---- Called by the engine (render thread, or main thread with the output stopped).
    virtual Status initialize();
    virtual void uninitialize();
    bool initialized() const { return initialized_.load(); }
    // Renders `frames` frames of output bus `bus` into `list`. The unit may replace the
    // data pointers with its own buffers.
    virtual Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus,
                          uint32_t frames, BufferList& list) = 0;
    // Where the unit renders with others in one go (a helper it shares), or null when
    // it renders alone, here. Any thread; never blocks.
    virtual ChainRenderer* chainRenderer() { return nullptr; }
    // Queues a MIDI 1.0 event for the next render; safe from any thread, lock-free.
    Status midiEvent(uint8_t status, uint8_t data1, uint8_t data2, uint32_t offset);
    // Queues a parameter change for the next render, from frame `offset` where the
    // format takes changes inside a block, else from the block's start; a change the
    // queue cannot take is dropped. Any thread, lock-free, never allocates. Every
    // format drains these (popParameter) at the start of its render.
    Status parameterEvent(uint32_t id, float value, uint32_t offset);
    // Sets the callback an effect pulls its input through; null context and callback
    // remove it. Units without audio input refuse with invalidProperty.
    virtual Status setInputCallback(RenderCallback callback, void* context);

    // ---- Object interface (main thread or a background queue, never the render thread).
    // Throws StateUnavailable when the unit cannot give it.
    virtual PropertyDict fullState() const;
    virtual std::optional<Error> setFullState(const PropertyDict& state);

    uint32_t inputBusCount() const { return inputBuses_; }
    uint32_t outputBusCount() const { return outputBuses_; }
    std::optional<Error> setInputFormat(uint32_t bus, double rate, uint32_t channels);
    std::optional<Error> setOutputFormat(uint32_t bus, double rate, uint32_t channels);
    double sampleRate() const { return rate_; }

    void setMaximumFramesToRender(uint32_t frames) { maximumFrames_ = frames; }
    uint32_t maximumFramesToRender() const { return maximumFrames_; }

    // Tells the unit whether it renders offline, as fast as it can with nobody listening
    // (a plug-in may then use slower, better algorithms, and an isolated unit waits
    // for every block); live until told otherwise. Any thread but the audio threads;
    // an isolated unit blocks for its helper's answer.
    virtual void setOffline(bool offline) { (void)offline; }

    // Where the unit runs: in the host's process, or isolated in a helper process.
    virtual bool loadedInProcess() const { return true; }
    // Blocks the unit could not render in time and played as silence; any thread.
    virtual uint64_t missedBlocks() const { return 0; }
    // After a failure: whether this unit was at work when it came. A unit that went
    // down with a helper it shares, while another one of it was at work, says false.
    // Any thread; never blocks.
    virtual bool causedFailure() const { return true; }
    // After a failure: whether the unit was ended because it stopped keeping up (hung),
    // rather than died by itself. Any thread; never blocks.
    virtual bool hung() const { return false; }
    // Where the unit marks the jobs that threads of its own (an LV2 worker, say) do
    // for it: `value` while one runs, -1 after it, so that a process holding several
    // units knows which one to blame when it dies outside their renders. Set before
    // the unit works; any thread; the marks never block or allocate.
    void setWorkMark(std::atomic<int32_t>* mark, int32_t value) {
        workValue_ = value;
        workMark_.store(mark);
    }

    void setMusicalContextQuery(MusicalContextQuery query) { musicalContext_ = std::move(query); }
    void setTransportStateQuery(TransportStateQuery query) { transportState_ = std::move(query); }

    // What the unit's output lags its input by, in frames, as the plug-in reports it: the
    // host shows it and does not compensate. Main thread; an isolated unit asks its
    // helper, which blocks up to the call limit.
    virtual uint32_t latency() const { return 0; }
    virtual std::vector<Parameter> parameters() const { return {}; }
    // The unit's own programs, read where it runs; none for most units. Main thread or
    // a background queue; an isolated unit blocks for its helper's answer.
    virtual std::vector<UnitProgram> programs() const { return {}; }
    // Selects program `index` of programs() from the next block on, as a program
    // change would. The same threads.
    virtual void selectProgram(size_t index) { (void)index; }
    virtual float parameter(uint32_t id) const;
    virtual void setParameter(uint32_t id, float value);

    // What the plug-in asked of its host since the last call (hostRequest bits),
    // which forgets it; the host acts on it on its main thread. Any thread; lock-free,
    // never allocates or blocks.
    virtual uint32_t takeHostRequests() { return hostRequests_.exchange(0); }

    // Answers, on any thread, with the unit's own editor or null when it has none.
    virtual void requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer);

    // Invalidation: the unit's host process went away. Handlers run on the posting thread.
    using ObserverToken = uint64_t;
    ObserverToken observeInvalidation(std::function<void()> handler);
    void removeInvalidationObserver(ObserverToken token);
    void postInvalidation();

protected:
    // Format checks a backend may tighten; the default accepts stereo and mono float.
    virtual std::optional<Error> acceptFormat(bool input, uint32_t bus, double rate,
                                              uint32_t channels);
    // Called by initialize() after the common checks; allocate render resources here.
    virtual Status prepare() { return status::ok; }
    virtual void release() {}

    // Render-thread helpers for subclasses.
    bool popMidi(MidiEvent& event) { return midi_.pop(event); }
    bool popParameter(ParameterEvent& event) { return parameters_.pop(event); }
    Status pullInput(RenderFlags* flags, const TimeStamp& time, uint32_t frames,
                     BufferList& list) const;
    bool hasInputCallback() const { return inputCallback_ != nullptr; }
    // Fills a plug-in's audio inputs with `frames` frames of the input from `offset`
    // into the block at `time`: one input gets the mean of left and right, two or
    // more get left, right and then `silence`; all silence without an input callback.
    // This and the two below: render thread; they never allocate, lock or block.
    Status pullInputPorts(const TimeStamp& time, uint32_t offset, uint32_t frames,
                          float* const* ports, size_t count, const float* silence) const;
    // For plug-ins run in chunks of at most `maxBlock` frames: whether a render call's
    // output list can take `frames` frames (a list without data pointers gets the
    // plug-in's own buffers, so the block must fit in one chunk).
    static Status checkOutputList(uint32_t bus, uint32_t frames, const BufferList& list, uint32_t maxBlock);
    // Hands the chunk at `offset` of the plug-in's outputs (a mono one feeds both
    // channels) to the list: its buffers when the list has none, else copies.
    static void deliverChunk(BufferList& list, float* const* outputs, size_t count, uint32_t offset,
                             uint32_t chunk, uint32_t frames);
    bool musicalContext(double* tempo, double* numerator, long* denominator, double* beat,
                        long* offsetToNextBeat, double* downbeat) const;
    bool transportState(uint32_t* flags, double* sample, double* cycleStart,
                        double* cycleEnd) const;
    // Raises requests for the host (hostRequest bits). Any thread, the audio threads
    // too; lock-free, never allocates.
    void askHost(uint32_t requests) { hostRequests_.fetch_or(requests); }
    // Around a job of the unit's own threads.
    void markWork(bool busy) const {
        if (std::atomic<int32_t>* mark = workMark_.load()) mark->store(busy ? workValue_ : -1);
    }

private:
    std::atomic<std::atomic<int32_t>*> workMark_{nullptr};
    std::atomic<uint32_t> hostRequests_{0};
    int32_t workValue_ = -1;
    uint32_t inputBuses_;
    uint32_t outputBuses_;
    double rate_ = 48000;
    uint32_t maximumFrames_ = 1024;
    std::atomic<bool> initialized_{false};
    MidiQueue midi_;
    ParameterQueue parameters_;
    RenderCallback inputCallback_ = nullptr;
    void* inputContext_ = nullptr;
    MusicalContextQuery musicalContext_;
    TransportStateQuery transportState_;
    std::mutex observersMutex_;
    std::vector<std::pair<ObserverToken, std::function<void()>>> observers_;
    ObserverToken nextToken_ = 1;
};

}  // namespace tb::platform

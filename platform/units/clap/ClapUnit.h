#pragma once
// One instance of a CLAP plug-in as a unit with stereo buses. Its main thread is a
// thread of the unit's own (MainThread), its audio thread whichever thread renders;
// each of the plug-in's calls is made on the thread CLAP names for it.
//
// - Audio: the main input and output ports, a mono one adapted as for LV2 (the mean
//   of left and right in, the one channel to both out).
// - Notes: the block's notes at their frames, as CLAP note events or as MIDI,
//   whichever the plug-in's note input prefers.
// - Parameters: by their CLAP ids. A value set reaches the plug-in as an event in the
//   next block, or through the parameters' flush while it is not processing; values
//   the plug-in sets itself come back the same ways. A queued change (a controller's)
//   comes as an event at its frame in the block.
// - State: the plug-in's own stream under "clap" in the full state; for a plug-in
//   without one, its parameter values by id under "parameters".
// - Transport: from the host clock, each block.
// - Host extensions: thread-check, log, latency, parameters, state, timer-support;
//   request_restart, request_process and request_callback; and the GUI extension's X11
//   interface as an embeddable editor (ClapEditor), whose request_show and
//   request_hide open and close the slot's editor window.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/host.h>
#include <clap/plugin.h>
#include <clap/process.h>

#include "platform/units/Unit.h"
#include "platform/units/clap/ClapEditor.h"
#include "platform/units/clap/ClapLibrary.h"
#include "platform/units/clap/MainThread.h"

namespace tb::platform::clap {

class ClapUnit : public Unit, public std::enable_shared_from_this<ClapUnit> {
public:
    // The largest block the plug-in is given; longer renders are split.
    static constexpr uint32_t maxBlock = 4096;

    // Null with `error` set when the file or the plug-in fails. Any thread but the
    // audio threads; blocks while the plug-in loads and starts.
    static std::shared_ptr<ClapUnit> create(const std::string& file, const std::string& id,
                                            std::optional<Error>& error);
    ~ClapUnit() override;

    // Render thread: never allocates, locks or blocks.
    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                  BufferList& list) override;

    // Main thread or a background queue; blocks for the plug-in's main thread.
    PropertyDict fullState() const override;
    std::optional<Error> setFullState(const PropertyDict& state) override;

    // Any thread; a value set reaches the plug-in in its next block, or at once
    // through flush when it is not processing.
    std::vector<Parameter> parameters() const override;
    float parameter(uint32_t id) const override;
    void setParameter(uint32_t id, float value) override;

    // Answers at once, on the calling thread: the plug-in's X11 interface, made but not
    // shown, or null when it has none or one is open. Host's main thread; blocks.
    void requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) override;
    // For the editor: runs `job` on the plug-in's main thread and waits. Not on the
    // audio threads.
    void onMainThread(const std::function<void()>& job) { main_->run(job); }
    const clap_plugin_t* plugin() const { return plugin_; }
    // The editor the plug-in's GUI requests go to; null when none is open. Main thread
    // of the plug-in.
    void setEditor(ClapEditor* editor) { editor_.store(editor); }

    // The latency the plug-in reports, in frames, as of its last activation. Any thread.
    uint32_t latency() const override { return latency_.load(); }
    // Messages the plug-in logged on its audio thread, which are not written anywhere.
    // Any thread.
    uint64_t droppedLogs() const { return droppedLogs_.load(); }

protected:
    Status prepare() override;
    void release() override;

private:
    struct ParamInfo {
        clap_id id;
        std::string name;
        double minimum, maximum, defaultValue;
        uint32_t flags;
    };
    union Event {
        clap_event_header_t header;
        clap_event_note_t note;
        clap_event_midi_t midi;
        clap_event_param_value_t param;
    };

    ClapUnit(std::shared_ptr<Library> library, const clap_plugin_descriptor_t* descriptor, uint32_t inputs,
             uint32_t outputs);
    // On the main thread: makes the instance and learns its ports and parameters.
    bool start(std::optional<Error>& error);
    void learnPorts();
    void learnParameters();
    bool activate();
    void deactivate();
    // Answers the plug-in's requests (callback, flush, restart). Main thread.
    void serviceRequests();
    // Gives the plug-in the values set while it was not processing, if any, or `always`.
    // Main thread.
    void flushParameters(bool always = false);
    // Stores a value set for parameter `id`, in its range; the parameter's index, or
    // none when it is unknown or read-only. Any thread; never allocates.
    std::optional<size_t> storeValue(uint32_t id, float value);
    // The "parameters" of a state without the plug-in's own. Any thread but the audio threads.
    std::optional<Error> setParameterValues(const PropertyDict& state);
    // The value of the parameter at `index` as an event at the block's start. Any
    // thread; never allocates.
    Event paramEvent(size_t index) const;
    // Render-thread steps.
    void collectEvents(uint32_t frames);
    void addEvent(const Event& event);
    void fillTransport(uint32_t offset);
    void processChunk(uint32_t offset, uint32_t chunk);
    // What the plug-in sent back: parameter values. Any of its threads; never allocates.
    void takeOutput(const clap_event_header_t* event);
    const ParamInfo* paramById(clap_id id) const;

    // The host's callbacks, given `this` through host_data.
    static ClapUnit* self(const clap_host_t* host) { return static_cast<ClapUnit*>(host->host_data); }
    static const void* hostExtension(const clap_host_t* host, const char* id);
    static void requestRestart(const clap_host_t* host);
    static void requestProcess(const clap_host_t* host);
    static void requestCallback(const clap_host_t* host);
    static bool isMainThread(const clap_host_t* host);
    static bool isAudioThread(const clap_host_t* host);
    static void log(const clap_host_t* host, int32_t severity, const char* message);
    static void rescanParams(const clap_host_t* host, clap_param_rescan_flags flags);
    static void clearParam(const clap_host_t* host, clap_id id, clap_param_clear_flags flags);
    static void requestFlush(const clap_host_t* host);
    static void latencyChanged(const clap_host_t* host);
    static void markDirty(const clap_host_t* host);
    static bool requestResize(const clap_host_t* host, uint32_t width, uint32_t height);
    static bool requestShow(const clap_host_t* host);
    static bool requestHide(const clap_host_t* host);
    static void resizeHintsChanged(const clap_host_t* host);
    static void guiClosed(const clap_host_t* host, bool destroyed);
    static bool registerTimer(const clap_host_t* host, uint32_t period, clap_id* id);
    static bool unregisterTimer(const clap_host_t* host, clap_id id);
    static uint32_t inputEventCount(const clap_input_events_t* list);
    static const clap_event_header_t* inputEvent(const clap_input_events_t* list, uint32_t index);
    static bool pushOutputEvent(const clap_output_events_t* list, const clap_event_header_t* event);

    std::shared_ptr<Library> library_;
    const clap_plugin_descriptor_t* descriptor_;
    std::string name_;
    std::unique_ptr<MainThread> main_;
    clap_host_t host_{};
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_params_t* params_ = nullptr;
    const clap_plugin_state_t* state_ = nullptr;
    const clap_plugin_latency_t* latencyExtension_ = nullptr;
    const clap_plugin_timer_support_t* timers_ = nullptr;
    const clap_plugin_gui_t* gui_ = nullptr;
    std::atomic<ClapEditor*> editor_{nullptr};
    bool noteEvents_ = false;  // CLAP note events rather than MIDI
    bool takesNotes_ = false;

    std::vector<ParamInfo> paramInfo_;
    std::map<clap_id, size_t> paramIndex_;
    std::unique_ptr<std::atomic<double>[]> values_;
    std::unique_ptr<std::atomic<bool>[]> pending_;  // set since the plug-in last got it

    std::atomic<bool> active_{false};
    bool processing_ = false;                       // render thread, or release()
    std::atomic<bool> restartRequested_{false};
    std::atomic<bool> callbackRequested_{false};
    std::atomic<bool> flushRequested_{false};
    // For a restart the audio thread stops processing and parks, playing silence,
    // while the main thread deactivates and activates the plug-in.
    enum class Park { running, parking, parked };
    std::atomic<Park> park_{Park::running};
    uint32_t poll_ = 0;
    std::atomic<uint32_t> latency_{0};
    std::atomic<uint64_t> droppedLogs_{0};
    int64_t steadyTime_ = 0;

    uint32_t inChannels_, outChannels_;
    std::vector<std::vector<float>> inBuffers_, outBuffers_;
    std::vector<float*> inPointers_, outPointers_;
    std::vector<float> silence_;
    clap_audio_buffer_t audioIn_{}, audioOut_{};

    std::vector<Event> events_;  // the block's, in frame order
    uint32_t eventCount_ = 0;
    uint32_t chunkFirst_ = 0, chunkCount_ = 0;  // the events process() sees
    clap_input_events_t inEvents_{};
    clap_output_events_t outEvents_{};
    clap_event_transport_t transport_{};
    bool hasTransport_ = false;
};

// A unit of the plug-in an identifier names ("<file>\t<CLAP id>"); null with `error`
// set when it fails. Any thread but the audio threads; loads the file.
std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error);

}  // namespace tb::platform::clap

#pragma once
// A VST3 plug-in's own editor: its plug view, embedded in an X11 window the host
// gives it, with the frame it resizes through and the Linux run loop it registers
// its file descriptors and timers with. The run loop turns in idle(), on the thread
// that drives the editor (the main one, or the helper's that hosts the plug-in).
// Everything here runs on that thread.
#include <chrono>
#include <memory>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/vst3/Objects.h"

namespace tb::platform::vst3 {

class Vst3Unit;

struct RunLoop : Object<RunLoop, v3_run_loop> {
    static constexpr const uint8_t* iid = v3_run_loop_iid;
    RunLoop();
    ~RunLoop();
    // Calls the handlers of the descriptors that can be read and the timers that are
    // due; never waits.
    void turn();

    struct Watch {
        v3_event_handler** handler;
        int fd;
    };
    struct Timer {
        v3_timer_handler** handler;
        std::chrono::milliseconds interval;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<Watch> watches;
    std::vector<Timer> timers;
};

struct PlugFrame : Object<PlugFrame, v3_plugin_frame> {
    static constexpr const uint8_t* iid = v3_plugin_frame_iid;
    explicit PlugFrame(std::function<void(v3_plugin_view**, v3_view_rect*)> resize);
    std::function<void(v3_plugin_view**, v3_view_rect*)> resize;
    RunLoop loop;  // what the view finds by asking the frame
};

class Vst3Editor : public EmbeddableEditor {
public:
    // The view must offer X11 embedding; its unit lives as long as it.
    Vst3Editor(v3_plugin_view** view, std::shared_ptr<Vst3Unit> unit);
    ~Vst3Editor() override;

    // The view made by the controller, when it has one that embeds into X11 windows;
    // null otherwise.
    static std::shared_ptr<Vst3Editor> create(v3_edit_controller** controller, std::shared_ptr<Vst3Unit> unit);

    std::optional<Error> embed(uint64_t parent) override;
    // The window the view lives in: its own is the plug-in's to make and not told.
    uint64_t widget() const override { return parent_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    bool idle() override;

    // How many timers and descriptors the view has registered; for tests.
    size_t timers() const { return frame_.loop.timers.size(); }
    size_t watches() const { return frame_.loop.watches.size(); }

private:
    void resized(v3_plugin_view** view, v3_view_rect* rect);

    std::shared_ptr<Vst3Unit> unit_;
    uint64_t edits_ = 0;  // as last told
    v3_plugin_view** view_;
    PlugFrame frame_;
    uint64_t parent_ = 0;
    bool attached_ = false;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace tb::platform::vst3

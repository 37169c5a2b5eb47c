#pragma once
// An LV2 plug-in's own GTK or Qt 5 interface, run by tonebench-interface-host (or
// tonebench-interface-host-qt5) in a process of its own (so that no toolkit meets another, nor the program's Qt), inside
// a native window the host gives it. This side drives it over a socket with the LV2
// interface protocol: what the interface writes goes to the plug-in, control values
// and atom events go to the interface. A process that fails, goes away or does not
// show in time closes the editor and leaves the plug-in alone; the next idle() after
// that starts it anew.
// An interface that requires the plug-in's instance runs instead on the toolkit thread
// of the process holding the plug-in (see Lv2UiThread.h), over the same protocol; it
// is closed while the instance is replaced, and shown anew with the new one.
// Main thread only; nothing here blocks for long.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/lv2/Lv2Ui.h"
#include "platform/units/lv2/Lv2UiLink.h"
#include "platform/units/lv2/Lv2UiMessages.h"

namespace tb::platform::isolated {
class HelperProcess;
}

namespace tb::platform::lv2 {

class ToolkitThread;

// The UI classes whose interfaces a program of ours can show, most wanted first (GTK 2,
// GTK 3, Qt 5, or as TONEBENCH_UI_TOOLKITS lists them); a toolkit whose program is
// missing is left out. Any thread.
std::vector<std::string> showableToolkits();

class Lv2ProcessEditor : public EmbeddableEditor {
public:
    // With `here`, the interface is shown by that thread of this process.
    Lv2ProcessEditor(std::shared_ptr<Lv2Unit> unit, UiInfo ui, ToolkitThread* here = nullptr);
    ~Lv2ProcessEditor() override;

    const UiInfo& ui() const { return ui_; }

    // Starts the interface's process inside the X11 window `parent` and waits a
    // moment for it to show; one slower than that goes on showing in idle().
    std::optional<Error> embed(uint64_t parent) override;
    uint64_t widget() const override { return widget_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    bool idle() override;

    // The process showing the interface, 0 when none does.
    pid_t pid() const;
    std::optional<float> shownValue(uint32_t port) const { return link_.shownValue(port); }
    uint64_t deliveredEvents() const { return link_.deliveredEvents(); }

private:
    std::optional<Error> start();
    std::optional<Error> startHere();
    // A new interface is connected on `socket`: everything is shown to it anew.
    void connected(int socket);
    void stop();
    // Closes the connection to the toolkit thread and waits a moment for it to have
    // freed the interface.
    void release();
    // Handles what the interface sent; false once it has failed or gone.
    bool serve();
    void handle(const ui::Header& header, const uint8_t* bytes, size_t size);
    void reply(ui::Header header, const void* bytes = nullptr, size_t size = 0);

    Lv2UiLink link_;
    std::shared_ptr<World> world_;
    UiInfo ui_;
    std::string program_;
    ToolkitThread* here_;
    uint64_t parent_ = 0;
    std::unique_ptr<isolated::HelperProcess> process_;
    int socket_ = -1;
    std::vector<uint8_t> buffer_;
    std::chrono::steady_clock::time_point started_;
    uint64_t widget_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool failed_ = false;
};

}  // namespace tb::platform::lv2

#pragma once
// An LV2 plug-in's own X11 user interface, loaded with suil as a child of a native
// window the host gives it. Everything here runs on the main thread. Control values
// the UI writes reach the plug-in through its lock-free parameter values, which the
// render thread reads every block, and atom events through a lock-free ring; control
// values the plug-in (or anyone else) changes, and the events of its atom outputs,
// are sent to the UI from idle().
#include <lv2/ui/ui.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/lv2/Lv2Scan.h"
#include "platform/units/lv2/Lv2UiLink.h"

struct SuilHostImpl;
struct SuilInstanceImpl;

namespace tb::platform::lv2 {

class Lv2Unit;

struct UiInfo {
    std::string uri;
    std::string typeUri;
    std::string bundlePath;
    std::string binaryPath;
};

// The plug-in's first UI that embeds into an X11 window and needs nothing the host
// does not give. Call with the world's lock held.
std::optional<UiInfo> findX11Ui(World& world, const PluginInfo& info);
// The plug-in's first UI of one of the toolkits `types` (UI class URIs) that needs
// nothing the host does not give; no access to the plug-in's instance, since it runs
// in a process of its own. Call with the world's lock held.
std::optional<UiInfo> findToolkitUi(World& world, const PluginInfo& info,
                                    const std::vector<std::string>& types);

// The plug-in's first UI of one of the toolkits `types` that requires direct access to
// its instance and nothing else the host does not give: shown only in the process
// holding the instance. Call with the world's lock held.
std::optional<UiInfo> findInstanceUi(World& world, const PluginInfo& info, const std::vector<std::string>& types);

class Lv2Editor : public EmbeddableEditor {
public:
    Lv2Editor(std::shared_ptr<Lv2Unit> unit, UiInfo ui);
    ~Lv2Editor() override;

    const UiInfo& ui() const { return ui_; }

    // Instantiates the UI inside the X11 window `parent`; it must stay alive as long
    // as this editor. Sends the UI every control value.
    std::optional<Error> embed(uint64_t parent) override;
    bool embedded() const { return instance_ != nullptr; }
    // The UI's own X11 window.
    uint64_t widget() const override;
    // The size the UI asked for; 0 × 0 when it did not say.
    int width() const override { return width_; }
    int height() const override { return height_; }

    // Sends the UI the control values that changed since, then lets it handle its
    // events. False once the UI asks to be closed.
    bool idle() override;

    // The last value the UI was given for a control port, or wrote itself.
    std::optional<float> shownValue(uint32_t port) const { return link_.shownValue(port); }
    // How many events of the plug-in's atom outputs the UI was given.
    uint64_t deliveredEvents() const { return link_.deliveredEvents(); }

private:
    static void write(void* controller, uint32_t port, uint32_t size, uint32_t protocol,
                      const void* buffer);
    static uint32_t portIndex(void* controller, const char* symbol);
    static int resize(LV2UI_Feature_Handle handle, int width, int height);

    Lv2UiLink link_;
    std::shared_ptr<World> world_;
    UiInfo ui_;
    SuilHostImpl* host_ = nullptr;
    SuilInstanceImpl* instance_ = nullptr;
    const LV2UI_Idle_Interface* idle_ = nullptr;
    LV2UI_Resize resize_{};
    int width_ = 0;
    int height_ = 0;
};

}  // namespace tb::platform::lv2

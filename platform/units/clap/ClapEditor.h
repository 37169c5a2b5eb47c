#pragma once
// A CLAP plug-in's own interface through its GUI extension, embedded with the X11 API
// as LV2's X11 editors are. The plug-in's calls go to its main thread; its requests to
// resize or close are kept and handed on in idle(), on the host's.
#include <atomic>
#include <memory>

#include <clap/ext/gui.h>

#include "platform/units/Unit.h"

namespace tb::platform::clap {

class ClapUnit;

class ClapEditor : public EmbeddableEditor {
public:
    // The interface made (not shown yet). Main thread of the host.
    ClapEditor(std::shared_ptr<ClapUnit> unit, const clap_plugin_gui_t* gui);
    ~ClapEditor() override;

    std::optional<Error> embed(uint64_t parent) override;
    uint64_t widget() const override { return widget_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    bool idle() override;

    // From the plug-in, on any of its threads; never block.
    void requestResize(uint32_t width, uint32_t height);
    void closed() { closed_.store(true); }

private:
    std::shared_ptr<ClapUnit> unit_;
    const clap_plugin_gui_t* gui_;
    uint64_t parent_ = 0;
    uint64_t widget_ = 0;
    int width_ = 0, height_ = 0;
    std::atomic<uint64_t> requestedSize_{0};  // width << 32 | height, 0: none
    std::atomic<bool> closed_{false};
};

}  // namespace tb::platform::clap

/*
 * Drives a plug-in's X11 interface for the host and relays the plug-in's requests back. Calls
 * through gui_ run inside onMainThread(), and their results are read right after it, so it has to
 * finish the work before it returns. requestResize() and closed() only store atomics; nothing
 * comes of them until the host calls idle().
 */
#include "platform/units/clap/ClapEditor.h"

#include <X11/Xlib.h>

#include "platform/units/clap/ClapUnit.h"

namespace tb::platform::clap {

namespace {

// The window the plug-in made in `parent`: CLAP does not name it, so it is looked up.
uint64_t childOf(uint64_t parent) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    uint64_t child = 0;
    // XQueryTree lists children from bottom to top, so the last is the topmost.
    if (XQueryTree(display, Window(parent), &root, &up, &children, &count) && count) child = children[count - 1];
    if (children) XFree(children);
    XCloseDisplay(display);
    return child;
}

}  // namespace

ClapEditor::ClapEditor(std::shared_ptr<ClapUnit> unit, const clap_plugin_gui_t* gui)
    : unit_(std::move(unit)), gui_(gui) {}

ClapEditor::~ClapEditor() {
    unit_->onMainThread([this] {
        // Detached first, so that the unit no longer holds this editor while the interface is
        // destroyed.
        unit_->setEditor(nullptr);
        gui_->destroy(unit_->plugin());
    });
}

std::optional<Error> ClapEditor::embed(uint64_t parent) {
    bool embedded = false;
    uint32_t w = 0, h = 0;
    unit_->onMainThread([&] {
        const clap_plugin_t* plugin = unit_->plugin();
        clap_window_t window{CLAP_WINDOW_API_X11, {}};
        window.x11 = clap_xwnd(parent);
        embedded = gui_->set_parent(plugin, &window);
        if (!embedded) return;
        if (!gui_->get_size(plugin, &w, &h)) w = h = 0;
        gui_->show(plugin);
    });
    if (!embedded) return Error{"The plug-in\xE2\x80\x99s interface cannot be shown in this window.", status::failedInitialization};
    parent_ = parent;
    width_ = int(w);
    height_ = int(h);
    widget_ = childOf(parent);
    return std::nullopt;
}

bool ClapEditor::idle() {
    // The exchange takes the newest request and clears it; older ones not yet seen were
    // overwritten.
    if (const uint64_t size = requestedSize_.exchange(0)) {
        uint32_t w = uint32_t(size >> 32), h = uint32_t(size);
        bool accepted = false;
        unit_->onMainThread([&] {
            const clap_plugin_t* plugin = unit_->plugin();
            if (gui_->adjust_size) gui_->adjust_size(plugin, &w, &h);
            accepted = gui_->set_size(plugin, w, h);
        });
        if (accepted) {
            width_ = int(w);
            height_ = int(h);
            if (onResize) onResize(width_, height_);
        }
    }
    // Looks again on each call until the plug-in's window exists.
    if (parent_ && !widget_) widget_ = childOf(parent_);
    return !closed_.load();
}

void ClapEditor::requestResize(uint32_t width, uint32_t height) {
    // One word carries both sizes, so idle() cannot pair the width of one request with the height
    // of another. Zero sizes are dropped because 0 means no request.
    if (width && height) requestedSize_.store(uint64_t(width) << 32 | height);
}

}  // namespace tb::platform::clap

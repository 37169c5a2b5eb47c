/*
 * Embeds a VST3 plug-in's view in an X11 window and answers the calls the view makes back to its
 * host. create() gets the view from the controller, the constructor gives it a frame, and embed()
 * attaches it to the parent window. Through the frame the view asks for new sizes and finds the
 * run loop for its descriptors and timers. That loop has no thread of its own: the owner must keep
 * calling idle(), which runs the handlers and then reports edits.
 */
#include "platform/units/vst3/Editor.h"

#include <poll.h>

#include <algorithm>

#include "platform/units/vst3/Vst3Unit.h"

namespace tb::platform::vst3 {

namespace {

template <class T>
void release(T** object) {
    v3_cpp_obj_unref(object);
}

// ---- The run loop.

v3_result V3_API registerHandler(void* self, v3_event_handler** handler, int fd) {
    if (!handler || fd < 0) return V3_INVALID_ARG;
    v3_cpp_obj_ref(handler);
    RunLoop::of(self)->watches.push_back({handler, fd});
    return V3_OK;
}

// Takes the entries of `handler` off `list`, with the references they held.
template <class List, class Handler>
v3_result drop(List& list, Handler** handler) {
    auto gone = std::remove_if(list.begin(), list.end(), [&](auto& e) { return e.handler == handler; });
    if (gone == list.end()) return V3_INVALID_ARG;
    for (auto it = gone; it != list.end(); ++it) release(it->handler);
    list.erase(gone, list.end());
    return V3_OK;
}

v3_result V3_API unregisterHandler(void* self, v3_event_handler** handler) {
    return drop(RunLoop::of(self)->watches, handler);
}

v3_result V3_API registerTimer(void* self, v3_timer_handler** handler, uint64_t ms) {
    if (!handler) return V3_INVALID_ARG;
    v3_cpp_obj_ref(handler);
    // An interval of 0 becomes 1 ms, and the first call is due one interval after registration.
    const auto interval = std::chrono::milliseconds(std::max<uint64_t>(ms, 1));
    RunLoop::of(self)->timers.push_back({handler, interval, std::chrono::steady_clock::now() + interval});
    return V3_OK;
}

v3_result V3_API unregisterTimer(void* self, v3_timer_handler** handler) {
    return drop(RunLoop::of(self)->timers, handler);
}

constexpr Table<v3_run_loop> runLoopTable{
    RunLoop::unknownCalls, {registerHandler, unregisterHandler, registerTimer, unregisterTimer}};

// ---- The frame, which also answers for the run loop.

v3_result V3_API frameQuery(void* self, const v3_tuid iid, void** out) {
    if (v3_tuid_match(iid, v3_run_loop_iid)) {
        RunLoop& loop = PlugFrame::of(self)->loop;
        RunLoop::ref(&loop);
        *out = &loop;
        return V3_OK;
    }
    return PlugFrame::query(self, iid, out);
}

v3_result V3_API resizeView(void* self, v3_plugin_view** view, v3_view_rect* rect) {
    if (!view || !rect) return V3_INVALID_ARG;
    PlugFrame::of(self)->resize(view, rect);
    return V3_OK;
}

constexpr Table<v3_plugin_frame> frameTable{{frameQuery, PlugFrame::ref, PlugFrame::unref}, {resizeView}};

}  // namespace

RunLoop::RunLoop() : Object(&runLoopTable) {}

RunLoop::~RunLoop() {
    for (auto& w : watches) release(w.handler);
    for (auto& t : timers) release(t.handler);
}

void RunLoop::turn() {
    // Copies: a handler may register or unregister others while it runs.
    std::vector<Watch> ready;
    for (const Watch& w : watches) {
        // The zero timeout keeps poll from blocking the thread. Hang-up and error count as ready
        // too, so a handler can notice a closed peer.
        pollfd p{w.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) ready.push_back(w);
    }
    // Looks each handler up in the live list again, since one called earlier in this round may
    // have unregistered it and its pointer may be stale.
    for (const Watch& w : ready)
        if (std::any_of(watches.begin(), watches.end(), [&](auto& now) { return now.handler == w.handler; }))
            v3_cpp_obj(w.handler)->on_fd_is_set(w.handler, w.fd);
    const auto now = std::chrono::steady_clock::now();
    std::vector<v3_timer_handler**> due;
    for (Timer& t : timers)
        if (t.due <= now) {
            due.push_back(t.handler);
            // Counts from now, so missed ticks are not made up: a 10 ms timer first reached after
            // 35 ms fires once and is next due at 45.
            t.due = now + t.interval;
        }
    for (v3_timer_handler** handler : due)
        if (std::any_of(timers.begin(), timers.end(), [&](auto& t) { return t.handler == handler; }))
            v3_cpp_obj(handler)->on_timer(handler);
}

PlugFrame::PlugFrame(std::function<void(v3_plugin_view**, v3_view_rect*)> r)
    : Object(&frameTable), resize(std::move(r)) {}

// ---- The editor.

std::shared_ptr<Vst3Editor> Vst3Editor::create(v3_edit_controller** controller, std::shared_ptr<Vst3Unit> unit) {
    if (!controller) return nullptr;
    v3_plugin_view** view = v3_cpp_obj(controller)->create_view(controller, "editor");
    if (!view) return nullptr;
    // create_view handed over a reference: a refused view is released here, an accepted one passes
    // it on to the editor, whose destructor releases it.
    if (v3_cpp_obj(view)->is_platform_type_supported(view, V3_VIEW_PLATFORM_TYPE_X11) != V3_OK) {
        release(view);
        return nullptr;
    }
    return std::make_shared<Vst3Editor>(view, std::move(unit));
}

Vst3Editor::Vst3Editor(v3_plugin_view** view, std::shared_ptr<Vst3Unit> unit)
    : unit_(std::move(unit)), edits_(unit_->edits()), view_(view), frame_([this](v3_plugin_view** v, v3_view_rect* r) { resized(v, r); }) {
    v3_cpp_obj(view_)->set_frame(view_, frame_.as());
    v3_view_rect rect{};
    if (v3_cpp_obj(view_)->get_size(view_, &rect) == V3_OK) {
        width_ = std::max(rect.right - rect.left, 0);
        height_ = std::max(rect.bottom - rect.top, 0);
    }
}

// The view leaves its window and lets go of the frame before its reference is released, because
// frame_ is a member and dies right after this body.
Vst3Editor::~Vst3Editor() {
    if (attached_) v3_cpp_obj(view_)->removed(view_);
    v3_cpp_obj(view_)->set_frame(view_, nullptr);
    release(view_);
}

std::optional<Error> Vst3Editor::embed(uint64_t parent) {
    if (attached_) return std::nullopt;
    if (v3_cpp_obj(view_)->attached(view_, reinterpret_cast<void*>(uintptr_t(parent)), V3_VIEW_PLATFORM_TYPE_X11) !=
        V3_OK)
        return Error{"The plug-in\xE2\x80\x99s interface did not open.", status::failedInitialization};
    attached_ = true;
    parent_ = parent;
    // Asked again, since a view may settle its size only once attached; an answer without width
    // keeps the size read earlier.
    v3_view_rect rect{};
    if (v3_cpp_obj(view_)->get_size(view_, &rect) == V3_OK && rect.right > rect.left) {
        width_ = rect.right - rect.left;
        height_ = rect.bottom - rect.top;
    }
    return std::nullopt;
}

bool Vst3Editor::idle() {
    if (!attached_) return false;
    frame_.loop.turn();
    // Compared after the loop has turned, so edits made by its handlers are told in this same
    // call. Several edits make one report: from 5 to 8, onEdited runs once.
    if (const uint64_t edits = unit_->edits(); edits != edits_) {
        edits_ = edits;
        if (onEdited) onEdited();
    }
    return true;
}

void Vst3Editor::resized(v3_plugin_view** view, v3_view_rect* rect) {
    if (view != view_) return;
    const int width = std::max(rect->right - rect->left, 0), height = std::max(rect->bottom - rect->top, 0);
    // The view learns its new size from the host, as the ABI has it.
    v3_cpp_obj(view_)->on_size(view_, rect);
    // on_size has gone out either way, but onResize hears only of a change, with the new size
    // stored before it runs.
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    if (onResize) onResize(width, height);
}

}  // namespace tb::platform::vst3

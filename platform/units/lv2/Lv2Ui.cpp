/*
 * Chooses which of a plug-in's own interfaces can be shown, and hosts an X11 one through suil. The
 * finders share one filter: a UI passes if its class is wanted and its required features are
 * covered. Lv2Unit::requestEditor() ranks what they find and answers with an editor that has shown
 * nothing yet. Lv2Editor opens the UI in embed(). After that idle() has to be called again and
 * again, since it alone carries values and events to the UI, while the UI's own writes come back
 * through static callbacks into the same link.
 */
#include "platform/units/lv2/Lv2Ui.h"

#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <dlfcn.h>
#include <suil/suil.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <set>

#include "platform/units/lv2/Lv2UiProcess.h"
#include "platform/units/lv2/Lv2UiThread.h"
#include "platform/units/lv2/Lv2Unit.h"

namespace tb::platform::lv2 {

namespace {

// What a UI may require: the features embed() gives, and those suil adds itself.
bool providedToUi(const std::string& uri) {
    static const std::set<std::string> provided = {
        LV2_UI__parent,   LV2_UI__resize,     LV2_UI__idleInterface, LV2_UI__portMap,
        LV2_UI__fixedSize, LV2_UI__noUserResize, LV2_URID__map,       LV2_URID__unmap,
        LV2_OPTIONS__options};
    return provided.count(uri) > 0;
}

std::string nodePath(const LilvNode* uri) {
    char* path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
    std::string text = path ? path : "";
    lilv_free(path);
    return text;
}

}  // namespace

namespace {

// The first UI of `uis` that `accept` takes and that requires only what `provided`
// names.
std::optional<UiInfo> firstUi(World& world, const PluginInfo& info,
                              const std::function<const LilvNode*(const LilvUI*)>& accept,
                              bool (*provided)(const std::string&)) {
    LilvUIs* uis = lilv_plugin_get_uis(info.plugin);
    if (!uis) return std::nullopt;
    LilvNode* required = lilv_new_uri(world.lilv(), LV2_CORE__requiredFeature);
    std::optional<UiInfo> found;
    LILV_FOREACH (uis, i, uis) {
        const LilvUI* ui = lilv_uis_get(uis, i);
        const LilvNode* type = accept(ui);
        if (!type) continue;
        bool usable = true;
        // Asks the world for every feature this UI's data marks as required. With none the loop
        // body does not run and the UI stays usable; a single feature outside `provided` rules it
        // out.
        LilvNodes* features = lilv_world_find_nodes(world.lilv(), lilv_ui_get_uri(ui), required, nullptr);
        LILV_FOREACH (nodes, f, features)
            usable = usable && provided(lilv_node_as_uri(lilv_nodes_get(features, f)));
        lilv_nodes_free(features);
        if (!usable) continue;
        // The strings are copied out here because the nodes they come from belong to `uis` or to
        // the caller, and are freed before the result is used.
        UiInfo candidate{lilv_node_as_uri(lilv_ui_get_uri(ui)), lilv_node_as_uri(type),
                         nodePath(lilv_ui_get_bundle_uri(ui)), nodePath(lilv_ui_get_binary_uri(ui))};
        // A UI without a local bundle or binary cannot be loaded, so the search goes on to the
        // next one instead of ending here.
        if (candidate.bundlePath.empty() || candidate.binaryPath.empty()) continue;
        found = std::move(candidate);
        break;
    }
    lilv_node_free(required);
    lilv_uis_free(uis);
    return found;
}

// What an interface in a process of its own is given: no parent (its process puts
// the widget into one), and libraries stay loaded there anyway.
bool providedToToolkitUi(const std::string& uri) {
    return uri != LV2_UI__parent && (uri == ui::makeResident || providedToUi(uri));
}

// Both features hand the UI pointers into the running plug-in, which mean nothing in another
// process.
bool instanceFeature(const std::string& uri) { return uri == LV2_INSTANCE_ACCESS_URI || uri == LV2_DATA_ACCESS_URI; }

// This also passes UIs that do not need the instance at all; findInstanceUi() sorts those out with
// requiresInstance().
bool providedToInstanceUi(const std::string& uri) { return instanceFeature(uri) || providedToToolkitUi(uri); }

// Whether `ui` requires the plug-in's instance.
bool requiresInstance(World& world, const LilvUI* ui) {
    // Looks at required features only: a UI that lists instance access as optional does not count
    // and can still run in a process of its own.
    LilvNode* required = lilv_new_uri(world.lilv(), LV2_CORE__requiredFeature);
    LilvNodes* features = lilv_world_find_nodes(world.lilv(), lilv_ui_get_uri(ui), required, nullptr);
    bool needs = false;
    LILV_FOREACH (nodes, f, features)
        needs = needs || instanceFeature(lilv_node_as_uri(lilv_nodes_get(features, f)));
    lilv_nodes_free(features);
    lilv_node_free(required);
    return needs;
}

// The first UI of the toolkits `types`, in that order, that `accept` takes and that
// requires only what `provided` names.
std::optional<UiInfo> firstOfToolkits(World& world, const PluginInfo& info, const std::vector<std::string>& types,
                                      const std::function<bool(const LilvUI*)>& accept,
                                      bool (*provided)(const std::string&)) {
    // One search of all the UIs per toolkit. If `types` is Qt5, then GTK 2, and the plug-in lists
    // its GTK 2 UI first, the first round still finds the Qt5 one. The nodes have to live until
    // the loop ends, as each is both the class compared with and the type firstUi() copies.
    std::vector<LilvNode*> nodes;
    for (const std::string& type : types) nodes.push_back(lilv_new_uri(world.lilv(), type.c_str()));
    // Toolkits in the order asked, whatever order the plug-in lists its UIs in.
    std::optional<UiInfo> found;
    for (const LilvNode* wanted : nodes) {
        found = firstUi(
            world, info,
            [&](const LilvUI* ui) -> const LilvNode* { return lilv_ui_is_a(ui, wanted) && accept(ui) ? wanted : nullptr; },
            provided);
        if (found) break;
    }
    for (LilvNode* node : nodes) lilv_node_free(node);
    return found;
}

}  // namespace

std::optional<UiInfo> findX11Ui(World& world, const PluginInfo& info) {
    LilvNode* host = lilv_new_uri(world.lilv(), LV2_UI__X11UI);
    auto found = firstUi(
        world, info,
        [&](const LilvUI* ui) -> const LilvNode* {
            const LilvNode* type = nullptr;
            // lilv tries the classes of the UI against suil's rating and leaves the matching class
            // in `type`; a rating of 0 means suil cannot show it. Toolkits suil can wrap pass this
            // test too, so the class itself is compared next.
            if (!lilv_ui_is_supported(ui, suil_ui_supported, host, &type) || !type) return nullptr;
            // Only direct embedding: wrapping another toolkit would pull it into the process.
            return lilv_node_equals(type, host) ? type : nullptr;
        },
        providedToUi);
    lilv_node_free(host);
    return found;
}

// Takes a UI of the toolkit whatever it is otherwise; one that requires the instance still drops
// out, because providedToToolkitUi() does not name those features.
std::optional<UiInfo> findToolkitUi(World& world, const PluginInfo& info,
                                    const std::vector<std::string>& types) {
    return firstOfToolkits(world, info, types, [](const LilvUI*) { return true; }, providedToToolkitUi);
}

std::optional<UiInfo> findInstanceUi(World& world, const PluginInfo& info, const std::vector<std::string>& types) {
    return firstOfToolkits(
        world, info, types, [&](const LilvUI* ui) { return requiresInstance(world, ui); }, providedToInstanceUi);
}

Lv2Editor::Lv2Editor(std::shared_ptr<Lv2Unit> unit, UiInfo ui)
    : link_(unit), world_(unit->world()), ui_(std::move(ui)) {}

// The instance goes before the host it was made with. attachInterface(false) pairs with the call
// in embed(), which undoes its own on failure, so it is due here only when an instance exists.
Lv2Editor::~Lv2Editor() {
    if (instance_) {
        suil_instance_free(instance_);
        if (auto unit = link_.unit()) unit->attachInterface(false);
    }
    if (host_) suil_host_free(host_);
}

// Does nothing when the UI is already open. After a failure it can be called again: the suil host
// is kept and the unit is told that no interface is attached. The dlclose() gives back only the
// reference, since RTLD_NODELETE keeps the library mapped.
std::optional<Error> Lv2Editor::embed(uint64_t parent) {
    if (instance_) return std::nullopt;
    if (!parent) return Error{"No window to show the plug-in's interface in.", status::paramError};
    // Interface libraries stay loaded once used: many register types with the GLib of
    // the process (through Pango or Cairo), and loading them again after an unload
    // crashes.
    if (void* binary = dlopen(ui_.binaryPath.c_str(), RTLD_NOW | RTLD_NODELETE)) dlclose(binary);
    if (!host_) host_ = suil_host_new(&Lv2Editor::write, &Lv2Editor::portIndex, nullptr, nullptr);
    // A member, not a local like the feature array below, because the UI may call it long after
    // embed() has returned.
    resize_ = {this, &Lv2Editor::resize};
    auto unit = link_.unit();
    if (!unit) return Error{"The plug-in is gone.", status::invalidProperty};
    unit->attachInterface(true);
    std::array<LV2_Feature, 5> data = {
        LV2_Feature{LV2_UI__parent, reinterpret_cast<void*>(uintptr_t(parent))},
        LV2_Feature{LV2_UI__resize, &resize_},
        LV2_Feature{LV2_UI__idleInterface, nullptr},
        LV2_Feature{LV2_URID__map, world_->urids.mapFeature()},
        LV2_Feature{LV2_URID__unmap, world_->urids.unmapFeature()}};
    // One slot more than there are features: five entries and a sixth pointer left null, which
    // ends the list for the UI.
    std::array<const LV2_Feature*, data.size() + 1> features{};
    for (size_t i = 0; i < data.size(); ++i) features[i] = &data[i];
    // `this` is the controller that write() and portIndex() get back. The UI may call them, and
    // resize(), while it is still being instantiated, so link_ and resize_ must be ready by now.
    instance_ = suil_instance_new(host_, this, LV2_UI__X11UI, link_.info().uri.c_str(), ui_.uri.c_str(),
                                  ui_.typeUri.c_str(), ui_.bundlePath.c_str(),
                                  ui_.binaryPath.c_str(), features.data());
    if (!instance_) unit->attachInterface(false);
    if (!instance_)
        return Error{"The interface of \xE2\x80\x9C" + link_.info().name + "\xE2\x80\x9D could not be opened.",
                     status::failedInitialization};
    // Stays null for a UI without the idle extension; idle() then never reports it closed.
    idle_ = static_cast<const LV2UI_Idle_Interface*>(
        suil_instance_extension_data(instance_, LV2_UI__idleInterface));
    // Nothing has been shown yet, so this first round sends the UI every control value.
    idle();
    return std::nullopt;
}

// For an X11 UI the widget pointer is the window's id itself, not an address.
uint64_t Lv2Editor::widget() const {
    return instance_ ? uint64_t(uintptr_t(suil_instance_get_widget(instance_))) : 0;
}

bool Lv2Editor::idle() {
    if (!instance_) return false;
    // suil does not say whether the UI took an event, so each one counts as delivered.
    link_.toUi([this](uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
        suil_instance_port_event(instance_, port, size, protocol, buffer);
        return true;
    });
    // A result other than 0 means that the UI was closed. Edits are looked at afterwards, so a
    // control moved during this call is reported in the same round.
    const bool open = !(idle_ && idle_->idle(suil_instance_get_handle(instance_)) != 0);
    if (link_.takeEdited() && onEdited) onEdited();
    return open;
}

void Lv2Editor::write(void* controller, uint32_t port, uint32_t size, uint32_t protocol,
                      const void* buffer) {
    static_cast<Lv2Editor*>(controller)->link_.fromUi(port, size, protocol, buffer);
}

uint32_t Lv2Editor::portIndex(void* controller, const char* symbol) {
    return static_cast<Lv2Editor*>(controller)->link_.portIndex(symbol);
}

// A result of 1 refuses the request; the last accepted size then stays as it was.
int Lv2Editor::resize(LV2UI_Feature_Handle handle, int width, int height) {
    auto* self = static_cast<Lv2Editor*>(handle);
    if (width <= 0 || height <= 0) return 1;
    self->width_ = width;
    self->height_ = height;
    if (self->onResize) self->onResize(width, height);
    return 0;
}

}  // namespace tb::platform::lv2

namespace tb::platform::lv2 {

// Answers exactly once, before it returns, with null when no interface can be shown. The unit must
// be owned by a shared_ptr, since the editors are made with shared_from_this().
void Lv2Unit::requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) {
    // An X11 interface runs here; one of another toolkit in a process of its own, but
    // for one that needs the instance, which runs here on the toolkit's thread. That
    // one is the richer: it is shown wherever it can be.
    std::optional<UiInfo> x11, instanceUi, toolkit;
    const std::vector<std::string> toolkits = showableToolkits();
    {
        // Held for the searches alone, so that the editor is built and `answer` runs without the
        // world's lock.
        std::lock_guard guard(world_->lock);
        x11 = findX11Ui(*world_, info_);
        if (!x11) instanceUi = findInstanceUi(*world_, info_, toolkits);
        // Looked up even when an instance UI was found: it is the fallback if that one's toolkit
        // thread is not to be had.
        if (!x11) toolkit = findToolkitUi(*world_, info_, toolkits);
    }
    if (x11) {
        answer(std::make_shared<Lv2Editor>(shared_from_this(), std::move(*x11)));
        return;
    }
    if (instanceUi) {
        std::string why;
        if (ToolkitThread* here = ToolkitThread::forType(instanceUi->typeUri, why)) {
            answer(std::make_shared<Lv2ProcessEditor>(shared_from_this(), std::move(*instanceUi), here));
            return;
        }
        std::fprintf(stderr, "The interface of %s that needs the plug-in itself is not shown: %s; %s.\n",
                     quoted(info_.name).c_str(), why.c_str(),
                     toolkit ? "its plain interface is shown instead" : "the generic view is shown instead");
    }
    if (toolkit) answer(std::make_shared<Lv2ProcessEditor>(shared_from_this(), std::move(*toolkit)));
    else answer(nullptr);
}

}  // namespace tb::platform::lv2
